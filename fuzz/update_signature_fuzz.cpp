// Arbitrary bytes as a minisign signature file: reading must never crash, what
// is read must keep the file's layout, and checking a package against it must
// give an answer, never a crash.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/minisign.hpp"

namespace {

// The key the built-in placeholder names; fuzzed signatures that copy its id
// reach the Ed25519 checks.
constexpr std::string_view KEY_FILE =
    "untrusted comment: minisign public key 2382958347C7EC5B\n"
    "RWRb7MdHg5WCI+NrkflPcAx7/cI6uElL1PEJjJSQAKfD3YyuUD0JvrJ0\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace larkspur::minisign;
    static const PublicKey key = parse_public_key_file(KEY_FILE).value();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static_cast<void>(parse_signature(text));
    const auto signature = parse_signature_file(text);
    if (!signature) return 0;
    if (signature->trusted_comment.find('\n') != std::string::npos) __builtin_trap();

    auto forged = *signature;
    forged.key_id = key.key_id;
    const std::array<std::byte, 3> package{std::byte{1}, std::byte{2}, std::byte{3}};
    // Nobody but the key's owner can sign: a fuzzed signature never verifies.
    if (verify(key, *signature, package)) __builtin_trap();
    if (verify(key, forged, package)) __builtin_trap();
    return 0;
}

// Arbitrary bytes as the text of a minisign public-key file, and as its base64
// form: reading must never crash, and both forms must agree.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sodium.h>

#include "platform/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace larkspur::minisign;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto from_text = parse_public_key_file(text);
    static_cast<void>(parse_public_key(text));

    std::string base64(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(base64.data(), base64.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    base64.pop_back();
    const auto from_base64 = parse_public_key(base64);
    if (from_text.has_value() != from_base64.has_value()) __builtin_trap();
    if (from_text &&
        (from_text->key != from_base64->key || from_text->key_id != from_base64->key_id))
        __builtin_trap();
    if (from_text) {
        const auto id = key_id_text(from_text->key_id);
        if (id.empty() || id.size() > 16 || (id.size() > 1 && id.front() == '0')) __builtin_trap();
    }
    return 0;
}

/*
 * Turns minisign key and signature texts into fixed-size values and checks a signature against
 * bytes fed in pieces. The base64 entry points undo the outer encoding and pass the text to the
 * file parsers, which split it into lines and check lengths before they copy bytes out. A
 * PackageVerifier comes only from begin(), which settles the key id and the trusted comment before
 * the package is seen; update() then hashes or collects the pieces, by algorithm, and finish()
 * gives the verdict. Refusals are returned as text built from the Subject's names.
 */
#include "platform/minisign.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/base64.hpp"

namespace larkspur::minisign {
namespace {

constexpr std::string_view UNTRUSTED_COMMENT_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_COMMENT_PREFIX = "trusted comment: ";
constexpr std::string_view LEGACY_ALGORITHM = "Ed";
constexpr std::string_view PREHASHED_ALGORITHM = "ED";
constexpr std::size_t ALGORITHM_BYTES = 2;
constexpr std::size_t PREHASH_BYTES = crypto_generichash_BYTES_MAX;  // BLAKE2b-512
// A minisign prehash is 64 bytes long; with another length no prehashed signature would match, so
// the build stops instead.
static_assert(PREHASH_BYTES == 64);

// libsodium must be set up once before its primitives are used; the call is
// thread-safe and cheap after the first time.
bool sodium_ready() {
    // sodium_init() gives 0 after setting up, 1 when that was done before and -1 on failure, so
    // both non-negative results count as ready. A failure is kept as well: later calls do not try
    // again.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The lines of a small text file: CR LF or LF, the last line feed optional.
std::vector<std::string_view> lines_of(std::string_view text) {
    // Only one line feed is dropped, so a blank line at the end still counts: "a\n" is one line,
    // "a\n\n" is two, the second empty. Empty text gives one empty line. The parsers rely on this
    // count to refuse extra lines.
    if (text.ends_with('\n')) text.remove_suffix(1);
    // These are views into the caller's text, which must outlive them.
    std::vector<std::string_view> lines;
    for (;;) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) return lines;
        text.remove_prefix(end + 1);
    }
}

std::string_view algorithm_of(std::string_view bytes) {
    return bytes.substr(0, ALGORITHM_BYTES);
}

// The destination's size decides how many bytes are copied, and nothing is checked here: the
// caller must already know that `from` holds at least offset + N bytes.
template <std::size_t N>
void copy_bytes(std::array<unsigned char, N>& to, std::string_view from, std::size_t offset) {
    std::memcpy(to.data(), from.data() + offset, N);
}

// Undoes the outer base64 only; the key or signature line within the decoded text is base64 again,
// which the file parsers decode.
std::expected<std::string, std::string> decode_file(std::string_view base64,
                                                    std::string_view what) {
    auto text = platform::decode_base64(base64);
    if (!text) return std::unexpected("the " + std::string(what) + " is not valid base64");
    return std::move(*text);
}

}  // namespace

std::string key_id_text(const KeyId& key_id) {
    std::uint64_t number = 0;
    // Starts at the last byte, the most significant one: bytes 01 02 followed by six zeros give
    // 0x0201, printed as "201". The decrement sits in the condition because an unsigned index
    // cannot go below zero.
    for (std::size_t i = key_id.size(); i-- > 0;)
        number = (number << 8) | key_id[i];
    // Room for 16 hexadecimal digits, the most that 64 bits need, and the terminating null.
    std::array<char, 17> text{};
    std::snprintf(text.data(), text.size(), "%llX", static_cast<unsigned long long>(number));
    return text.data();
}

std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text,
                                                            const Subject& subject) {
    const std::string name(subject.name);
    // 2 + 8 + 32 = 42 bytes once decoded.
    constexpr std::size_t KEY_LINE_BYTES =
        ALGORITHM_BYTES + sizeof(KeyId) + crypto_sign_PUBLICKEYBYTES;
    const auto lines = lines_of(text);
    if (lines.size() != 2)
        return std::unexpected("the " + name +
                               " public key is not a minisign public key of two lines");
    if (!lines[0].starts_with(UNTRUSTED_COMMENT_PREFIX))
        return std::unexpected("the " + name +
                               " public key does not start with an untrusted comment");
    const auto bytes = platform::decode_base64(lines[1]);
    // The exact length is what makes the fixed offsets below valid: the key id starts at byte 2
    // and the key at byte 10.
    if (!bytes || bytes->size() != KEY_LINE_BYTES)
        return std::unexpected("the " + name + " public key's key line is not a minisign key");
    if (algorithm_of(*bytes) != LEGACY_ALGORITHM)
        return std::unexpected("the " + name + " public key is not an Ed25519 minisign key");
    PublicKey key;
    copy_bytes(key.key_id, *bytes, ALGORITHM_BYTES);
    copy_bytes(key.key, *bytes, ALGORITHM_BYTES + sizeof(KeyId));
    return key;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64,
                                                       const Subject& subject) {
    const auto text = decode_file(base64, std::string(subject.name) + " public key");
    if (!text) return std::unexpected(text.error());
    return parse_public_key_file(*text, subject);
}

std::expected<Signature, std::string> parse_signature_file(std::string_view text,
                                                           const Subject& subject) {
    const std::string name(subject.name);
    // 2 + 8 + 64 = 74 bytes once decoded.
    constexpr std::size_t SIGNATURE_LINE_BYTES =
        ALGORITHM_BYTES + sizeof(KeyId) + crypto_sign_BYTES;
    const auto lines = lines_of(text);
    if (lines.size() != 4)
        return std::unexpected("the " + name +
                               " signature is not a minisign signature of four lines");
    if (!lines[0].starts_with(UNTRUSTED_COMMENT_PREFIX))
        return std::unexpected("the " + name +
                               " signature does not start with an untrusted comment");
    const auto bytes = platform::decode_base64(lines[1]);
    if (!bytes || bytes->size() != SIGNATURE_LINE_BYTES)
        return std::unexpected("the " + name +
                               " signature's signature line is not a minisign signature");
    Signature signature;
    const auto algorithm = algorithm_of(*bytes);
    // The two markers differ only in the case of the second letter, so the comparison must stay
    // case-sensitive.
    if (algorithm == PREHASHED_ALGORITHM) {
        signature.algorithm = SignatureAlgorithm::prehashed;
    } else if (algorithm == LEGACY_ALGORITHM) {
        signature.algorithm = SignatureAlgorithm::legacy;
    } else {
        return std::unexpected("the " + name + " signature uses an unknown algorithm");
    }
    copy_bytes(signature.key_id, *bytes, ALGORITHM_BYTES);
    copy_bytes(signature.signature, *bytes, ALGORITHM_BYTES + sizeof(KeyId));
    if (!lines[2].starts_with(TRUSTED_COMMENT_PREFIX))
        return std::unexpected("the " + name + " signature has no trusted comment");
    // Kept byte for byte after the prefix, without the line ending, because begin() verifies
    // exactly this text. It is copied into the signature, which therefore does not depend on the
    // parsed text.
    signature.trusted_comment = lines[2].substr(TRUSTED_COMMENT_PREFIX.size());
    const auto global = platform::decode_base64(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES)
        return std::unexpected("the " + name + " signature's global signature is malformed");
    copy_bytes(signature.global_signature, *global, 0);
    return signature;
}

std::expected<Signature, std::string> parse_signature(std::string_view base64,
                                                      const Subject& subject) {
    const auto text = decode_file(base64, std::string(subject.name) + " signature");
    if (!text) return std::unexpected(text.error());
    return parse_signature_file(*text, subject);
}

PackageVerifier::PackageVerifier(const PublicKey& key, Signature signature, const Subject& subject)
    : key_(key), signature_(std::move(signature)), subject_(subject) {
    // The null key of length 0 makes this a plain, unkeyed hash. The state is set up for either
    // algorithm; a legacy signature leaves it unused.
    crypto_generichash_init(&hash_, nullptr, 0, PREHASH_BYTES);
}

std::expected<PackageVerifier, std::string> PackageVerifier::begin(const PublicKey& key,
                                                                   Signature signature,
                                                                   const Subject& subject) {
    const std::string name(subject.name);
    // Comes before the verification below and before the constructor, which already starts a hash.
    if (!sodium_ready()) return std::unexpected("libsodium could not be initialised");
    // The id only selects the message: a mismatch is reported with both ids, while the proof that
    // the key made the signature rests on the verifications.
    if (signature.key_id != key.key_id) {
        return std::unexpected("the " + name + " was signed with key " +
                               key_id_text(signature.key_id) + ", not with the launcher's " + name +
                               " key " + key_id_text(key.key_id));
    }
    // Rebuilds the message of the global signature, the signature bytes first and the comment
    // directly after them, with no separator or prefix.
    std::vector<unsigned char> signed_comment(signature.signature.begin(),
                                              signature.signature.end());
    signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                          signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                    signed_comment.size(), key.key.data()) != 0)
        return std::unexpected("the " + name +
                               " signature's trusted comment was not signed with it");
    // The signature is moved only here, after its last use above. The subject holds views, so the
    // texts it names must outlive the verifier.
    return PackageVerifier(key, std::move(signature), subject);
}

void PackageVerifier::update(std::span<const std::byte> piece) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
    // The pieces must arrive in package order; where they are cut makes no difference to either
    // branch.
    if (signature_.algorithm == SignatureAlgorithm::legacy) {
        legacy_message_.insert(legacy_message_.end(), bytes, bytes + piece.size());
    } else {
        crypto_generichash_update(&hash_, bytes, piece.size());
    }
}

std::expected<void, std::string> PackageVerifier::finish() {
    // Declared outside the branch because `message` may point into it until the verification is
    // done.
    std::array<unsigned char, PREHASH_BYTES> digest{};
    std::span<const unsigned char> message = legacy_message_;
    // Finalising ends the hash state, so no update() may follow and finish() is called once. For a
    // legacy signature the message stays the collected package.
    if (signature_.algorithm == SignatureAlgorithm::prehashed) {
        crypto_generichash_final(&hash_, digest.data(), digest.size());
        message = digest;
    }
    if (crypto_sign_verify_detached(signature_.signature.data(), message.data(), message.size(),
                                    key_.key.data()) != 0)
        return std::unexpected("the " + std::string(subject_.signed_file) +
                               " does not match its signature");
    return {};
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::byte> package,
                                        const Subject& subject) {
    // Takes the same path as a streamed package, with the whole package as its single piece.
    auto verifier = PackageVerifier::begin(key, signature, subject);
    if (!verifier) return std::unexpected(verifier.error());
    verifier->update(package);
    return verifier->finish();
}

}  // namespace larkspur::minisign

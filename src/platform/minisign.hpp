#pragma once

// minisign signatures, checked with libsodium: of the launcher's update
// packages and of the game releases' manifests.
//
// A public-key file is two lines: "untrusted comment: ..." and the base64 of
// "Ed" || key id (8 bytes) || Ed25519 public key (32 bytes).
// A signature file is four lines:
//   "untrusted comment: ..."      free text, not protected by anything
//   base64 of algorithm || key id || Ed25519 signature (64 bytes), where the
//   algorithm "Ed" (legacy) signs the package itself and "ED" (prehashed, what
//   minisign makes by default) signs the package's BLAKE2b-512 hash
//   "trusted comment: <text>"
//   base64 of the global signature: Ed25519 over the 64 signature bytes
//   followed by <text>, so that the trusted comment cannot be changed.
// Lines may end in CR LF and the last line feed may be missing; anything else
// that differs from this layout is refused.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

namespace larkspur::minisign {

// What is signed, as the texts of a refusal name it.
struct Subject {
    std::string_view name;         // "update": "the update signature ..."
    std::string_view signed_file;  // "update package": "... does not match its signature"
};
inline constexpr Subject UPDATE{"update", "update package"};
inline constexpr Subject RELEASE{"release", "release manifest"};

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

enum class SignatureAlgorithm {
    legacy,     // "Ed": over the package
    prehashed,  // "ED": over BLAKE2b-512 of the package
};

struct Signature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::prehashed;
    KeyId key_id{};
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// A key id the way minisign prints it: the 8 bytes read as a little-endian
// number, in upper-case hexadecimal digits without leading zeros.
std::string key_id_text(const KeyId& key_id);

// The text of a minisign public-key file.
std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text,
                                                            const Subject& subject = UPDATE);
// The base64 of a public-key file, the form the build configuration holds.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64,
                                                       const Subject& subject = UPDATE);

// The text of a minisign signature file (.minisig).
std::expected<Signature, std::string> parse_signature_file(std::string_view text,
                                                           const Subject& subject = UPDATE);
// The base64 of a signature file, the form the update manifest carries.
std::expected<Signature, std::string> parse_signature(std::string_view base64,
                                                      const Subject& subject = UPDATE);

// Checks a package while it streams past, so that it is never held whole
// (except for legacy signatures: Ed25519 over a message cannot be fed in
// pieces, so their package is kept until finish()).
class PackageVerifier {
public:
    // Checks what does not depend on the package: the signature was made with
    // `key`, and the trusted comment is the one that was signed.
    static std::expected<PackageVerifier, std::string> begin(const PublicKey& key,
                                                             Signature signature,
                                                             const Subject& subject = UPDATE);

    void update(std::span<const std::byte> piece);

    // Whether the bytes given to update() are the signed package.
    std::expected<void, std::string> finish();

private:
    PackageVerifier(const PublicKey& key, Signature signature, const Subject& subject);

    PublicKey key_;
    Signature signature_;
    Subject subject_;
    crypto_generichash_state hash_{};
    std::vector<unsigned char> legacy_message_;
};

// The whole check for a package in memory.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::byte> package,
                                        const Subject& subject = UPDATE);

}  // namespace larkspur::minisign

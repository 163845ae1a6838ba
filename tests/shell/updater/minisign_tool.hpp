#pragma once

// Keys and signatures made by the real minisign program (LARKSPUR_MINISIGN),
// the tool that signs published launcher packages.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/files.hpp"

namespace larkspur::fixtures {

struct MinisignKey {
    std::filesystem::path secret_key;
    std::filesystem::path public_key;

    // The public-key file's text, and its base64 as the build configuration
    // holds it.
    std::string public_key_text() const;
    std::string public_key_base64() const;
};

// A new key pair without a password in `folder` (which must not hold one).
// Throws std::runtime_error when minisign fails.
MinisignKey make_minisign_key(const std::filesystem::path& folder);

// Signs `file` with `key`, prehashed unless `legacy`; the signature file's
// text. Throws std::runtime_error when minisign fails.
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                          std::string_view trusted_comment, bool legacy = false);

std::string to_base64(std::string_view bytes);

}  // namespace larkspur::fixtures

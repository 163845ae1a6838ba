#pragma once

// The key game releases are signed with, for tests: a minisign key pair made
// by the real minisign, as a publisher makes theirs but without a password.
// scripts/make-release.sh --sign signs with its secret key
// (fixtures::publish_release); a launcher built or set up with its public key
// accepts those releases.

#include <expected>
#include <filesystem>
#include <string>

namespace larkspur::fixtures {

struct ReleaseKey {
    std::filesystem::path secret_key;
    std::filesystem::path public_key;
    // The base64 of the public-key file, as LAUNCHER_RELEASE_PUBKEY holds it.
    std::string public_key_base64;
};

// Makes a new key pair in `folder` (which must exist and hold no
// release.key); fails with minisign's output.
std::expected<ReleaseKey, std::string> make_release_key(const std::filesystem::path& folder);

}  // namespace larkspur::fixtures

#pragma once

// A release's signed manifest: published beside its archive on the release
// host, it names the release, when it was signed, the archive, and every
// file the archive holds with its size, execute bit and SHA-256. Once a
// release is installed, the manifest it was installed from is kept as its
// inventory.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sha256.hpp"

namespace larkspur::game {

inline constexpr std::string_view MANIFEST_NAME = "manifest.json";
inline constexpr std::string_view MANIFEST_SIGNATURE_NAME = "manifest.json.minisig";
// Far above a manifest of tens of thousands of files.
inline constexpr std::uint64_t MANIFEST_LIMIT = 16 * 1024 * 1024;

struct ManifestFile {
    std::string path;  // '/'-separated, as the archive's entry names it
    std::uint64_t size = 0;
    bool executable = false;
    platform::Sha256Digest sha256{};
};

struct ReleaseManifest {
    std::string version;
    // Grows with every signing (the signing time): a release signed again
    // to be installed over a later one carries a larger serial.
    std::uint64_t serial = 0;
    std::uint64_t archive_size = 0;
    platform::Sha256Digest archive_sha256{};
    std::vector<ManifestFile> files;  // sorted by path, each path once

    const ManifestFile* find(std::string_view path) const;
};

// Reads a manifest's text: {"version", "serial", "archive": {"size",
// "sha256"}, "files": [{"path", "size", "executable", "sha256"}...]}, other
// members ignored. A path is '/'-separated, without empty, "." or ".."
// components, a name the extraction takes (is_safe_entry_name), and listed
// once. Fails with what is wrong.
std::expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view text);

// The trusted comment a release's signature carries: "larkspur-release {version}".
std::string release_trusted_comment(std::string_view version);

}  // namespace larkspur::game

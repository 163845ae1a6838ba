#pragma once

// Release archives for tests, made with libzip.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace larkspur::fixtures {

struct ArchiveEntry {
    std::string name;
    std::string content;  // ignored for folders (names ending in '/')
    std::uint32_t unix_mode = 0100644;
};

// Writes a ZIP archive of the entries, made on Unix with their modes.
std::expected<void, std::string> write_zip(const std::filesystem::path& archive,
                                           const std::vector<ArchiveEntry>& entries);

// Publishes a release of the stand-in game on the release folder `releases`,
// the way every release is made: a game folder with Brindlemoor.exe (the
// stand-in game), data/version.txt holding `marker`, `filler_bytes` of
// random data in data/filler.bin (none when 0) and `extra_files`, handed to
// scripts/make-release.sh, which writes releases/<version>/windows.zip and
// then releases/VERSION. `game` is the program installed as Brindlemoor.exe
// (the Windows stand-in for releases played under Wine). With a
// `signing_key` (a minisign secret key file without a password, e.g.
// ReleaseKey::secret_key) the release is signed: the script also writes
// manifest.json and manifest.json.minisig before VERSION. Fails with the
// script's output.
std::expected<void, std::string> publish_release(
    const std::filesystem::path& releases, const std::string& version, const std::string& marker,
    std::size_t filler_bytes = 0, const std::vector<ArchiveEntry>& extra_files = {},
    const std::filesystem::path& game = LARKSPUR_FAKE_GAME,
    const std::optional<std::filesystem::path>& signing_key = std::nullopt);

// Signs the release `version` already in `releases` again with `signing_key`
// (make-release.sh --resign): a manifest with a new, larger serial, and
// VERSION naming that release, as a deliberate roll back does. Fails with the
// script's output.
std::expected<void, std::string> resign_release(const std::filesystem::path& releases,
                                                const std::string& version,
                                                const std::filesystem::path& signing_key);

}  // namespace larkspur::fixtures

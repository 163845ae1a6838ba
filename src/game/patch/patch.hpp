#pragma once

// A release installed over the one in `game` by fetching only what changed:
// the archive's central directory is read with a range request, entries
// whose installed file has the same size and CRC-32 (and the SHA-256 of a
// signed release's manifest) are taken from `game`,
// and only the others' bytes are fetched, from the very same archive on the
// release host. `game.new` is built exactly as an extraction builds it, and
// `game` is not touched: the swap stays the install step's.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "game/channel.hpp"
#include "game/folders.hpp"
#include "game/install/archive_fetch.hpp"
#include "game/install/release_files.hpp"
#include "game/messages.hpp"
#include "game/release/manifest.hpp"
#include "net/http_client.hpp"

namespace larkspur::game {

// The last bytes of the archive asked for first: the end record and, for a
// release of a few thousand files, the whole central directory.
inline constexpr std::uint64_t PATCH_TAIL_SIZE = 256 * 1024;
// A central directory larger than this is not read into memory: the whole
// archive is downloaded instead.
inline constexpr std::uint64_t PATCH_DIRECTORY_LIMIT = 64 * 1024 * 1024;

// The patch's own files in `downloads`, named after the archive's, so that
// a version's files go with it when `downloads` is swept.
struct PatchFiles {
    std::filesystem::path pieces;   // "{archive}.patch": the bytes fetched so far
    std::filesystem::path journal;  // "{archive}.patch.json": what they are

    static PatchFiles of(const ReleaseFiles& files);
};

// Whether an install may be a patch: `game` holds a release with its
// record, and no download of the whole archive is under way (that one is
// resumed instead).
bool may_patch(const GameFolders& folders, const ReleaseFiles& files);

enum class Patched {
    built,               // `game.new` holds the release (not yet forced to stable storage)
    archive_downloaded,  // the host sent the whole archive instead: it is the archive file now
};

struct PatchFailure {
    // True when the whole archive may do where the patch did not, and the
    // error's text says why. False for a failure it would meet as well (the
    // network, a full disk, the launcher's close): the error is the Play's,
    // and what was fetched stays for the next Play.
    bool fall_back = false;
    PlayError error;
};

// What a patch did, for those who measure it.
struct PatchReport {
    std::uint64_t fetched_bytes = 0;  // body bytes received in this run
    unsigned requests = 0;
    std::uint64_t hashed_bytes = 0;  // of the installed files
    std::chrono::steady_clock::duration hashing{};
    // Run once the installed files are hashed, before anything is fetched or
    // built: the moment in which a player's game may still write them.
    std::function<void()> after_hashing;
};

// Blocking: the transfers, the hashing and the build run on the calling
// thread (and the threads that help hash and write). Sends `download`
// progress for the bytes it fetches and `extract` progress for every entry
// of the release. An answer that brings the whole archive instead goes to a
// sink of `whole_archive` (the install's download); the patch then ends with
// Patched::archive_downloaded. A signed release's `manifest` is held against
// the archive and every file of `game.new` as the extraction holds it.
std::expected<Patched, PatchFailure> patch_release(
    const net::Client& client, const ReleaseFiles& files, const GameFolders& folders,
    Channel& progress, std::stop_token stop, const WholeArchiveSinks& whole_archive,
    PatchReport* report = nullptr, const ReleaseManifest* manifest = nullptr);

// Blocking: the installed release's files at the `damaged` paths fetched
// alone, each its entry's range of the release's archive (the version the
// record names, whose signed manifest is the installed `inventory`), as a
// patch fetches changed entries; `game.new` then holds those files alone,
// checked against the inventory as the extraction checks a release, and
// nothing else of `game` is read. Ends as patch_release does.
std::expected<Patched, PatchFailure> fetch_damaged_files(
    const net::Client& client, const ReleaseFiles& files, const GameFolders& folders,
    Channel& progress, std::stop_token stop, const WholeArchiveSinks& whole_archive,
    const ReleaseManifest& inventory, const std::vector<std::string>& damaged);

// Removes the patch's files; failures are ignored.
void remove_patch_files(const PatchFiles& files);

}  // namespace larkspur::game

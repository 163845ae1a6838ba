#pragma once

// The extraction's work on an archive libzip has open, wherever its bytes
// are: the downloaded archive file, or the pieces of it that a patch
// fetched. Entries that a patch finds unchanged on disk come from the
// installed release instead of their data.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include <zip.h>

#include "game/channel.hpp"
#include "game/extract/failure.hpp"
#include "game/extract/inflate.hpp"
#include "game/extract/stream.hpp"
#include "game/release/manifest.hpp"
#include "game/zip/central_directory.hpp"
#include "platform/file.hpp"

namespace larkspur::game::extraction {

// An archive's bytes and what its central directory says beyond libzip.
struct ArchiveSource {
    const StoredBytes& bytes;
    // Nothing when the central directory cannot be read by hand: libzip
    // then reads every entry itself, on one thread.
    std::optional<zip::DirectoryDetails> directory;

    static ArchiveSource of(const StoredBytes& bytes, zip_t* archive);
};

// A file entry whose data the extraction checks against a declared size and
// CRC-32 (stored or deflated, not encrypted): what it becomes below the
// target.
struct FileEntry {
    // Its path below the target: '/'-separated, without "." or ".."
    // components, as the system names it (UTF-8 on Windows).
    std::string path;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    bool executable = false;
    // What its bytes hash to, when a signed manifest lists it.
    std::optional<platform::Sha256Digest> sha256{};
};

// Every entry by index: the file it becomes, or nothing for a folder, a
// symbolic link, an entry whose name is refused or that is not such a file.
std::vector<std::optional<FileEntry>> file_entries(zip_t* archive, const ArchiveSource& source);

// An installed file that an entry takes instead of its data: its path below
// the installed release, and its identity when it was found to hold the
// entry's bytes.
struct ReusedFile {
    std::string path;
    platform::FileIdentity identity;
};

// Installed files that entries take instead of their data, below `root`, by
// entry index. Each becomes a file of the new tree's own: a clone where the
// file system makes them and the file is still as it was found, else a copy
// that must still have the entry's size and CRC.
struct ReusedFiles {
    std::filesystem::path root;
    std::unordered_map<std::uint64_t, ReusedFile> files;
    // The entries named are not written at all: the target receives only
    // the others (a repair, which puts them back into the installed release).
    bool left_out = false;
};

// extract_release from an open archive, into the empty folder `target`:
// refuses names that Windows takes for one (extract/name_clashes.hpp),
// checks the room on its disk, then unpacks every entry into it. Names,
// folders and files are made in the archive's order on the calling thread;
// the data of the files the fast path can read is inflated and written on
// threads of their own meanwhile, and the outcome is the one of the first
// entry that fails, as if they had been written one after another.
// Entries before `first` are in the target already (unpacked as the archive
// arrived): progress then goes out for the first entry, and on from
// `first` (for the last entry alone when all are done). A signed release's
// `manifest` is held against every entry first and every file as it is
// written (see signed_files.hpp), reused ones included.
std::expected<void, UnpackFailure> unpack_archive(zip_t* archive, const ArchiveSource& source,
                                                  const std::filesystem::path& target,
                                                  Channel& progress, std::stop_token stop,
                                                  const ReleaseManifest* manifest,
                                                  const ReusedFiles& reused = {},
                                                  std::uint64_t first = 0);

// How many of the archive's first entries `streamed` holds exactly as the
// central directory gives them (name, method, sizes, CRC, local header);
// their execute bits are then set as it gives them. Nothing when the stream
// held anything else: an entry the directory does not list, one it lists
// otherwise, a symbolic link; or when the archive is refused for names that
// clash: nothing of what the stream wrote is to stay.
std::optional<std::uint64_t> confirm_streamed(zip_t* archive, const ArchiveSource& source,
                                              const Streamed& streamed,
                                              const std::filesystem::path& target,
                                              const std::stop_token& stop);

}  // namespace larkspur::game::extraction

#pragma once

// Which entries of a new release the installed one already holds, byte for
// byte: the file at the entry's path has the entry's size and CRC-32, and
// the SHA-256 a signed manifest lists for it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

#include "game/extract/unpack.hpp"

namespace larkspur::game::patch {

// Files are read on this many threads at once: hashing is bound by the disk,
// and a solid-state disk reads faster the more reads it is given at a time
// (measured here, 1 GiB from a cold cache: 0.79 s with one reader, 0.68 s
// with two, 0.48 s with four, 0.45 s with eight). CRC-32 is cheap next to it.
inline constexpr unsigned HASH_THREADS = 4;

struct UnchangedFiles {
    extraction::ReusedFiles files;  // root: the installed release
    std::uint64_t bytes_read = 0;   // to hash them (and the files that differ)
};

// Reads every installed file below `installed` that an entry names with the
// entry's size; unreadable files, and files written while they are read,
// simply do not match. Each match keeps the identity the file had. Once `stop` is
// triggered it stops early and what it found so far is returned.
UnchangedFiles find_unchanged_files(
    const std::filesystem::path& installed,
    const std::vector<std::optional<extraction::FileEntry>>& entries, std::stop_token stop);

}  // namespace larkspur::game::patch

#pragma once

// Room on the player's disk, checked before work that fills it: a download
// before its body, an extraction before its first entry.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace larkspur::game {

// Every file takes whole blocks of this size (or so) on the file systems
// players have; a folder takes at least one.
inline constexpr std::uint64_t DISK_BLOCK = 4096;

// What work takes on the disk: bytes, and the files and folders it makes,
// each of which takes one of the file system's inodes where their number is
// fixed.
struct DiskUse {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;  // files and folders
};

// Why work that fills the disk may not begin.
struct SpaceFailure {
    enum class Kind {
        too_few_bytes,   // "Not enough disk space: 612.3 MB needed, 100.0 MB free"
        too_few_inodes,  // "Not enough disk space: 55954 files and folders needed, 12000 free"
        room_unknown,    // the system could not tell the room: its text
    };
    Kind kind = Kind::room_unknown;
    std::string text;  // what the player is shown
};

// "Not enough disk space: 612.3 MB needed, 100.0 MB free" (1 MB = 1,000,000 bytes).
std::string not_enough_space_text(std::uint64_t needed, std::uint64_t free);

// "Not enough disk space: 55954 files and folders needed, 12000 free".
std::string not_enough_inodes_text(std::uint64_t needed, std::uint64_t free);

// Succeeds when `needed` fits on the file system that holds `folder`,
// counting `reclaimed` bytes that the work frees before it writes (a file it
// replaces). Files and folders are counted only where the file system has a
// fixed number of them.
std::expected<void, SpaceFailure> check_space(const std::filesystem::path& folder,
                                              const DiskUse& needed, std::uint64_t reclaimed = 0);

// The bytes free for this user on the file system that holds `folder`, or
// the system's text.
std::expected<std::uint64_t, std::string> free_space(const std::filesystem::path& folder);

}  // namespace larkspur::game

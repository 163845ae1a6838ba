#pragma once

// Release archives for tests, made with libzip.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace larkspur::fixtures {

struct ArchiveEntry {
    std::string name;
    std::string content;  // ignored for folders (names ending in '/')
    std::uint32_t unix_mode = 0100644;
};

// Writes a ZIP archive of the entries, made on Unix with their modes.
std::expected<void, std::string> write_zip(const std::filesystem::path& archive,
                                           const std::vector<ArchiveEntry>& entries);

// A release whose Brindlemoor.exe is the stand-in game, beside a few data
// files; `marker` goes into data/version.txt so releases can be told apart.
std::expected<void, std::string> write_release_zip(const std::filesystem::path& archive,
                                                   const std::string& marker,
                                                   std::size_t filler_bytes = 0);

// Reads a whole file, or an empty string when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace larkspur::fixtures

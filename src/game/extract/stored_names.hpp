#pragma once

// libzip hands out every entry name with its NUL bytes turned into spaces, even
// when asked for the raw bytes, so a NUL in a stored name cannot be seen
// through it. For the few names that contain a space, the central directory is
// read again here to find the names that really hold a NUL.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "game/extract/central_directory.hpp"

namespace larkspur::game::extraction {

using NamesWithNul = std::unordered_map<std::uint64_t, std::string>;

// The stored names with a NUL byte, by entry index; nothing when the central
// directory of `entries` entries cannot be found the plain way in the
// archive of `archive_size` bytes that `read` reads.
std::optional<NamesWithNul> read_names_with_nul(const ReadAt& read, std::uint64_t archive_size,
                                                std::uint64_t entries);

// The same, read from the archive file.
std::optional<NamesWithNul> read_names_with_nul(const std::filesystem::path& archive,
                                                std::uint64_t entries);

}  // namespace larkspur::game::extraction

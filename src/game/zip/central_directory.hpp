#pragma once

// The ZIP central directory read by hand, for what libzip does not tell: the
// stored names with their NUL bytes, and where each entry's local header is.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "game/zip/format.hpp"

namespace larkspur::game::zip {

struct DirectoryLocation {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
};

// What a reader looks through, from the end, to find the end record: the
// record and its comment, and the ZIP64 locator right before it.
inline constexpr std::uint64_t END_SEARCH_SIZE =
    END_RECORD_SIZE + MAX_ARCHIVE_COMMENT_SIZE + ZIP64_LOCATOR_SIZE;

// The central directory of an archive of `archive_size` bytes, named by the
// end record nearest the end (the comment after it may hold the signature
// too) that lies within the archive and that `accept` takes. Reads at most
// END_SEARCH_SIZE bytes of the end and the ZIP64 records.
std::optional<DirectoryLocation> locate_directory(
    const ReadAt& read, std::uint64_t archive_size,
    const std::function<bool(const DirectoryLocation&)>& accept);

struct CentralEntry {
    std::string_view name;  // the stored bytes, NULs included
    std::uint64_t local_header_offset = 0;
};

// The entries of `directory`, which must be exactly `entries` central
// headers one after another; nothing otherwise.
std::optional<std::vector<CentralEntry>> read_central_entries(std::string_view directory,
                                                              std::uint64_t entries);

// libzip hands out every entry name with its NUL bytes turned into spaces,
// even when asked for the raw bytes: the stored names that hold a NUL, by
// entry index.
using NamesWithNul = std::unordered_map<std::uint64_t, std::string>;

// What the central directory says that libzip does not tell, by entry index.
struct DirectoryDetails {
    DirectoryLocation location;
    std::vector<std::uint64_t> local_headers;  // where each entry's local header is
    NamesWithNul names_with_nul;
};

// From the end record nearest the end whose central directory holds exactly
// `entries` headers (the count libzip found); nothing when there is none.
std::optional<DirectoryDetails> read_directory_details(const ReadAt& read,
                                                       std::uint64_t archive_size,
                                                       std::uint64_t entries);

}  // namespace larkspur::game::zip

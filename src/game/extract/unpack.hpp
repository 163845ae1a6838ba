#pragma once

// The extraction's work on an archive libzip has open, wherever its bytes
// are: the downloaded archive file, or the pieces of it that a patch
// fetched. Entries that a patch finds unchanged on disk come from the
// installed release instead of their data.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include <zip.h>

#include "game/channel.hpp"
#include "game/extract/stored_names.hpp"

namespace larkspur::game::extraction {

// Reads the stored names with a NUL byte, when a name needs it.
using NamesWithNulReader = std::function<std::optional<NamesWithNul>()>;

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
};

// Every entry by index: the file it becomes, or nothing for a folder, a
// symbolic link, an entry whose name is refused or that is not such a file.
std::vector<std::optional<FileEntry>> file_entries(zip_t* archive,
                                                   const NamesWithNulReader& names_with_nul);

// Installed files that entries take instead of their data: the file at the
// given path below `root`, by entry index. They are linked where the file
// system allows it and copied otherwise; a copy must still have the
// entry's size and CRC.
struct ReusedFiles {
    std::filesystem::path root;
    std::unordered_map<std::uint64_t, std::string> files;
};

// Removes whatever is at `target` (stopped by `stop` between two entries)
// and makes it an empty folder.
std::expected<void, std::string> replace_with_empty_folder(const std::filesystem::path& target,
                                                           std::stop_token stop);

// extract_release from an open archive, into the empty folder `target`:
// checks the room on its disk, then unpacks every entry into it.
std::expected<void, std::string> unpack_archive(zip_t* archive,
                                                const NamesWithNulReader& names_with_nul,
                                                const std::filesystem::path& target,
                                                Channel& progress, std::stop_token stop,
                                                const ReusedFiles& reused = {});

}  // namespace larkspur::game::extraction

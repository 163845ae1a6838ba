#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur::fixtures {

// Reads a whole file, or an empty string when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes `bytes` as the whole file; throws std::runtime_error when that fails.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The regular files of a tree by their paths below its top ("data/a.bin"),
// with their bytes.
using FileTree = std::map<std::string, std::string>;

// How the files under `folder` differ from `expected`, one line for each
// file that is missing, not expected, not a regular file or of other bytes;
// none when the folder holds exactly those files (and folders for them).
std::vector<std::string> tree_differences(const std::filesystem::path& folder,
                                          const FileTree& expected);

// Bytes that do not compress, the same for the same seed.
std::string noise(std::size_t size, unsigned seed);

}  // namespace larkspur::fixtures

#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace larkspur::fixtures {

// Reads a whole file, or an empty string when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes `bytes` as the whole file; throws std::runtime_error when that fails.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Bytes that do not compress, the same for the same seed.
std::string noise(std::size_t size, unsigned seed);

}  // namespace larkspur::fixtures

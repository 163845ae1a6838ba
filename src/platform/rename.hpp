#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace larkspur::platform {

// Renames a file or folder in one step, replacing an existing file of the new
// name. Fails with the system's text.
std::expected<void, std::string> rename_replacing(const std::filesystem::path& from,
                                                  const std::filesystem::path& to);

}  // namespace larkspur::platform

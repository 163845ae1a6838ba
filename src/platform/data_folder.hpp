#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace larkspur::platform {

// The current user's folder for an application's local data: on Linux
// $XDG_DATA_HOME (when set to an absolute path), else ~/.local/share, joined
// with the application identifier. Nothing is created.
std::expected<std::filesystem::path, std::string> user_data_folder(std::string_view identifier);

}  // namespace larkspur::platform

#pragma once

// Where things are for Windows programs run under Wine from the Linux suite.

#include <algorithm>
#include <filesystem>
#include <string>

#include <pwd.h>
#include <unistd.h>

namespace larkspur::fixtures {

// A path of this machine as Windows programs under Wine name it (Z:\...).
inline std::string windows_path(const std::filesystem::path& path) {
    std::string text = "Z:" + path.string();
    std::ranges::replace(text, '/', '\\');
    return text;
}

// The Windows user Wine makes of this machine's user: its folder's name under
// C:\users.
inline std::string wine_user_name() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr ? entry->pw_name : "root";
}

// The user's Local AppData folder in a Wine prefix, as a path of this machine.
inline std::filesystem::path wine_local_app_data(const std::filesystem::path& prefix) {
    return prefix / "drive_c/users" / wine_user_name() / "AppData/Local";
}

}  // namespace larkspur::fixtures

#include "platform/data_folder.hpp"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace larkspur::platform {
namespace {

std::expected<std::filesystem::path, std::string> home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home);
    }
    // Without HOME, the account database still knows the folder.
    if (const passwd* entry = ::getpwuid(::getuid());
        entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') {
        return std::filesystem::path(entry->pw_dir);
    }
    return std::unexpected("the user's home folder is unknown");
}

}  // namespace

std::expected<std::filesystem::path, std::string> user_data_folder(std::string_view identifier) {
    // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory
    // rules require.
    if (const char* data_home = std::getenv("XDG_DATA_HOME");
        data_home != nullptr && data_home[0] == '/') {
        return std::filesystem::path(data_home) / identifier;
    }
    auto home = home_folder();
    if (!home) return std::unexpected(std::move(home.error()));
    return *home / ".local" / "share" / identifier;
}

}  // namespace larkspur::platform

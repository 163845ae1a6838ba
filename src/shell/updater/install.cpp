#include "shell/updater/install.hpp"

#include <system_error>

namespace larkspur::shell::updater {

std::filesystem::path::string_type update_file_prefix(const std::filesystem::path& target) {
    std::filesystem::path prefix(".");
    prefix += target.filename();
    prefix += ".update-";
    return prefix.native();
}

void remove_update_leftovers(const std::filesystem::path& target) {
    const auto prefix = update_file_prefix(target);
    std::error_code error;
    for (auto entry = std::filesystem::directory_iterator(target.parent_path(), error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        if (!entry->path().filename().native().starts_with(prefix)) continue;
        std::error_code ignored;
        if (entry->symlink_status(ignored).type() != std::filesystem::file_type::regular) continue;
        std::filesystem::remove(entry->path(), ignored);
    }
}

}  // namespace larkspur::shell::updater

#include "game/staging.hpp"

#include <system_error>

#include "platform/file.hpp"
#include "platform/shutdown.hpp"

namespace larkspur::game {

std::expected<void, std::string> Staging::make_fresh() const {
    if (auto removed = platform::remove_tree(folder_, stop_); !removed) return removed;
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    if (error) return std::unexpected(error.message());
    return {};
}

void Staging::discard() const {
    static_cast<void>(platform::remove_tree(folder_, stop_));
}

std::expected<void, std::string> Staging::flush(
    const platform::FileSystemFlush& file_system) const {
    if (stop_.stop_requested()) return std::unexpected(std::string(platform::SHUTTING_DOWN_TEXT));
    return file_system.flush(folder_);
}

}  // namespace larkspur::game

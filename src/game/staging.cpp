/*
 * Empties, flushes and removes one staging folder, and can move its files one at a time into the
 * game folder. The removals are handed the same stop token that flush and the move loop check
 * before they go on. make_fresh comes before the folder is filled and flush after; put_back_into
 * expects flushed files and discards the folder itself.
 */
#include "game/staging.hpp"

#include <system_error>
#include <vector>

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

std::expected<void, std::string> Staging::put_back_into(const std::filesystem::path& game) const {
    namespace fs = std::filesystem;
    std::error_code error;
    // The list is complete before the first rename, so the walk does not run over a tree that is
    // losing files.
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator entry(folder_, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->symlink_status(error).type() == fs::file_type::regular)
            files.push_back(entry->path().lexically_relative(folder_));
    }
    if (error) return std::unexpected(error.message());
    for (const auto& file : files) {
        // Returning here skips discard: files already moved stay in game, the rest stay in the
        // folder.
        if (stop_.stop_requested())
            return std::unexpected(std::string(platform::SHUTTING_DOWN_TEXT));
        fs::create_directories((game / file).parent_path(), error);
        if (error) return std::unexpected(error.message());
        // The rename names both paths whole itself (long ones on Windows).
        if (auto moved = platform::rename_durably(folder_ / file, game / file); !moved)
            return moved;
    }
    discard();
    return {};
}

}  // namespace larkspur::game

#include "game/release/inventory.hpp"

#include "platform/durable.hpp"

namespace larkspur::game {

std::optional<ReleaseManifest> read_inventory(const GameFolders& folders) {
    const auto version = read_installed_version(folders);
    if (!version) return std::nullopt;
    const auto text = platform::read_whole_file(folders.inventory, MANIFEST_LIMIT);
    if (!text) return std::nullopt;
    auto manifest = parse_release_manifest(*text);
    if (!manifest || manifest->version != *version) return std::nullopt;
    return std::move(*manifest);
}

std::vector<std::string> damaged_files(const std::filesystem::path& game,
                                       const ReleaseManifest& inventory) {
    namespace fs = std::filesystem;
    std::vector<std::string> damaged;
    for (const auto& file : inventory.files) {
        std::error_code error;
        const fs::path path = game / fs::path(file.path).make_preferred();
        const bool intact = fs::symlink_status(path, error).type() == fs::file_type::regular &&
                            fs::file_size(path, error) == file.size && !error;
        if (!intact) damaged.push_back(file.path);
    }
    return damaged;
}

}  // namespace larkspur::game

#include "game/release/inventory.hpp"

#include <string_view>

#include "platform/durable.hpp"
#include "platform/file.hpp"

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
        // As UTF-8 text: on Windows a path made of plain chars reads them in
        // the ANSI code page, which would name another file than the one the
        // release installed wherever a name is not ASCII.
        const std::u8string_view name(reinterpret_cast<const char8_t*>(file.path.data()),
                                      file.path.size());
        // Named whole: a path past 260 characters is a release's file too.
        const fs::path path = platform::whole_path(game / fs::path(name).make_preferred());
        const bool intact = fs::symlink_status(path, error).type() == fs::file_type::regular &&
                            fs::file_size(path, error) == file.size && !error;
        if (!intact) damaged.push_back(file.path);
    }
    return damaged;
}

}  // namespace larkspur::game

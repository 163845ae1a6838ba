/*
 * Builds a version's download paths and URL from strings alone, without touching the disk.
 */
#include "game/install/release_files.hpp"

namespace larkspur::game {

ReleaseFiles ReleaseFiles::of(const GameFolders& folders, const ReleaseHost& host,
                              std::string_view version) {
    const std::string archive_name = download_prefix(version) + std::string(ASSET_NAME);
    return {
        .archive = folders.downloads / archive_name,
        .partial = folders.downloads / (archive_name + ".part"),
        .partial_record = folders.downloads / (archive_name + ".part.json"),
        .url = host.release_base_url + "/" + std::string(version) + "/" + std::string(ASSET_NAME),
    };
}

std::string download_prefix(std::string_view version) {
    // The dash ends the version: "1.2-" does not match "1.2.1-windows.zip", which a bare "1.2"
    // would.
    return std::string(version) + "-";
}

}  // namespace larkspur::game

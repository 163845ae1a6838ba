#pragma once

// Where one version's release archive lives in `downloads` and where it
// comes from on the release host, and the limits every transfer of it
// keeps.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "game/folders.hpp"
#include "game/release_version.hpp"

namespace larkspur::game {

inline constexpr std::string_view ASSET_NAME = "windows.zip";
// Longest wait for a piece of the body, counted anew for every piece.
inline constexpr std::chrono::seconds STALL_LIMIT{60};
// Longest wait, once the request is sent, for the answer's status and headers.
inline constexpr std::chrono::seconds ANSWER_LIMIT{60};

// Where one version's archive lives and where it comes from.
struct ReleaseFiles {
    std::filesystem::path archive;         // downloads/{version}-windows.zip
    std::filesystem::path partial;         // the archive's name with ".part" appended
    std::filesystem::path partial_record;  // the partial file's name with ".json" appended
    std::string url;                       // {base}/{version}/windows.zip

    static ReleaseFiles of(const GameFolders& folders, const ReleaseHost& host,
                           std::string_view version);
};

// "{version}-": names in `downloads` that do not start with it belong to other
// versions and are swept away.
std::string download_prefix(std::string_view version);

}  // namespace larkspur::game

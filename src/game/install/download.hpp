#pragma once

// The resumable download of a whole release archive into `downloads`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "game/channel.hpp"
#include "game/install/release_files.hpp"
#include "game/messages.hpp"
#include "net/http_client.hpp"

namespace larkspur::game {

namespace extraction {
class GrowingFile;
}

// The transfer alone (blocking): resumes or restarts the partial file, reports
// `download` progress, and renames the finished file to the archive.
// `growing`, when given, is told how far the partial file is written, and
// when the transfer has ended.
std::expected<void, PlayError> download_archive(const net::Client& client,
                                                const ReleaseFiles& files, Channel& progress,
                                                extraction::GrowingFile* growing = nullptr);

}  // namespace larkspur::game

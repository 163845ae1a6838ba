#pragma once

// Bringing one release onto disk: the resumable download of its archive into
// `downloads`, then extraction into `game.new` and the swap into `game`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "game/channel.hpp"
#include "game/folders.hpp"
#include "game/messages.hpp"
#include "game/play_request.hpp"
#include "game/release_version.hpp"
#include "net/http_client.hpp"
#include "platform/runtime.hpp"

namespace larkspur::game {

namespace extraction {
class GrowingFile;
}

inline constexpr std::string_view ASSET_NAME = "windows.zip";
// Longest wait for a piece of the body, counted anew for every piece.
inline constexpr std::chrono::seconds STALL_LIMIT{60};
// Longest wait, once the request is sent, for the answer's status and headers.
inline constexpr std::chrono::seconds ANSWER_LIMIT{60};
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{250};
// New speed = SPEED_SMOOTHING × old speed + (1 − SPEED_SMOOTHING) × latest rate.
inline constexpr double SPEED_SMOOTHING = 0.7;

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

// Turns received byte counts into `download` progress: at most one message per
// PROGRESS_INTERVAL, with an exponentially smoothed speed.
class DownloadMeter {
public:
    DownloadMeter(std::uint64_t start_count, std::optional<std::uint64_t> expected_total,
                  MonotonicClock::time_point now);

    // Counts a piece; a message when the interval since the last one is over.
    std::optional<DownloadProgress> add(std::uint64_t bytes, MonotonicClock::time_point now);

    std::uint64_t count() const { return count_; }

private:
    std::uint64_t count_;
    std::optional<std::uint64_t> expected_total_;
    MonotonicClock::time_point last_tick_;
    std::uint64_t last_count_;
    double speed_ = 0.0;
};

// The transfer alone (blocking): resumes or restarts the partial file, reports
// `download` progress, and renames the finished file to the archive.
// `growing`, when given, is told how far the partial file is written, and
// when the transfer has ended.
std::expected<void, PlayError> download_archive(const net::Client& client,
                                                const ReleaseFiles& files, Channel& progress,
                                                extraction::GrowingFile* growing = nullptr);

// Downloads the archive (resuming a partial file), extracts it, swaps it into
// `game` and records the version. Fails with `download` or `install`.
platform::Task<std::expected<void, PlayError>> install_release(
    platform::Runtime& runtime, const net::Client& client, const ReleaseHost& host,
    std::string version, const GameFolders& folders, Channel& progress);

}  // namespace larkspur::game

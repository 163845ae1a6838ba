#pragma once

// Received byte counts turned into `download` progress messages.

#include <chrono>
#include <cstdint>
#include <optional>

#include "game/messages.hpp"
#include "game/play_request.hpp"

namespace larkspur::game {

inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{250};
// New speed = SPEED_SMOOTHING × old speed + (1 − SPEED_SMOOTHING) × latest rate.
inline constexpr double SPEED_SMOOTHING = 0.7;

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

}  // namespace larkspur::game

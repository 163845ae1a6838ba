/*
 * Adds up received bytes and, once an interval has passed, turns those since the last message into
 * a smoothed speed, a percentage and the seconds left. Bytes already there at the start count
 * towards the percentage but not the speed.
 */
#include "game/install/download_meter.hpp"

namespace larkspur::game {

DownloadMeter::DownloadMeter(std::uint64_t start_count, std::optional<std::uint64_t> expected_total,
                             MonotonicClock::time_point now)
    : count_(start_count),
      expected_total_(expected_total),
      last_tick_(now),
      last_count_(start_count) {}

std::optional<DownloadProgress> DownloadMeter::add(std::uint64_t bytes,
                                                   MonotonicClock::time_point now) {
    count_ += bytes;
    const auto elapsed = now - last_tick_;
    // The bytes stay counted and enter the next rate.
    if (elapsed < PROGRESS_INTERVAL) return std::nullopt;

    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = static_cast<double>(count_ - last_count_) / seconds;
    // The first rate is taken whole; later, an old speed of 100 and a rate of 200 give 130.
    speed_ = speed_ == 0.0 ? rate : SPEED_SMOOTHING * speed_ + (1.0 - SPEED_SMOOTHING) * rate;
    last_tick_ = now;
    last_count_ = count_;

    DownloadProgress message{.percent = 0.0, .speed = speed_, .remaining = std::nullopt};
    if (expected_total_) {
        message.percent =
            static_cast<double>(count_) * 100.0 / static_cast<double>(*expected_total_);
        if (speed_ > 0.0) {
            // Unsigned, so a count beyond the total must not be subtracted.
            const std::uint64_t left = *expected_total_ > count_ ? *expected_total_ - count_ : 0;
            message.remaining = static_cast<double>(left) / speed_;
        }
    }
    return message;
}

}  // namespace larkspur::game

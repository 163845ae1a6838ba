/*
 * Keeps the latest play token in one slot behind a mutex: replace fills it, take empties it, and
 * the queries only look.
 */
#include "game/play_request.hpp"

#include <utility>

namespace larkspur::game {

bool is_fresh(const PendingPlayRequest& request, MonotonicClock::time_point now) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - request.received_at);
    return age < PLAY_TOKEN_MAX_AGE;
}

void PlayRequest::replace(PendingPlayRequest request) {
    const std::lock_guard lock(mutex_);
    pending_ = std::move(request);
}

std::optional<PendingPlayRequest> PlayRequest::take() {
    const std::lock_guard lock(mutex_);
    // Moving from an optional would leave it holding a moved-from value, so nullopt is stored in
    // its place and is_pending turns false.
    return std::exchange(pending_, std::nullopt);
}

bool PlayRequest::has_fresh(MonotonicClock::time_point now) const {
    const std::lock_guard lock(mutex_);
    return pending_ && is_fresh(*pending_, now);
}

bool PlayRequest::is_pending() const {
    const std::lock_guard lock(mutex_);
    return pending_.has_value();
}

bool has_play_request(const PlayRequest& play_request, MonotonicClock::time_point now) {
    return play_request.has_fresh(now);
}

}  // namespace larkspur::game

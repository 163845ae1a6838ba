#pragma once

// The play token handed over by a play link, waiting for the next Play.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace larkspur::game {

using MonotonicClock = std::chrono::steady_clock;

// A token is used only while younger than this, counted in whole seconds:
// 119.9 seconds is still fresh, 120.0 is not.
inline constexpr std::chrono::seconds PLAY_TOKEN_MAX_AGE{120};

struct PendingPlayRequest {
    std::string token;
    MonotonicClock::time_point received_at;
};

bool is_fresh(const PendingPlayRequest& request, MonotonicClock::time_point now);

// At most one pending request behind one lock. The lock is held only to copy,
// replace or take the small value: never across a wait or any I/O.
class PlayRequest {
public:
    // A newer request drops an older one.
    void replace(PendingPlayRequest request);

    // Takes the content out, fresh or stale, leaving nothing pending.
    std::optional<PendingPlayRequest> take();

    // Whether a request is pending and fresh; changes nothing.
    bool has_fresh(MonotonicClock::time_point now) const;

    bool is_pending() const;

private:
    mutable std::mutex mutex_;
    std::optional<PendingPlayRequest> pending_;
};

// The `has_play_request` command: a fresh request is waiting. A stale one is
// not removed by ageing; it stays until `play` takes it or a link replaces it.
bool has_play_request(const PlayRequest& play_request,
                      MonotonicClock::time_point now = MonotonicClock::now());

}  // namespace larkspur::game

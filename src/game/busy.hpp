#pragma once

#include <atomic>
#include <optional>
#include <utility>

namespace larkspur::game {

// Lets one `play` run at a time. Taking it is one atomic exchange, so of two
// calls that arrive together exactly one wins; the loser does not wait.
class Busy {
public:
    // True when the flag was clear and now belongs to the caller.
    bool try_take() noexcept { return !flag_.exchange(true, std::memory_order_acquire); }
    void release() noexcept { flag_.store(false, std::memory_order_release); }

    bool is_set() const noexcept { return flag_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> flag_{false};
};

// Owns a taken `Busy` flag and clears it on every way out of the scope.
class BusyGuard {
public:
    // Empty when the flag was already taken.
    static std::optional<BusyGuard> take(Busy& busy) noexcept;

    BusyGuard(BusyGuard&& other) noexcept : busy_(std::exchange(other.busy_, nullptr)) {}
    BusyGuard& operator=(BusyGuard&&) = delete;
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    ~BusyGuard() {
        if (busy_ != nullptr) busy_->release();
    }

private:
    explicit BusyGuard(Busy& busy) noexcept : busy_(&busy) {}

    Busy* busy_;
};

}  // namespace larkspur::game

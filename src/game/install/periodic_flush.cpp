/*
 * Runs a thread that flushes the file after each interval until the destructor sets `ended_` and
 * wakes it. The mutex guards `ended_` and `failure_`.
 */
#include "game/install/periodic_flush.hpp"

#include <system_error>

namespace larkspur::game {

PeriodicFlush::PeriodicFlush(const platform::OutputFile& file, std::chrono::milliseconds interval)
    : file_(file) {
    try {
        thread_ = std::thread([this, interval] { run(interval); });
    } catch (const std::system_error&) {
        // The file reaches the disk when it is complete.
    }
}

PeriodicFlush::~PeriodicFlush() {
    {
        const std::lock_guard lock(mutex_);
        ended_ = true;
    }
    ending_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::optional<std::string> PeriodicFlush::failure() const {
    const std::lock_guard lock(mutex_);
    return failure_;
}

void PeriodicFlush::run(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex_);
    while (!ending_.wait_for(lock, interval, [this] { return ended_; })) {
        // Unlocked while the disk works, so failure() does not wait for it; the destructor's join
        // still does.
        lock.unlock();
        auto flushed = file_.flush();
        lock.lock();
        // Later failures do not replace the first.
        if (!flushed && !failure_) failure_ = std::move(flushed.error());
    }
}

}  // namespace larkspur::game

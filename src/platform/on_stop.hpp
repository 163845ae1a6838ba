#pragma once

// An action run once when a stop is requested, like std::stop_callback, but
// safe to end while the stop runs it on another thread.
//
// A std::stop_callback destroyed while another thread runs its callback waits
// for that run on a std::binary_semaphore. Where the C++ library has no
// futex to wait on (MinGW-w64's libstdc++ 12), that semaphore can miss its
// wake-up and the destructor then waits forever: a launcher woken by a close
// would hang in it. Here the action's run is tracked under a mutex of ours,
// and once a stop is under way the std::stop_callback is destroyed by the
// stopping thread itself, at the end of its own run, which never waits.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace larkspur::platform {

class OnStop {
public:
    // Runs `action` at once when the stop was requested already.
    OnStop(std::stop_token stop, std::function<void()> action);
    // After it returns the action is not running and never runs.
    ~OnStop();
    OnStop(const OnStop&) = delete;
    OnStop& operator=(const OnStop&) = delete;

private:
    struct Shared;
    struct Relay {
        std::shared_ptr<Shared> shared;
        void operator()() const noexcept;
    };

    std::stop_token stop_;
    std::shared_ptr<Shared> shared_;
};

// Waits on `changed` until `done()` holds or `stop` is requested; whether
// done() holds. `lock` holds `changed`'s mutex on entry and on return. The
// mutex is let go while the stop's wake-up is set up and taken down, as that
// wake-up takes it to notify.
template <typename Done>
bool wait_unless_stopped(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                         const std::stop_token& stop, Done done) {
    while (!done()) {
        if (stop.stop_requested()) return false;
        lock.unlock();
        {
            const OnStop wake(stop, [&changed, mutex = lock.mutex()] {
                const std::lock_guard notifying(*mutex);
                changed.notify_all();
            });
            lock.lock();
            changed.wait(lock, [&] { return stop.stop_requested() || done(); });
            lock.unlock();
        }
        lock.lock();
    }
    return true;
}

}  // namespace larkspur::platform

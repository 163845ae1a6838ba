#include "platform/on_stop.hpp"

#include <atomic>
#include <thread>
#include <utility>

namespace larkspur::platform {

struct OnStop::Shared {
    std::mutex mutex;
    // The thread that registers the callback, while it does: a stop requested
    // already runs the relay right there, with the mutex held.
    std::atomic<std::thread::id> registering;
    std::condition_variable changed;
    std::function<void()> action;
    bool running = false;
    bool ran = false;
    bool owner_gone = false;
    std::unique_ptr<std::stop_callback<Relay>> callback;
};

void OnStop::Relay::operator()() const noexcept {
    // The callback that holds this relay may be destroyed below: the state
    // is kept by a copy of its own.
    const std::shared_ptr<Shared> state = shared;
    if (state->registering.load() == std::this_thread::get_id()) {
        state->action();
        state->ran = true;
        return;
    }
    std::unique_lock lock(state->mutex);
    if (!state->owner_gone) {
        state->running = true;
        lock.unlock();
        state->action();
        lock.lock();
        state->running = false;
        state->changed.notify_all();
    }
    state->ran = true;
    auto callback = std::move(state->callback);
    lock.unlock();
    // Destroyed on the stopping thread within its own run: no wait.
    callback.reset();
}

OnStop::OnStop(std::stop_token stop, std::function<void()> action)
    : stop_(stop), shared_(std::make_shared<Shared>()) {
    shared_->action = std::move(action);
    std::unique_ptr<std::stop_callback<Relay>> callback;
    {
        // A stop on another thread that runs the relay before the callback
        // is stored waits for the mutex, so that it finds the callback.
        const std::lock_guard lock(shared_->mutex);
        shared_->registering = std::this_thread::get_id();
        callback = std::make_unique<std::stop_callback<Relay>>(std::move(stop), Relay{shared_});
        shared_->registering = std::thread::id();
        if (!shared_->ran) shared_->callback = std::move(callback);
    }
    // Run while it was made: never registered, so its end waits for nothing.
    callback.reset();
}

OnStop::~OnStop() {
    std::unique_ptr<std::stop_callback<Relay>> callback;
    {
        std::unique_lock lock(shared_->mutex);
        shared_->owner_gone = true;
        shared_->changed.wait(lock, [this] { return !shared_->running; });
        // With a stop under way the relay runs, or ran, and destroys the
        // callback itself; otherwise it is still registered and is taken
        // off here.
        if (!stop_.stop_requested()) callback = std::move(shared_->callback);
    }
    callback.reset();
}

}  // namespace larkspur::platform

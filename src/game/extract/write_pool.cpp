/*
 * Runs posted jobs in order on a few threads behind a bounded queue. One mutex guards the queue,
 * the running count and the ending flag, and one condition variable announces their changes to
 * poster, threads and wait() alike.
 */
#include "game/extract/write_pool.hpp"

#include <algorithm>
#include <system_error>

#include "platform/on_stop.hpp"

namespace larkspur::game::extraction {

WritePool::WritePool(unsigned threads, std::stop_token stop) : stop_(stop), own_(stop) {
    try {
        for (unsigned i = 0; i < threads; ++i)
            threads_.emplace_back([this] { run(stop_); });
    } catch (const std::system_error&) {
        // Fewer threads, or none: post() runs jobs itself then.
    }
}

WritePool::~WritePool() {
    {
        // Set under the lock, so that no thread can test the flag, miss the notification and sleep
        // on.
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_)
        thread.join();
}

void WritePool::post(Job job) {
    if (threads_.empty()) {
        job(own_);
        return;
    }
    std::unique_lock lock(mutex_);
    if (!platform::wait_unless_stopped(changed_, lock, stop_,
                                       [this] { return waiting_.size() < MAX_WAITING; })) {
        lock.unlock();
        // own_ is one Worker used without the lock, so post() needs one caller at a time.
        job(own_);
        return;
    }
    waiting_.push_back(std::move(job));
    lock.unlock();
    changed_.notify_all();
}

void WritePool::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_.empty() && running_ == 0; });
}

unsigned WritePool::threads_for_this_machine() {
    // An unknown processor count is reported as 0 and becomes 1; 16 becomes 4.
    return std::clamp(std::thread::hardware_concurrency(), 1U, 4U);
}

void WritePool::run(std::stop_token stop) {
    Worker worker(std::move(stop));
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !waiting_.empty() || ending_; });
        // Empty here means ending_ is set: queued jobs run first.
        if (waiting_.empty()) return;
        Job job = std::move(waiting_.front());
        waiting_.pop_front();
        // Counted before unlocking, or wait() could return with this job unfinished.
        ++running_;
        lock.unlock();
        changed_.notify_all();
        job(worker);
        lock.lock();
        --running_;
        changed_.notify_all();
    }
}

}  // namespace larkspur::game::extraction

// An action run when a stop is requested: once, at once when the stop came
// first, never after its owner ended; and an owner that ends while another
// thread's stop runs its action, which must neither hang nor leave the action
// running.
#include "platform/on_stop.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace larkspur::platform {
namespace {

using namespace std::chrono_literals;

// A flag that one thread raises and another waits for.
class Flag {
public:
    void raise() {
        const std::lock_guard lock(mutex_);
        raised_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return raised_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

TEST(OnStop, RunsItsActionOnceWhenTheStopIsRequested) {
    std::stop_source source;
    int runs = 0;
    {
        const OnStop counting(source.get_token(), [&runs] { ++runs; });
        EXPECT_EQ(runs, 0);
        source.request_stop();
        source.request_stop();
        EXPECT_EQ(runs, 1);
    }
    EXPECT_EQ(runs, 1);
}

TEST(OnStop, RunsAtOnceWhenTheStopCameFirst) {
    std::stop_source source;
    source.request_stop();
    int runs = 0;
    const OnStop counting(source.get_token(), [&runs] { ++runs; });
    EXPECT_EQ(runs, 1);
}

TEST(OnStop, NeverRunsOnceItsOwnerEnded) {
    std::stop_source source;
    int runs = 0;
    {
        const OnStop counting(source.get_token(), [&runs] { ++runs; });
    }
    source.request_stop();
    EXPECT_EQ(runs, 0);
}

TEST(OnStop, AnOwnerEndingWhileTheActionRunsWaitsForItsEnd) {
    std::stop_source source;
    Flag started;
    std::atomic<bool> finished = false;
    std::thread stopper;
    {
        const OnStop slow(source.get_token(), [&] {
            started.raise();
            std::this_thread::sleep_for(100ms);
            finished = true;
        });
        stopper = std::thread([&source] { source.request_stop(); });
        started.wait();
    }
    EXPECT_TRUE(finished) << "the action ran on past its owner's end";
    stopper.join();
}

// The owner wakes from its action and ends at once, while the stopping thread
// is still returning from it: the moment where the end of a std::stop_callback
// could wait forever with MinGW's C++ library. Many rounds, each with a new
// stop, so that every interleaving comes up.
TEST(OnStop, OwnersWokenByTheirActionEndWhileTheStopReturns) {
    for (int round = 0; round < 1000; ++round) {
        std::stop_source source;
        Flag woken;
        std::thread stopper;
        {
            const OnStop wake(source.get_token(), [&woken] { woken.raise(); });
            stopper = std::thread([&source] { source.request_stop(); });
            woken.wait();
        }
        stopper.join();
    }
}

TEST(WaitUnlessStopped, EndsWhenDoneOrWhenStopped) {
    for (const bool stopping : {false, true}) {
        SCOPED_TRACE(stopping ? "stopped" : "done");
        std::stop_source source;
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        std::thread other([&] {
            std::this_thread::sleep_for(20ms);
            if (stopping) {
                source.request_stop();
                return;
            }
            const std::lock_guard lock(mutex);
            done = true;
            changed.notify_all();
        });
        std::unique_lock lock(mutex);
        EXPECT_EQ(wait_unless_stopped(changed, lock, source.get_token(), [&done] { return done; }),
                  !stopping);
        EXPECT_TRUE(lock.owns_lock());
        lock.unlock();
        other.join();
    }
}

}  // namespace
}  // namespace larkspur::platform

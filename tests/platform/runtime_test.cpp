#include "platform/runtime.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_task.hpp"

namespace larkspur::platform {
namespace {

using fixtures::run_task;

TEST(Runtime, ATaskRunsOnAWorkerAndBlockingWorkOnTheBlockingPool) {
    Runtime runtime;
    const auto test_thread = std::this_thread::get_id();
    auto task = [&]() -> Task<std::pair<std::thread::id, std::thread::id>> {
        const auto task_thread = std::this_thread::get_id();
        auto blocking_thread =
            co_await run_blocking(runtime, [] { return std::this_thread::get_id(); });
        co_return std::pair{task_thread, blocking_thread.value()};
    };
    const auto threads = run_task(runtime, task());
    ASSERT_TRUE(threads);
    EXPECT_NE(threads->first, test_thread);
    EXPECT_NE(threads->second, threads->first);
}

TEST(Runtime, AFailedBlockingTaskBecomesItsText) {
    Runtime runtime;
    auto task = [&]() -> Task<std::string> {
        auto outcome = co_await run_blocking(
            runtime, []() -> int { throw std::runtime_error("the disk caught fire"); });
        co_return outcome ? std::string("value") : outcome.error();
    };
    EXPECT_EQ(run_task(runtime, task()), "task failed: the disk caught fire");
}

Task<int> broken() {
    throw std::logic_error("broken");
    co_return 1;
}

TEST(Runtime, AFailedTaskIsReportedToItsCaller) {
    Runtime runtime;
    const auto outcome = run_task(runtime, broken());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "task failed: broken");
}

// Coroutine parameters live in the coroutine frame; lambda captures would not
// outlive a temporary lambda.
// (A shared future rather than a std::latch: GCC 12's atomic waits can miss a
// wake-up on Windows.)
Task<int> wait_on_blocking_pool(Runtime& runtime, std::shared_future<void> release,
                                std::atomic<int>& waiting) {
    ++waiting;
    // Named before the co_await: g++ 12 may destroy a temporary with a
    // non-trivial destructor twice when it lives in a co_await expression.
    auto wait_for_release = [release] {
        release.wait();
        return 0;
    };
    auto outcome = co_await run_blocking(runtime, std::move(wait_for_release));
    co_return outcome.value();
}

Task<int> quick() {
    co_return 7;
}

TEST(Runtime, NothingGuardedStartsOnceTheShutdownHasBegun) {
    Runtime runtime;
    int started = 0;
    EXPECT_TRUE(runtime.unless_shutting_down([&] { ++started; }));
    EXPECT_FALSE(runtime.stop_token().stop_requested());
    runtime.shut_down();
    EXPECT_TRUE(runtime.stop_token().stop_requested());
    EXPECT_FALSE(runtime.unless_shutting_down([&] { ++started; }));
    EXPECT_EQ(started, 1);
    runtime.shut_down();  // a second time: nothing happens
}

TEST(Runtime, LongBlockingWorkDoesNotHoldTheWorkers) {
    Runtime runtime;
    // Every worker thread waits on blocking work that cannot end until another
    // task has run: only possible if awaiting frees the worker.
    std::promise<void> release;
    const auto released = release.get_future().share();
    std::atomic<int> waiting{0};
    std::vector<std::future<void>> waits;
    for (unsigned i = 0; i < Runtime::WORKER_THREADS + 2; ++i) {
        auto done = std::make_shared<std::promise<void>>();
        waits.push_back(done->get_future());
        runtime.spawn<int>(wait_on_blocking_pool(runtime, released, waiting),
                           [done](auto) { done->set_value(); });
    }
    EXPECT_EQ(run_task(runtime, quick()), 7);
    release.set_value();
    for (auto& wait : waits)
        wait.get();
    EXPECT_EQ(waiting.load(), static_cast<int>(Runtime::WORKER_THREADS + 2));
}

}  // namespace
}  // namespace larkspur::platform

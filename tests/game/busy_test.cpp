/*
 * Exercises the flag that lets one taker in at a time: first by hand through try_take and release,
 * then through the guard that releases it on destruction, and last in a race of eight threads.
 * Each test makes its own Busy, in the race a new one per round, so no state passes between them.
 */
#include "game/busy.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace larkspur::game {
namespace {

TEST(Busy, OnlyTheFirstTakerWinsUntilReleased) {
    Busy busy;
    EXPECT_TRUE(busy.try_take());
    EXPECT_FALSE(busy.try_take());
    EXPECT_TRUE(busy.is_set());
    busy.release();
    EXPECT_FALSE(busy.is_set());
    EXPECT_TRUE(busy.try_take());
}

TEST(Busy, GuardClearsTheFlagOnEveryWayOut) {
    Busy busy;
    {
        auto guard = BusyGuard::take(busy);
        ASSERT_TRUE(guard);
        EXPECT_FALSE(BusyGuard::take(busy)) << "a second taker must lose while the first holds it";
        auto moved = std::move(*guard);
        // Moving from *guard leaves the optional engaged, so this reset really destroys a
        // moved-from guard while `moved` still holds the flag.
        guard.reset();
        EXPECT_TRUE(busy.is_set()) << "a moved-from guard must not release the flag";
    }
    EXPECT_FALSE(busy.is_set());
}

TEST(Busy, ExactlyOneOfManySimultaneousTakersWins) {
    constexpr int THREADS = 8;
    for (int round = 0; round < 200; ++round) {
        Busy busy;
        std::atomic<int> winners{0};
        // Every thread spins until all have arrived, then they race. (Not a
        // std::barrier: GCC 12's atomic waits can miss a wake-up on Windows.)
        std::atomic<int> arrived{0};
        std::vector<std::jthread> threads;
        for (int i = 0; i < THREADS; ++i) {
            threads.emplace_back([&] {
                ++arrived;
                while (arrived.load() < THREADS)
                    std::this_thread::yield();
                if (busy.try_take()) ++winners;
            });
        }
        // Clearing destroys the jthreads, and that joins them, so the winners are counted after
        // the last taker is done.
        threads.clear();
        ASSERT_EQ(winners.load(), 1) << "round " << round;
    }
}

}  // namespace
}  // namespace larkspur::game

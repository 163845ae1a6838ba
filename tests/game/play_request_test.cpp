/*
 * Checks how a pending play token ages, is replaced and is taken. Each test puts a request of a
 * chosen age into a PlayRequest, then asks about it at the fixed reading NOW. Asking leaves the
 * request in place, while taking it empties the holder.
 */
#include "game/play_request.hpp"

#include <gtest/gtest.h>

namespace larkspur::game {
namespace {

using namespace std::chrono_literals;

// A fixed reading of the monotonic clock; ages are set relative to it so that
// no test sleeps.
const MonotonicClock::time_point NOW = MonotonicClock::time_point{} + 1000h;

PendingPlayRequest aged(std::string token, MonotonicClock::duration age) {
    // Back-dates the request: an age of 119s gives a reading 119 seconds before NOW, so the age
    // seen at NOW is exactly the one asked for.
    return {std::move(token), NOW - age};
}

TEST(HasPlayRequest, NothingPendingIsFalse) {
    const PlayRequest play_request;
    EXPECT_FALSE(has_play_request(play_request, NOW));
}

struct AgeCase {
    MonotonicClock::duration age;
    bool fresh;
};

class PlayTokenAge : public testing::TestWithParam<AgeCase> {};

TEST_P(PlayTokenAge, FreshnessCountsWholeSecondsAndNeverRemovesTheRequest) {
    PlayRequest play_request;
    play_request.replace(aged("tok", GetParam().age));
    EXPECT_EQ(has_play_request(play_request, NOW), GetParam().fresh);
    EXPECT_EQ(has_play_request(play_request, NOW), GetParam().fresh) << "asking twice must agree";
    EXPECT_TRUE(play_request.is_pending()) << "asking must not consume the request";
}

// The limit lies at 120 whole seconds: 119999999999ns is one nanosecond short, counts as 119 and
// is fresh, while 120s itself is stale.
INSTANTIATE_TEST_SUITE_P(Ages, PlayTokenAge,
                         testing::Values(AgeCase{0s, true}, AgeCase{119s, true},
                                         AgeCase{119900ms, true}, AgeCase{119999999999ns, true},
                                         AgeCase{120s, false}, AgeCase{120100ms, false},
                                         AgeCase{3600s, false}));

TEST(PlayRequest, ANewerRequestReplacesTheOlderOne) {
    PlayRequest play_request;
    play_request.replace(aged("old", 500s));
    EXPECT_FALSE(has_play_request(play_request, NOW));
    play_request.replace(aged("new", 1s));
    EXPECT_TRUE(has_play_request(play_request, NOW));
    const auto taken = play_request.take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->token, "new");
}

// Staleness does not block take: the 130s token is still returned, and judging it is left to
// is_fresh. The second take finds nothing.
TEST(PlayRequest, TakeEmptiesItWhetherFreshOrStale) {
    PlayRequest play_request;
    play_request.replace(aged("stale", 130s));
    const auto taken = play_request.take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->token, "stale");
    EXPECT_FALSE(is_fresh(*taken, NOW));
    EXPECT_FALSE(play_request.is_pending());
    EXPECT_FALSE(play_request.take());
}

}  // namespace
}  // namespace larkspur::game

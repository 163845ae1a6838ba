// The patch's plan in isolation: Content-Range values, the ranges of the
// entries to fetch, how they are merged, what is still missing, and the
// journal an interrupted patch goes on from.
#include <algorithm>

#include <gtest/gtest.h>

#include "game/patch/plan.hpp"

namespace larkspur::game::patch {
namespace {

struct ContentRangeCase {
    std::string value;
    std::optional<ByteRange> part;
    std::optional<std::uint64_t> total;  // nothing: the value is refused
};

class ContentRangeValues : public testing::TestWithParam<ContentRangeCase> {};

TEST_P(ContentRangeValues, AreReadOrRefused) {
    const auto& wanted = GetParam();
    const auto range = parse_content_range(wanted.value);
    ASSERT_EQ(range.has_value(), wanted.total.has_value()) << wanted.value;
    if (!range) return;
    EXPECT_EQ(range->part, wanted.part);
    EXPECT_EQ(range->total, *wanted.total);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContentRangeValues,
    testing::Values(ContentRangeCase{"bytes 0-99/2000", ByteRange{0, 100}, 2000},
                    ContentRangeCase{"bytes 1999-1999/2000", ByteRange{1999, 2000}, 2000},
                    ContentRangeCase{"Bytes 5-9/10", ByteRange{5, 10}, 10},
                    ContentRangeCase{"bytes */2000", std::nullopt, 2000},
                    ContentRangeCase{"bytes 0-2000/2000", std::nullopt, std::nullopt},
                    ContentRangeCase{"bytes 9-5/10", std::nullopt, std::nullopt},
                    ContentRangeCase{"bytes 0-99/*", std::nullopt, std::nullopt},
                    ContentRangeCase{"bytes 0-99", std::nullopt, std::nullopt},
                    ContentRangeCase{"items 0-99/2000", std::nullopt, std::nullopt},
                    ContentRangeCase{"bytes -5-9/10", std::nullopt, std::nullopt},
                    ContentRangeCase{"bytes 0-18446744073709551616/2", std::nullopt, std::nullopt},
                    ContentRangeCase{"", std::nullopt, std::nullopt}));

TEST(EntryRanges, ReachFromEachLocalHeaderToTheNextOrTheDirectory) {
    // Entries listed out of their order in the archive, as a central
    // directory may list them.
    const std::vector<std::uint64_t> offsets{300, 0, 120, 500};
    const auto needed = [](std::size_t index) { return index != 1; };
    EXPECT_EQ(entry_ranges(offsets, needed, 900),
              (std::vector<ByteRange>{{300, 500}, {120, 300}, {500, 900}}));
}

TEST(Coalesce, MergesOverlapsAndSmallGapsButNotLargeOnes) {
    const std::vector<ByteRange> ranges{{500'000, 600'000}, {0, 100},
                                        {100, 200},         {200 + MERGE_GAP - 1, 70'000},
                                        {65'000, 66'000},   {300'000, 300'001}};
    EXPECT_EQ(coalesce(ranges),
              (std::vector<ByteRange>{{0, 70'000}, {300'000, 300'001}, {500'000, 600'000}}));
}

TEST(Coalesce, BridgesTheSmallestGapsToStayWithinTheRequestLimit) {
    std::vector<ByteRange> ranges;
    // Ranges a megabyte apart, but the gaps before ranges 1, 11, 21, ... are
    // a little shorter.
    for (std::uint64_t i = 0; i < MAX_REQUESTS + 10; ++i) {
        const std::uint64_t start = i * (1 << 20) - (i % 10 == 1 ? 1000 : 0);
        ranges.push_back({start, start + 10});
    }
    const auto merged = coalesce(ranges);
    ASSERT_EQ(merged.size(), MAX_REQUESTS);
    const auto ends_a_request = [&merged](std::uint64_t end) {
        return std::ranges::any_of(merged, [end](const ByteRange& r) { return r.end == end; });
    };
    for (std::size_t i = 1; i < ranges.size(); i += 10)
        EXPECT_FALSE(ends_a_request(ranges[i - 1].end)) << "the short gap before " << i;
    // The other two bridged are the first two of the shortest gaps left
    // (those after 2 and 3: the gap after a range that begins early is longer).
    EXPECT_EQ(merged[0], (ByteRange{0, ranges[1].end}));
    EXPECT_EQ(merged[1], (ByteRange{ranges[2].start, ranges[4].end}));
    EXPECT_EQ(merged.back().end, ranges.back().end);
}

TEST(NotCovered, LeavesThePartsNoRangeHolds) {
    const std::vector<ByteRange> wanted{{0, 100}, {200, 300}, {400, 500}};
    const std::vector<ByteRange> have{{250, 260}, {50, 120}, {400, 500}, {290, 350}};
    EXPECT_EQ(not_covered(wanted, have), (std::vector<ByteRange>{{0, 50}, {200, 250}, {260, 290}}));
    EXPECT_EQ(not_covered(wanted, {}), wanted);
}

Journal sample_journal() {
    return Journal{10'000, "\"65f1-2710\"", {9'000, 10'000}, {{4'000, 5'000}, {100, 300}}};
}

TEST(Journal, RoundTripsThroughItsText) {
    const Journal journal = sample_journal();
    EXPECT_EQ(parse_journal(to_json(journal)), journal);
    EXPECT_EQ(journal.pieces_size(), 1'000u + 1'000u + 200u);
}

TEST(Journal, AnythingElseIsRefused) {
    for (
        const std::string text : {
            "",
            "not json",
            "[]",
            R"({"archive_size":10000,"validator":"x","directory":[9000,10000]})",
            R"({"archive_size":10000,"validator":"x","directory":[9000,9999],"ranges":[]})",
            R"({"archive_size":10000,"validator":1,"directory":[9000,10000],"ranges":[]})",
            R"({"archive_size":10000,"validator":"x","directory":[9000,10000],"ranges":[[5,5]]})",
            R"({"archive_size":10000,"validator":"x","directory":[9000,10000],"ranges":[[0,9001]]})",
            R"({"archive_size":10000,"validator":"x","directory":[9000,10000],"ranges":[[0,10],[5,20]]})",
            R"({"archive_size":-1,"validator":"x","directory":[9000,10000],"ranges":[]})",
            R"({"archive_size":10000,"validator":"x","directory":[9000,10000],"ranges":[],"more":0})",
        }) {
        EXPECT_FALSE(parse_journal(text)) << text;
    }
}

TEST(Segments, PlaceEveryRangeAtItsOffsetInThePiecesFile) {
    const Journal journal = sample_journal();
    // The directory first, then the ranges in the journal's order.
    EXPECT_EQ(
        segments(journal, journal.pieces_size()),
        (std::vector<Segment>{{{100, 300}, 2'000}, {{4'000, 5'000}, 1'000}, {{9'000, 10'000}, 0}}));
    // A pieces file cut off in its second range holds only part of it.
    EXPECT_EQ(segments(journal, 1'500),
              (std::vector<Segment>{{{4'000, 4'500}, 1'000}, {{9'000, 10'000}, 0}}));
}

}  // namespace
}  // namespace larkspur::game::patch

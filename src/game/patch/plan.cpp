/*
 * Works in half-open ranges [start, end) of archive bytes, with no I/O and no state kept between
 * calls. One group of functions turns local header offsets into ranges, joins them into few
 * requests and subtracts what is already held. The other writes and reads the journal, and maps a
 * pieces file of a given length back to places in the archive. That mapping depends on the order
 * of the journal's ranges, so the order must survive being saved and read back.
 */
#include "game/patch/plan.hpp"

#include <algorithm>
#include <numeric>

#include <nlohmann/json.hpp>

namespace larkspur::game::patch {
namespace {

using Json = nlohmann::json;

// Takes a two-element array of unsigned numbers. A negative or fractional number is refused before
// the conversion could change it, and so is an empty or reversed range, so size() cannot wrap for
// a range that passes.
std::optional<ByteRange> range_from(const Json& pair) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() ||
        !pair[1].is_number_unsigned())
        return {};
    const ByteRange range{pair[0].get<std::uint64_t>(), pair[1].get<std::uint64_t>()};
    if (range.start >= range.end) return {};
    return range;
}

Json json_of(const ByteRange& range) {
    return Json::array({range.start, range.end});
}

}  // namespace

std::vector<ByteRange> entry_ranges(std::span<const std::uint64_t> local_header_offsets,
                                    const std::function<bool(std::size_t)>& needed,
                                    std::uint64_t directory_offset) {
    std::vector<std::uint64_t> starts(local_header_offsets.begin(), local_header_offsets.end());
    std::ranges::sort(starts);
    std::vector<ByteRange> ranges;
    for (std::size_t index = 0; index < local_header_offsets.size(); ++index) {
        if (!needed(index)) continue;
        const std::uint64_t start = local_header_offsets[index];
        // The first strictly greater offset is the end, so entries sharing an offset don't yield
        // an empty range. With offsets 500, 0, 200 and the directory at 900, the entries get [500,
        // 900), [0, 200) and [200, 500), in the order of the input.
        const auto next = std::ranges::upper_bound(starts, start);
        ranges.push_back({start, next != starts.end() ? *next : directory_offset});
    }
    return ranges;
}

std::vector<ByteRange> coalesce(std::vector<ByteRange> ranges) {
    std::ranges::sort(ranges, {}, &ByteRange::start);
    std::vector<ByteRange> merged;
    for (const auto& range : ranges) {
        // Since the ranges are sorted by start, comparing with the last merged one is enough. [0,
        // 100) and [50000, 60000) become [0, 60000), because 50000 is below 100 + 65536.
        if (!merged.empty() && range.start < merged.back().end + MERGE_GAP) {
            // The larger end is kept because a range may lie wholly inside the one before it.
            merged.back().end = std::max(merged.back().end, range.end);
        } else {
            merged.push_back(range);
        }
    }
    if (merged.size() <= MAX_REQUESTS) return merged;

    // Bridge the smallest gaps, as many as it takes; ties go to the first.
    std::vector<std::size_t> gaps(merged.size() - 1);
    std::iota(gaps.begin(), gaps.end(), std::size_t{0});
    // Merged ranges are sorted and disjoint, so this subtraction cannot wrap.
    const auto gap = [&merged](std::size_t i) { return merged[i + 1].start - merged[i].end; };
    std::ranges::stable_sort(gaps, {}, gap);
    std::vector<bool> bridged(gaps.size(), false);
    // Each bridged gap removes one range: 66 ranges have 65 gaps, and bridging the two smallest
    // leaves 64. The gaps are only marked here, so that the pass below can join ranges in archive
    // order, even several in a row.
    for (std::size_t i = 0; i < merged.size() - MAX_REQUESTS; ++i)
        bridged[gaps[i]] = true;
    std::vector<ByteRange> fewer{merged.front()};
    for (std::size_t i = 1; i < merged.size(); ++i) {
        if (bridged[i - 1]) {
            fewer.back().end = merged[i].end;
        } else {
            fewer.push_back(merged[i]);
        }
    }
    return fewer;
}

std::vector<ByteRange> not_covered(std::span<const ByteRange> wanted,
                                   std::span<const ByteRange> have) {
    std::vector<ByteRange> covered(have.begin(), have.end());
    std::ranges::sort(covered, {}, &ByteRange::start);
    std::vector<ByteRange> missing;
    for (const auto& range : wanted) {
        // `from` is the first byte not yet accounted for. For wanted [0, 100) with [10, 30) and
        // [20, 50) held, [0, 10) is missing, `from` moves to 30 and then 50, and [50, 100) is
        // added after the loop. Overlapping parts are therefore harmless.
        std::uint64_t from = range.start;
        for (const auto& part : covered) {
            if (part.end <= from) continue;
            if (part.start >= range.end) break;
            if (part.start > from) missing.push_back({from, part.start});
            from = std::max(from, part.end);
            if (from >= range.end) break;
        }
        if (from < range.end) missing.push_back({from, range.end});
    }
    return missing;
}

std::uint64_t Journal::pieces_size() const {
    std::uint64_t size = directory.size();
    for (const auto& range : ranges)
        size += range.size();
    return size;
}

std::string to_json(const Journal& journal) {
    Json ranges = Json::array();
    for (const auto& range : journal.ranges)
        ranges.push_back(json_of(range));
    Json record = Json::object();
    record["archive_size"] = journal.archive_size;
    record["validator"] = journal.validator;
    record["directory"] = json_of(journal.directory);
    record["ranges"] = std::move(ranges);
    // With the replace handler, a validator that is not valid UTF-8 does not make dump throw.
    return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Journal> parse_journal(std::string_view text) {
    // Exceptions are turned off: malformed text gives a discarded value, which fails the is_object
    // test below.
    const Json record = Json::parse(text, nullptr, false);
    if (!record.is_object() || record.size() != 4) return {};
    const auto size = record.find("archive_size");
    const auto validator = record.find("validator");
    const auto directory = record.find("directory");
    const auto ranges = record.find("ranges");
    if (size == record.end() || !size->is_number_unsigned() || validator == record.end() ||
        !validator->is_string() || directory == record.end() || ranges == record.end() ||
        !ranges->is_array())
        return {};
    Journal journal{size->get<std::uint64_t>(), validator->get<std::string>(), {}, {}};
    const auto directory_range = range_from(*directory);
    // The directory's range must run to the archive's last byte, and every other range must end at
    // or before its start.
    if (!directory_range || directory_range->end != journal.archive_size) return {};
    journal.directory = *directory_range;
    for (const auto& pair : *ranges) {
        const auto range = range_from(pair);
        if (!range || range->end > journal.directory.start) return {};
        journal.ranges.push_back(*range);
    }
    // Overlaps are looked for in a sorted copy, since the journal's own order tells where each
    // range lies in the pieces file.
    std::vector<ByteRange> sorted = journal.ranges;
    std::ranges::sort(sorted, {}, &ByteRange::start);
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i].start < sorted[i - 1].end) return {};
    }
    return journal;
}

std::vector<Segment> segments(const Journal& journal, std::uint64_t pieces_size) {
    std::vector<Segment> found;
    std::uint64_t at = 0;
    const auto add = [&](const ByteRange& range) {
        if (at >= pieces_size) return;
        const std::uint64_t held = std::min(range.size(), pieces_size - at);
        found.push_back({{range.start, range.start + held}, at});
        // Moves on by the full size even when the range is cut off, so that later ranges are
        // skipped. With directory [900, 1000), range [0, 50) and 120 bytes held, the result is [0,
        // 20) at 100 and [900, 1000) at 0.
        at += range.size();
    };
    add(journal.directory);
    for (const auto& range : journal.ranges)
        add(range);
    std::ranges::sort(found, {}, [](const Segment& segment) { return segment.bytes.start; });
    return found;
}

}  // namespace larkspur::game::patch

#pragma once

// What a patch fetches of a release archive, and the record of it that lets
// an interrupted patch go on where it stopped.
//
// The pieces file in `downloads` holds the archive's central directory and
// then every byte range of the plan, one after another in the plan's order;
// its size tells how far the fetching got. The journal beside it names the
// archive it was cut from (size and validator) and the ranges.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "game/install/content_range.hpp"

namespace larkspur::game::patch {

// The archive's byte ranges and Content-Range values, as the install's HTTP
// side reads them.
using game::ByteRange;
using game::ContentRange;
using game::parse_content_range;

// Where the entries that are `needed` (by index) lie: each from its local
// header to the next local header (or the central directory), so that its
// data descriptor comes along.
std::vector<ByteRange> entry_ranges(std::span<const std::uint64_t> local_header_offsets,
                                    const std::function<bool(std::size_t)>& needed,
                                    std::uint64_t directory_offset);

// Neighbours closer than this are fetched in one request, the bytes between
// them with them: a request costs more than that much data.
inline constexpr std::uint64_t MERGE_GAP = 64 * 1024;
// And never more requests than this: the smallest gaps are bridged first.
inline constexpr std::size_t MAX_REQUESTS = 64;

// `ranges` sorted and merged: overlapping and touching ones always, those
// less than MERGE_GAP apart, and then the closest until at most MAX_REQUESTS
// are left.
std::vector<ByteRange> coalesce(std::vector<ByteRange> ranges);

// The parts of `wanted` (sorted, disjoint) that no range of `have` covers.
std::vector<ByteRange> not_covered(std::span<const ByteRange> wanted,
                                   std::span<const ByteRange> have);

struct Journal {
    std::uint64_t archive_size = 0;
    // The archive's ETag, or its Last-Modified date where it has none: what
    // every range request names in If-Range.
    std::string validator;
    ByteRange directory;
    std::vector<ByteRange> ranges;

    // The bytes the pieces file holds once every range is in.
    std::uint64_t pieces_size() const;

    bool operator==(const Journal&) const = default;
};

std::string to_json(const Journal& journal);
// Nothing for anything but a journal that to_json could have written, of
// ranges inside the archive that do not overlap each other or the
// directory.
std::optional<Journal> parse_journal(std::string_view text);

// One stretch of the archive in the pieces file.
struct Segment {
    ByteRange bytes;       // of the archive
    std::uint64_t at = 0;  // where they begin in the pieces file

    bool operator==(const Segment&) const = default;
};

// The stretches of the archive that the first `pieces_size` bytes of the
// pieces file hold, sorted by their place in the archive; a range cut off
// by the end of the file counts with what of it is there.
std::vector<Segment> segments(const Journal& journal, std::uint64_t pieces_size);

}  // namespace larkspur::game::patch

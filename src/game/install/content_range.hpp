#pragma once

// Byte ranges of a release archive and the Content-Range values a host
// answers a range request with.

#include <cstdint>
#include <optional>
#include <string_view>

namespace larkspur::game {

// Bytes [start, end) of the archive.
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    std::uint64_t size() const { return end - start; }
    bool operator==(const ByteRange&) const = default;
};

// A Content-Range value: "bytes 0-99/2000" (a part of a known size),
// "bytes */2000" (no part: the size alone).
struct ContentRange {
    std::optional<ByteRange> part;
    std::uint64_t total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace larkspur::game

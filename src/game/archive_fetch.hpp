#pragma once

// The HTTP side of fetching a release archive, shared by the download and
// the patch: the validator that ties every request to one archive on the
// host, the Range and If-Range headers, and the judgement of a 206 answer.
// A request names one range at most (multi-range answers are refused or
// mangled by many caches), and a 206 is taken only for exactly the bytes
// asked for, of an archive of the size known: anything else would splice
// two archives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace larkspur::game {

// The validator If-Range may name: a strong ETag, else the Last-Modified
// date. A weak ETag (W/"...") never makes a range request conditional.
std::optional<std::string> validator_of(const net::ResponseHead& head);

// "bytes=<start>-<end - 1>": the bytes [start, end).
std::string range_header(std::uint64_t start, std::uint64_t end);
// "bytes=<start>-": from `start` to the end.
std::string range_from(std::uint64_t start);

// Whether a 206 holds exactly the bytes [start, end) (to the archive's end
// when `end` is not given) of an archive of `total` bytes (any size when not
// given), as its Content-Range says; a stated length must agree.
bool holds_range(const net::ResponseHead& head, std::uint64_t start,
                 std::optional<std::uint64_t> end, std::optional<std::uint64_t> total);

// Whether the answer names another archive than the one `validator` names:
// its own validator of the same kind (ETag or date) differs. A host, or a
// cache on the way, that does not honour If-Range must not mix two archives.
bool names_another_archive(const net::ResponseHead& head, std::string_view validator);

}  // namespace larkspur::game

#pragma once

// The HTTP side of fetching a release archive, shared by the download and
// the patch: the validator that ties every request to one archive on the
// host, the Range and If-Range headers, and the judgement of a 206 answer.
// A request names one range at most (multi-range answers are refused or
// mangled by many caches), and a 206 is taken only for exactly the bytes
// asked for, of an archive of the size known: anything else would splice
// two archives.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "game/messages.hpp"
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

// A transfer that failed, as a `download` error: "the download stalled", or
// the client's text.
PlayError download_failure(net::Error error);

// Where an answer that brings the whole archive goes, given by whoever asks
// for a part of it (a host that serves no ranges, or whose archive changed,
// answers a range request with all of it): the download's partial file, as
// the install chose it. Its head first, then every piece of the body, then
// the exchange's outcome as the download's.
class WholeArchive {
public:
    virtual ~WholeArchive() = default;
    // `offset`: where the request asked the archive to start (0 for none).
    virtual std::expected<void, std::string> on_head(const net::ResponseHead& head,
                                                     std::uint64_t offset) = 0;
    virtual std::expected<void, std::string> on_piece(std::span<const std::byte> piece) = 0;
    virtual std::expected<void, PlayError> finish(
        std::expected<net::ResponseHead, net::Error> exchange) = 0;
};

// A new WholeArchive for each such answer.
using WholeArchiveSinks = std::function<std::unique_ptr<WholeArchive>()>;

}  // namespace larkspur::game

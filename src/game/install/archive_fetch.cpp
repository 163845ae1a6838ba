/*
 * Picks a validator from one response, words the range of a later request, and checks the answer's
 * position, size and validator, so that a caller can refuse it before writing any byte.
 */
#include "game/install/archive_fetch.hpp"

#include <utility>

#include "game/install/content_range.hpp"

namespace larkspur::game {
namespace {

constexpr std::string_view STALLED_TEXT = "the download stalled";

}  // namespace

std::optional<std::string> validator_of(const net::ResponseHead& head) {
    if (head.etag && !head.etag->empty() && !head.etag->starts_with("W/")) return head.etag;
    if (head.last_modified && !head.last_modified->empty()) return head.last_modified;
    return std::nullopt;
}

std::string range_header(std::uint64_t start, std::uint64_t end) {
    // HTTP ranges include their last byte, so [0, 500) becomes "bytes=0-499"; `end` must exceed
    // `start`, and an `end` of 0 would wrap around.
    return "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1);
}

std::string range_from(std::uint64_t start) {
    return "bytes=" + std::to_string(start) + "-";
}

bool holds_range(const net::ResponseHead& head, std::uint64_t start,
                 std::optional<std::uint64_t> end, std::optional<std::uint64_t> total) {
    const auto range = parse_content_range(head.content_range.value_or(""));
    if (!range || !range->part || range->part->start != start) return false;
    // Without `end` the part must reach the archive's last byte: from 100 of 500, only [100, 500)
    // passes.
    if (range->part->end != end.value_or(range->total)) return false;
    if (total && range->total != *total) return false;
    return !head.content_length || *head.content_length == range->part->size();
}

bool names_another_archive(const net::ResponseHead& head, std::string_view validator) {
    // An ETag is quoted; a date never is.
    const auto& same_kind = validator.starts_with('"') ? head.etag : head.last_modified;
    // An answer without a validator of that kind is no mismatch; only holds_range can then refuse
    // it.
    return same_kind && *same_kind != validator;
}

PlayError download_failure(net::Error error) {
    if (error.kind == net::ErrorKind::stalled)
        return PlayError::download(std::string(STALLED_TEXT));
    return PlayError::download(std::move(error.message));
}

}  // namespace larkspur::game

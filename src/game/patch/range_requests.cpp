/*
 * Sends one range request and sorts its outcome into a part, the whole archive, an unsatisfiable
 * range or a failure. The head is judged before any body byte is passed on, and that decides
 * whether the body goes to the caller's consumer or to the whole-archive sink. The journal is held
 * by reference and looked at on each call, so requests begin to name its validator, and answers to
 * be checked against it, as soon as the owner fills it in.
 */
#include "game/patch/range_requests.hpp"

#include <memory>

namespace larkspur::game::patch {
namespace {

constexpr std::string_view ENDED_EARLY = "the download ended early";

}  // namespace

std::expected<RangeAnswer, PatchFailure> RangeRequests::get(const std::string& range,
                                                            std::optional<ByteRange> expected,
                                                            const Consumer& consume) {
    net::Request request{
        .url = url_,
        .answer_timeout = ANSWER_LIMIT,
        .stall_timeout = STALL_LIMIT,
        .accept_short_body = true,
    };
    request.headers.emplace_back("Range", range);
    // With If-Range, a host whose archive no longer matches the validator answers with the full
    // body instead of a part, so pieces of two archives are not mixed.
    if (journal_) request.headers.emplace_back("If-Range", journal_->validator);

    std::unique_ptr<WholeArchive> whole;
    std::optional<std::string> refused;
    RangeAnswer answer;
    std::uint64_t received = 0;
    const auto on_head = [&](const net::ResponseHead& head) -> std::expected<void, std::string> {
        answer.head = head;
        // Comes before the general error test because 416 is an error status too, yet the caller
        // receives it as an answer and not as a failure.
        if (head.status == 416) {
            answer.answer = Answer::not_satisfiable;
            return std::unexpected("range not satisfiable");
        }
        if (net::is_error_status(head.status)) {
            refused = "the host refused a range request: " + net::status_error_text(head);
            return std::unexpected(*refused);
        }
        if (head.status != 206) {
            // The host serves no ranges, or the archive is not the one
            // this patch began with: what it sends is the whole archive.
            on_whole_archive_();
            answer.answer = Answer::whole_archive;
            whole = whole_archive_();
            return whole->on_head(head, 0);
        }
        if (auto judged = judge_part(head, expected); !judged) {
            refused = std::move(judged.error());
            return std::unexpected(*refused);
        }
        return {};
    };
    const auto on_body = [&](std::span<const std::byte> piece) {
        if (whole) return whole->on_piece(piece);
        received += piece.size();
        // Counts only the bytes of partial answers; those of a whole archive go to the sink
        // uncounted.
        report_.fetched_bytes += piece.size();
        return consume(piece);
    };
    ++report_.requests;
    auto exchange = client_.get(request, on_head, on_body);

    if (whole) {
        if (auto done = whole->finish(std::move(exchange)); !done) return fail(done.error());
        return answer;
    }
    // Looked at before the exchange's own error: a head refused above ends the exchange as well,
    // and would otherwise be reported as a download failure with no fallback to the whole archive.
    if (refused) return fall_back(std::move(*refused));
    if (answer.answer == Answer::not_satisfiable) return answer;
    if (!exchange) return fail(download_failure(std::move(exchange.error())));
    // Parsing cannot fail here, since judge_part accepted the same header before the body began.
    const auto part = patch::parse_content_range(answer.head.content_range.value_or(""));
    // The request accepts short bodies, so the length is checked here. By then the bytes that did
    // arrive have gone to `consume`, and the failure does not fall back.
    if (received != part->part->size()) return fail(PlayError::download(std::string(ENDED_EARLY)));
    return answer;
}

std::expected<void, std::string> RangeRequests::judge_part(
    const net::ResponseHead& head, std::optional<ByteRange> expected) const {
    const auto range = patch::parse_content_range(head.content_range.value_or(""));
    if (!range || !range->part) {
        return std::unexpected("the host answered a range request with Content-Range \"" +
                               head.content_range.value_or("") + "\"");
    }
    // Without an expected range, the start is left to the host and only the end is fixed: of 1000
    // bytes, [700, 1000) passes and [700, 900) does not.
    const bool as_asked = expected ? *range->part == *expected : range->part->end == range->total;
    if (!as_asked) {
        return std::unexpected("the host sent bytes " + std::to_string(range->part->start) + "-" +
                               std::to_string(range->part->end) +
                               " of the archive for another range");
    }
    // Before there is a journal, there is no size or validator to compare with.
    if (!journal_) return {};
    if (range->total != journal_->archive_size ||
        names_another_archive(head, journal_->validator)) {
        return std::unexpected("the archive changed on the host during the patch");
    }
    return {};
}

}  // namespace larkspur::game::patch

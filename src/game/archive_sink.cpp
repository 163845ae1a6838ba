#include "game/archive_sink.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "game/disk_space.hpp"
#include "platform/rename.hpp"

namespace larkspur::game {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view INVALID_PARTIAL =
    "the partial download was invalid and has been discarded";
constexpr std::string_view STALLED = "the download stalled";
constexpr std::string_view ENDED_EARLY = "the download ended early";

std::unexpected<PlayError> download_error(std::string message) {
    return std::unexpected(PlayError::download(std::move(message)));
}

}  // namespace

PlayError download_failure(net::Error error) {
    if (error.kind == net::ErrorKind::stalled) return PlayError::download(std::string(STALLED));
    return PlayError::download(std::move(error.message));
}

std::expected<void, std::string> ArchiveSink::on_head(const net::ResponseHead& head,
                                                      std::uint64_t offset) {
    if (head.status == 416) {
        partial_was_invalid_ = true;
        return std::unexpected(std::string(INVALID_PARTIAL));
    }
    if (net::is_error_status(head.status)) {
        return std::unexpected(net::status_error_text(head));
    }
    // Only a 206 continues the partial file; any other answer is the whole
    // archive, which must never be appended to what is there.
    const bool resumed = head.status == 206;
    const std::uint64_t start = resumed ? offset : 0;
    if (head.content_length) {
        expected_total_ = *head.content_length + start;
        // The bytes still to come must fit before the first is written; a
        // whole archive frees what the partial file held.
        if (auto fits = check_space(files_.partial.parent_path(), {.bytes = *head.content_length},
                                    resumed ? 0 : offset);
            !fits)
            return std::unexpected(std::move(fits.error().text));
    }

    auto file =
        platform::OutputFile::open(files_.partial, resumed ? platform::OutputFile::Mode::append
                                                           : platform::OutputFile::Mode::truncate);
    if (!file) return std::unexpected(std::move(file.error()));
    file_.emplace(std::move(*file));
    meter_.emplace(start, expected_total_, MonotonicClock::now());
    written_back_ = start;
    if (growing_ != nullptr) {
        if (expected_total_) growing_->expect(*expected_total_);
        growing_->grew(start);
    }
    return {};
}

std::expected<void, std::string> ArchiveSink::on_piece(std::span<const std::byte> piece) {
    if (auto written = file_->write(piece); !written) {
        // No room left for the piece: the disk is full.
        disk_filled_ = free_space(files_.partial.parent_path()).value_or(0) < piece.size();
        return written;
    }
    const auto message = meter_->add(piece.size(), MonotonicClock::now());
    // The install flushes the file system before its swap: the archive's
    // bytes are on their way to the disk meanwhile, beside the extraction.
    if (meter_->count() - written_back_ >= WRITE_BACK_STEP) {
        file_->start_write_back();
        written_back_ = meter_->count();
    }
    if (growing_ != nullptr) growing_->grew(meter_->count());
    if (message) send(progress_, *message);
    return {};
}

std::expected<void, PlayError> ArchiveSink::finish(
    std::expected<net::ResponseHead, net::Error> exchange) {
    std::error_code error;
    if (partial_was_invalid_) {
        fs::remove(files_.partial, error);
        return download_error(std::string(INVALID_PARTIAL));
    }
    // A partial file that filled the disk is not kept: the player's
    // disk matters more than the bytes, which the next Play fetches again.
    if (disk_filled_) {
        file_.reset();
        fs::remove(files_.partial, error);
    }
    if (!exchange) return std::unexpected(download_failure(std::move(exchange.error())));
    if (!file_) return download_error("the server sent no answer to the download request");
    if (auto closed = file_->close(); !closed) return download_error(std::move(closed.error()));
    if (expected_total_ && meter_->count() != *expected_total_) {
        return download_error(std::string(ENDED_EARLY));
    }
    if (auto renamed = platform::rename_replacing(files_.partial, files_.archive); !renamed) {
        return download_error(std::move(renamed.error()));
    }
    return {};
}

}  // namespace larkspur::game

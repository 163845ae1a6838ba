#include "game/install/archive_sink.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "game/disk_space.hpp"
#include "game/install/archive_fetch.hpp"
#include "platform/durable.hpp"

namespace larkspur::game {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view INVALID_PARTIAL =
    "the partial download was invalid and has been discarded";
constexpr std::string_view ENDED_EARLY = "the download ended early";

// A record of a few dozen bytes; anything much larger is not one.
constexpr std::uint64_t PARTIAL_RECORD_LIMIT = 64 * 1024;

std::unexpected<PlayError> download_error(std::string message) {
    return std::unexpected(PlayError::download(std::move(message)));
}

}  // namespace

std::string partial_record_text(const PartialRecord& record) {
    nlohmann::json json = nlohmann::json::object();
    json["size"] = record.size;
    json["validator"] = record.validator;
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<PartialRecord> parse_partial_record(std::string_view text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object() || json.size() != 2) return std::nullopt;
    const auto size = json.find("size");
    const auto validator = json.find("validator");
    if (size == json.end() || !size->is_number_unsigned() || validator == json.end() ||
        !validator->is_string() || validator->get_ref<const std::string&>().empty())
        return std::nullopt;
    return PartialRecord{size->get<std::uint64_t>(), validator->get<std::string>()};
}

std::optional<PartialRecord> read_partial_record(const ReleaseFiles& files) {
    const auto text = platform::read_whole_file(files.partial_record, PARTIAL_RECORD_LIMIT);
    if (!text) return std::nullopt;
    return parse_partial_record(*text);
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
    // Only a 206 continues the partial file, and only one that holds the
    // rest of the archive whose start it holds; any other answer is the
    // whole archive, which must never be appended to what is there.
    const bool resumed = head.status == 206;
    if (resumed && offset > 0 &&
        (!holds_range(head, offset, std::nullopt,
                      record_ ? std::optional(record_->size) : std::nullopt) ||
         (record_ && names_another_archive(head, record_->validator)))) {
        starts_over_ = true;
        return std::unexpected("the host answered the resumed download with another part");
    }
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
    flushing_.emplace(*file_, FLUSH_INTERVAL);
    if (!resumed) {
        // What the partial file now begins is this answer's archive: its
        // record goes after the file was emptied, so that no record ever
        // names an archive whose bytes the file does not hold.
        std::error_code ignored;
        std::filesystem::remove(files_.partial_record, ignored);
        const auto validator = validator_of(head);
        if (head.content_length && validator) {
            const fs::path temporary = files_.partial_record.string() + ".tmp";
            static_cast<void>(platform::replace_file_durably(
                files_.partial_record, temporary,
                partial_record_text({*head.content_length, *validator})));
        }
    }
    meter_.emplace(start, expected_total_, MonotonicClock::now());
    written_back_ = start;
    if (growing_ != nullptr) {
        if (expected_total_) growing_->expect(*expected_total_);
        growing_->grew(start);
    }
    return {};
}

std::expected<void, std::string> ArchiveSink::on_piece(std::span<const std::byte> piece) {
    if (auto failed = flushing_->failure()) return std::unexpected(std::move(*failed));
    if (auto written = file_->write(piece); !written) {
        // No room left for the piece: the disk is full.
        disk_filled_ = free_space(files_.partial.parent_path()).value_or(0) < piece.size();
        return written;
    }
    const auto message = meter_->add(piece.size(), MonotonicClock::now());
    // The install flushes the file system before its swap: the archive's
    // bytes are on their way to the disk meanwhile, beside the extraction.
    if (meter_->count() - written_back_ >= WRITE_BACK_STEP) {
        if (auto started = file_->start_write_back(); !started) return started;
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
        fs::remove(files_.partial_record, error);
        return download_error(std::string(INVALID_PARTIAL));
    }
    // A partial file that filled the disk is not kept: the player's
    // disk matters more than the bytes, which the next Play fetches again.
    flushing_.reset();
    if (disk_filled_) {
        file_.reset();
        fs::remove(files_.partial, error);
        fs::remove(files_.partial_record, error);
    }
    if (!exchange) return std::unexpected(download_failure(std::move(exchange.error())));
    if (!file_) return download_error("the server sent no answer to the download request");
    if (expected_total_ && meter_->count() != *expected_total_) {
        if (auto closed = file_->close(); !closed) return download_error(std::move(closed.error()));
        return download_error(std::string(ENDED_EARLY));
    }
    // The archive is trusted whole from its name on: its bytes reach the
    // disk before the name does.
    if (auto flushed = file_->flush(); !flushed) return download_error(std::move(flushed.error()));
    if (auto closed = file_->close(); !closed) return download_error(std::move(closed.error()));
    return complete_download(files_);
}

std::expected<void, PlayError> complete_download(const ReleaseFiles& files) {
    if (auto renamed = platform::rename_durably(files.partial, files.archive); !renamed)
        return download_error(std::move(renamed.error()));
    std::error_code ignored;
    fs::remove(files.partial_record, ignored);
    return {};
}

}  // namespace larkspur::game

#pragma once

// The partial file that a whole release archive is written into as an
// answer brings it: resumed on 206, started over on any other answer,
// `download` progress as it grows, and the archive once it is complete.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "game/channel.hpp"
#include "game/extract/growing_file.hpp"
#include "game/install/archive_fetch.hpp"
#include "game/install/download_meter.hpp"
#include "game/install/periodic_flush.hpp"
#include "game/install/release_files.hpp"
#include "game/messages.hpp"
#include "net/http_client.hpp"
#include "platform/file.hpp"

namespace larkspur::game {

// What the partial file is a part of, kept beside it
// ("{archive}.part.json"): the archive's size and its validator on the host
// when the download began, so that a resumed request names that archive
// (If-Range) and takes only its bytes.
struct PartialRecord {
    std::uint64_t size = 0;
    std::string validator;

    bool operator==(const PartialRecord&) const = default;
};

std::optional<PartialRecord> read_partial_record(const ReleaseFiles& files);
std::string partial_record_text(const PartialRecord& record);
std::optional<PartialRecord> parse_partial_record(std::string_view text);

// The partial file, complete, renamed to the archive and the rename forced
// to stable storage; its record goes.
std::expected<void, PlayError> complete_download(const ReleaseFiles& files);

class ArchiveSink : public WholeArchive {
public:
    // `growing`, when given, is told how far the partial file is written;
    // `record`, what is known of the archive the partial file is a part of.
    ArchiveSink(const ReleaseFiles& files, Channel& progress,
                extraction::GrowingFile* growing = nullptr,
                std::optional<PartialRecord> record = std::nullopt)
        : files_(files), progress_(progress), growing_(growing), record_(std::move(record)) {}

    // The answer's head, for a request that resumed from `offset` (0 for
    // none): refuses error statuses, a 206 that is not the rest of the
    // archive the partial file holds the start of (see starts_over()), and
    // a body the disk cannot hold; then opens the partial file.
    std::expected<void, std::string> on_head(const net::ResponseHead& head,
                                             std::uint64_t offset) override;

    // Whether the answer was a part of something else than the rest of the
    // archive asked for: nothing was written, and the download is to start
    // over from its first byte.
    bool starts_over() const { return starts_over_; }

    std::expected<void, std::string> on_piece(std::span<const std::byte> piece) override;

    // The exchange's outcome as the download's: the partial file closed,
    // checked against the announced length and renamed to the archive; or
    // the failure, with the partial file kept (but a 416's, and one that
    // filled the disk).
    std::expected<void, PlayError> finish(
        std::expected<net::ResponseHead, net::Error> exchange) override;

private:
    const ReleaseFiles& files_;
    Channel& progress_;
    extraction::GrowingFile* growing_;
    // Written bytes are handed to the disk's write-back in steps of this size.
    static constexpr std::uint64_t WRITE_BACK_STEP = 16 * 1024 * 1024;
    std::uint64_t written_back_ = 0;  // the byte count at the last such step
    std::optional<PartialRecord> record_;
    bool partial_was_invalid_ = false;
    bool starts_over_ = false;
    bool disk_filled_ = false;
    std::optional<std::uint64_t> expected_total_;
    std::optional<platform::OutputFile> file_;
    // What came before a power cut is on the disk, but the last second.
    static constexpr std::chrono::seconds FLUSH_INTERVAL{1};
    std::optional<PeriodicFlush> flushing_;  // ends before the file closes
    std::optional<DownloadMeter> meter_;
};

}  // namespace larkspur::game

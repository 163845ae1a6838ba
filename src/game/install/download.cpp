#include "game/install/download.hpp"

#include <system_error>
#include <utility>

#include "game/extract/growing_file.hpp"
#include "game/install/archive_fetch.hpp"
#include "game/install/archive_sink.hpp"
#include "platform/file.hpp"

namespace larkspur::game {

namespace fs = std::filesystem;

std::expected<void, PlayError> download_archive(const net::Client& client,
                                                const ReleaseFiles& files, Channel& progress,
                                                extraction::GrowingFile* growing) {
    std::error_code error;
    const auto size = fs::file_size(files.partial, error);
    std::uint64_t offset = error ? 0 : size;
    auto record = read_partial_record(files);
    // A download whose last byte was in when the launcher stopped (or the
    // power went) before the rename is complete.
    if (record && offset > 0 && offset == record->size) {
        if (growing != nullptr) growing->end();
        auto partial =
            platform::OutputFile::open(files.partial, platform::OutputFile::Mode::append);
        if (!partial) return std::unexpected(PlayError::download(std::move(partial.error())));
        if (auto flushed = partial->flush(); !flushed)
            return std::unexpected(PlayError::download(std::move(flushed.error())));
        return complete_download(files);
    }

    // At most twice: a host that answers the resumed request with another
    // part than the rest of the archive is asked for all of it.
    for (;;) {
        net::Request request{
            .url = files.url,
            .answer_timeout = ANSWER_LIMIT,
            .stall_timeout = STALL_LIMIT,
            // A body shorter than announced is judged by the byte count.
            .accept_short_body = true,
        };
        if (offset > 0) {
            request.headers.emplace_back("Range", range_from(offset));
            // The rest of the same archive, or all of the one there now.
            if (record) request.headers.emplace_back("If-Range", record->validator);
        }

        ArchiveSink sink(files, progress, growing, record);
        auto exchange = client.get(
            request, [&](const net::ResponseHead& head) { return sink.on_head(head, offset); },
            [&](std::span<const std::byte> piece) { return sink.on_piece(piece); });
        if (sink.starts_over() && offset > 0) {
            fs::remove(files.partial, error);
            offset = 0;
            record.reset();
            continue;
        }
        if (growing != nullptr) growing->end();
        return sink.finish(std::move(exchange));
    }
}

}  // namespace larkspur::game

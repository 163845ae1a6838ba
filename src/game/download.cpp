#include "game/download.hpp"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "game/archive_sink.hpp"
#include "game/disk_space.hpp"
#include "game/extract.hpp"
#include "game/extract/growing_file.hpp"
#include "game/extract/stream.hpp"
#include "game/patch.hpp"
#include "game/text.hpp"
#include "platform/file.hpp"
#include "platform/rename.hpp"
#include "platform/standard_error.hpp"

namespace larkspur::game {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view STILL_RUNNING_HINT = " (is the game still running?)";

std::unexpected<PlayError> download_error(std::string message) {
    return std::unexpected(PlayError::download(std::move(message)));
}

std::unexpected<PlayError> install_error(std::string message) {
    return std::unexpected(PlayError::install(std::move(message)));
}

// Deletes every entry of `downloads` that is not a file of this version.
// Unreadable entries and failed deletions are skipped: sweeping is tidying,
// never a reason to fail. Sub-folders are left alone.
void sweep_other_versions(fs::directory_iterator entries, std::string_view prefix) {
    std::error_code error;
    for (auto entry = std::move(entries); entry != fs::directory_iterator();
         entry.increment(error)) {
        if (error) break;
        const auto bytes = entry->path().filename().u8string();
        const std::string name = text::encode_utf8(text::decode_utf8_lossy(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
        if (name.starts_with(prefix)) continue;
        std::error_code ignored;
        if (entry->symlink_status(ignored).type() == fs::file_type::directory) continue;
        fs::remove(entry->path(), ignored);
    }
}

// `transfer` (given the GrowingFile to tell), with the entries of a whole
// archive unpacked into `game.new` as they arrive on a thread of their own
// (none when no thread can be had: all of it is unpacked afterwards). What
// the stream unpacked goes when the transfer fails; the partial file stays
// for the next Play.
template <typename Transfer>
auto transfer_extracting(const ReleaseFiles& files, const GameFolders& folders,
                         std::stop_token stop, Transfer transfer) {
    extraction::GrowingFile growing;
    extraction::Streamed streamed;
    std::optional<std::jthread> follower;
    try {
        follower.emplace([&] {
            streamed = extraction::extract_stream(files.partial, growing, folders.game_new, stop);
        });
    } catch (const std::system_error&) {
    }
    auto result = transfer(growing);
    growing.end();
    follower.reset();  // joined
    if (!result && streamed.started)
        static_cast<void>(platform::remove_tree(folders.game_new, stop));
    return std::pair{std::move(result), std::move(streamed)};
}

// The archive unpacked into `game.new` and forced to stable storage before
// the swap: after a power cut, `game` never holds files that were named but
// not yet written.
platform::Task<std::expected<void, PlayError>> extract_archive(
    platform::Runtime& runtime, const ReleaseFiles& files, const GameFolders& folders,
    Channel& progress, std::optional<extraction::Streamed> streamed) {
    const std::stop_token stop = runtime.stop_token();
    auto extraction = [archive = files.archive, target = folders.game_new, &progress, stop,
                       streamed = std::move(streamed)]() -> std::expected<void, ExtractFailure> {
        auto extracted = streamed ? extract_release(archive, target, progress, stop, *streamed)
                                  : extract_release(archive, target, progress, stop);
        if (!extracted) return extracted;
        if (stop.stop_requested())
            return std::unexpected(std::string(platform::SHUTTING_DOWN_TEXT));
        return platform::flush_file_system(target);
    };
    auto extracted = co_await platform::run_blocking(runtime, std::move(extraction));
    if (!extracted) co_return install_error(std::move(extracted.error()));
    // Cut short by the launcher's close, the archive is still whole: the next
    // Play installs it without downloading it again.
    if (!*extracted && stop.stop_requested())
        co_return install_error(std::string(platform::SHUTTING_DOWN_TEXT));
    if (!*extracted) {
        // Too little room is no fault of the archive: it stays, so that
        // freeing space and pressing Play again needs no new download.
        std::error_code ignored;
        if (extracted->error().kind != ExtractFailure::Kind::lack_of_space)
            fs::remove(files.archive, ignored);
        static_cast<void>(platform::remove_tree(folders.game_new, stop));
        co_return install_error(std::move(extracted->error().text));
    }
    co_return std::expected<void, PlayError>{};
}

}  // namespace

ReleaseFiles ReleaseFiles::of(const GameFolders& folders, const ReleaseHost& host,
                              std::string_view version) {
    const std::string archive_name = download_prefix(version) + std::string(ASSET_NAME);
    return {
        .archive = folders.downloads / archive_name,
        .partial = folders.downloads / (archive_name + ".part"),
        .url = host.release_base_url + "/" + std::string(version) + "/" + std::string(ASSET_NAME),
    };
}

std::string download_prefix(std::string_view version) {
    return std::string(version) + "-";
}

std::expected<void, PlayError> download_archive(const net::Client& client,
                                                const ReleaseFiles& files, Channel& progress,
                                                extraction::GrowingFile* growing) {
    std::error_code error;
    const auto size = fs::file_size(files.partial, error);
    const std::uint64_t offset = error ? 0 : size;

    net::Request request{
        .url = files.url,
        .answer_timeout = ANSWER_LIMIT,
        .stall_timeout = STALL_LIMIT,
        // A body shorter than announced is judged by the byte count.
        .accept_short_body = true,
    };
    if (offset > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");

    ArchiveSink sink(files, progress, growing);
    auto exchange = client.get(
        request, [&](const net::ResponseHead& head) { return sink.on_head(head, offset); },
        [&](std::span<const std::byte> piece) { return sink.on_piece(piece); });
    if (growing != nullptr) growing->end();
    return sink.finish(std::move(exchange));
}

DownloadMeter::DownloadMeter(std::uint64_t start_count, std::optional<std::uint64_t> expected_total,
                             MonotonicClock::time_point now)
    : count_(start_count),
      expected_total_(expected_total),
      last_tick_(now),
      last_count_(start_count) {}

std::optional<DownloadProgress> DownloadMeter::add(std::uint64_t bytes,
                                                   MonotonicClock::time_point now) {
    count_ += bytes;
    const auto elapsed = now - last_tick_;
    if (elapsed < PROGRESS_INTERVAL) return std::nullopt;

    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = static_cast<double>(count_ - last_count_) / seconds;
    speed_ = speed_ == 0.0 ? rate : SPEED_SMOOTHING * speed_ + (1.0 - SPEED_SMOOTHING) * rate;
    last_tick_ = now;
    last_count_ = count_;

    DownloadProgress message{.percent = 0.0, .speed = speed_, .remaining = std::nullopt};
    if (expected_total_) {
        message.percent =
            static_cast<double>(count_) * 100.0 / static_cast<double>(*expected_total_);
        if (speed_ > 0.0) {
            const std::uint64_t left = *expected_total_ > count_ ? *expected_total_ - count_ : 0;
            message.remaining = static_cast<double>(left) / speed_;
        }
    }
    return message;
}

platform::Task<std::expected<void, PlayError>> install_release(
    platform::Runtime& runtime, const net::Client& client, const ReleaseHost& host,
    std::string version, const GameFolders& folders, Channel& progress) {
    std::error_code error;
    fs::create_directories(folders.downloads, error);
    if (error) co_return install_error(error.message());
    fs::directory_iterator entries(folders.downloads, error);
    if (error) co_return install_error(error.message());
    sweep_other_versions(std::move(entries), download_prefix(version));

    const ReleaseFiles files = ReleaseFiles::of(folders, host, version);
    const std::stop_token stop = runtime.stop_token();

    // An archive is only ever made by the rename that ends a complete
    // download, so one that is there can be installed as it is.
    const auto have_archive = [&files] {
        std::error_code ignored;
        return fs::symlink_status(files.archive, ignored).type() == fs::file_type::regular;
    };
    bool built = false;
    std::optional<extraction::Streamed> streamed;
    if (!have_archive() && may_patch(folders, files)) {
        // A host that sends the whole archive instead is a download like any
        // other: its entries are unpacked as they arrive.
        auto patching = [&client, &files, &folders, &progress, stop] {
            return transfer_extracting(files, folders, stop, [&](extraction::GrowingFile& growing) {
                return patch_release(client, files, folders, progress, stop, nullptr, &growing);
            });
        };
        auto answer = co_await platform::run_blocking(runtime, std::move(patching));
        if (!answer) co_return download_error(std::move(answer.error()));
        auto& patched = answer->first;
        if (patched) {
            built = *patched == Patched::built;
            if (!built) streamed = std::move(answer->second);
        } else if (!patched.error().fall_back) {
            co_return std::unexpected(std::move(patched.error().error));
        } else {
            platform::write_standard_error(
                "patching the installed release: " + patched.error().error.message +
                "; downloading the whole archive\n");
            remove_patch_files(PatchFiles::of(files));
        }
    }
    if (!built && !have_archive()) {
        auto transfer = [&files, &folders, &progress, &client, stop] {
            return transfer_extracting(files, folders, stop, [&](extraction::GrowingFile& growing) {
                return download_archive(client, files, progress, &growing);
            });
        };
        auto downloaded = co_await platform::run_blocking(runtime, std::move(transfer));
        if (!downloaded) co_return download_error(std::move(downloaded.error()));
        if (!downloaded->first) co_return std::unexpected(std::move(downloaded->first.error()));
        streamed = std::move(downloaded->second);
    }
    if (!built) {
        if (auto extracted =
                co_await extract_archive(runtime, files, folders, progress, std::move(streamed));
            !extracted)
            co_return std::unexpected(std::move(extracted.error()));
    }

    auto install_step = [game = folders.game, game_new = folders.game_new,
                         game_old = folders.game_old, record = folders.record, version,
                         stop]() mutable {
        return commit_release(std::move(game), std::move(game_new), std::move(game_old),
                              std::move(record), std::move(version), stop);
    };
    auto committed = co_await platform::run_blocking(runtime, std::move(install_step));
    if (!committed) co_return install_error(std::move(committed.error()));
    if (!*committed) {
        co_return install_error(std::move(committed->error()) + std::string(STILL_RUNNING_HINT));
    }

    fs::remove(files.archive, error);
    remove_patch_files(PatchFiles::of(files));
    co_return std::expected<void, PlayError>{};
}

}  // namespace larkspur::game

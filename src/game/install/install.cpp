#include "game/install/install.hpp"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "game/extract.hpp"
#include "game/extract/growing_file.hpp"
#include "game/extract/stream.hpp"
#include "game/install/archive_fetch.hpp"
#include "game/install/archive_sink.hpp"
#include "game/install/download.hpp"
#include "game/patch/patch.hpp"
#include "game/release/inventory.hpp"
#include "game/release/signed_manifest.hpp"
#include "game/staging.hpp"
#include "game/text.hpp"
#include "platform/durable.hpp"
#include "platform/standard_error.hpp"

namespace larkspur::game {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view STILL_RUNNING_HINT = " (is the game still running?)";

std::unexpected<PlayError> install_error(std::string message) {
    return std::unexpected(PlayError::install(std::move(message)));
}

// A blocking task that failed (the runtime's text), as the step it ran
// fails. A failed unpacking task says nothing against the archive.
PlayError download_failed(std::string text) {
    return PlayError::download(std::move(text));
}
PlayError install_failed(std::string text) {
    return PlayError::install(std::move(text));
}
UnpackFailure unpacking_failed(std::string text) {
    return {UnpackFailure::Fault::system, std::move(text)};
}
PatchFailure patch_failed(std::string text) {
    return {false, download_failed(std::move(text))};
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

// Where an answer with the whole archive goes when a range was asked for:
// the download's partial file, told to `growing`, which the stream follows.
WholeArchiveSinks whole_archive_into(const ReleaseFiles& files, Channel& progress,
                                     extraction::GrowingFile& growing) {
    return [&files, &progress, &growing]() -> std::unique_ptr<WholeArchive> {
        return std::make_unique<ArchiveSink>(files, progress, &growing);
    };
}

// `transfer` (given the GrowingFile to tell), with the entries of a whole
// archive unpacked into `game.new` as they arrive on a thread of their own
// (none when no thread can be had: all of it is unpacked afterwards), which
// leaves in `streamed` what it did. What the stream unpacked goes when the
// transfer fails; the partial file stays for the next Play.
template <typename Transfer>
auto transfer_extracting(const ReleaseFiles& files, const GameFolders& folders,
                         std::stop_token stop, const ReleaseManifest* manifest,
                         extraction::Streamed& streamed, Transfer transfer) {
    extraction::GrowingFile growing;
    std::optional<std::jthread> follower;
    try {
        follower.emplace([&] {
            streamed = extraction::extract_stream(files.partial, growing, folders.game_new, stop,
                                                  manifest);
        });
    } catch (const std::system_error&) {
    }
    // However the transfer ends (a throw included), the follower hears that
    // nothing more comes before it is joined.
    struct Ending {
        extraction::GrowingFile& growing;
        ~Ending() { growing.end(); }
    };
    std::optional<Ending> ending(std::in_place, growing);
    auto result = transfer(growing);
    ending.reset();
    follower.reset();  // joined
    if (!result && streamed.started) Staging(folders.game_new, stop).discard();
    return result;
}

// The archive unpacked into `game.new`, after what the stream unpacked of
// it as it arrived when `streamed` is given. An archive at fault is deleted
// (the next Play downloads it again); one that met a failure of the system
// (no room, an I/O error, a file held open) or the launcher's close stays,
// so that the next Play installs it without downloading it again.
platform::Task<std::expected<void, PlayError>> extract_archive(
    platform::Runtime& runtime, const ReleaseFiles& files, const GameFolders& folders,
    Channel& progress, const ReleaseManifest* manifest,
    std::optional<extraction::Streamed> streamed) {
    const std::stop_token stop = runtime.stop_token();
    auto extraction = [archive = files.archive, target = folders.game_new, &progress, stop,
                       manifest, streamed = std::move(streamed)] {
        return streamed ? extract_release(archive, target, progress, stop, *streamed, manifest)
                        : extract_release(archive, target, progress, stop, manifest);
    };
    auto extracted =
        co_await platform::run_blocking(runtime, std::move(extraction), unpacking_failed);
    if (!extracted && stop.stop_requested())
        co_return install_error(std::string(platform::SHUTTING_DOWN_TEXT));
    if (!extracted) {
        std::error_code ignored;
        if (extracted.error().fault == UnpackFailure::Fault::source)
            fs::remove(files.archive, ignored);
        Staging(folders.game_new, stop).discard();
        co_return install_error(std::move(extracted.error().text));
    }
    co_return std::expected<void, PlayError>{};
}

// The release in `game.new`, from the first source that serves: the archive
// an earlier Play kept, a patch over the installed release, or the whole
// archive downloaded (resumed where a partial file is), its entries unpacked
// as they arrive.
platform::Task<std::expected<void, PlayError>> stage_release(
    platform::Runtime& runtime, const net::Client& client, const ReleaseFiles& files,
    const GameFolders& folders, Channel& progress, const ReleaseManifest* manifest) {
    const std::stop_token stop = runtime.stop_token();
    // An archive is only ever made by the rename that ends a complete
    // download, so one that is there can be installed as it is.
    const auto have_archive = [&files] {
        std::error_code ignored;
        return fs::symlink_status(files.archive, ignored).type() == fs::file_type::regular;
    };
    if (have_archive())
        co_return co_await extract_archive(runtime, files, folders, progress, manifest, {});

    if (may_patch(folders, files)) {
        // A host that sends the whole archive instead is a download like any
        // other: its entries are unpacked as they arrive.
        extraction::Streamed streamed;
        auto patching = [&client, &files, &folders, &progress, &streamed, manifest, stop] {
            return transfer_extracting(
                files, folders, stop, manifest, streamed, [&](extraction::GrowingFile& growing) {
                    return patch_release(client, files, folders, progress, stop,
                                         whole_archive_into(files, progress, growing), nullptr,
                                         manifest);
                });
        };
        auto patched = co_await platform::run_blocking(runtime, std::move(patching), patch_failed);
        if (patched && *patched == Patched::built) co_return std::expected<void, PlayError>{};
        if (patched)
            co_return co_await extract_archive(runtime, files, folders, progress, manifest,
                                               std::move(streamed));
        if (!patched.error().fall_back) co_return std::unexpected(std::move(patched.error().error));
        platform::write_standard_error(
            "patching the installed release: " + patched.error().error.message +
            "; downloading the whole archive\n");
        remove_patch_files(PatchFiles::of(files));
    }

    extraction::Streamed streamed;
    auto transfer = [&files, &folders, &progress, &client, &streamed, manifest, stop] {
        return transfer_extracting(files, folders, stop, manifest, streamed,
                                   [&](extraction::GrowingFile& growing) {
                                       return download_archive(client, files, progress, &growing);
                                   });
    };
    auto downloaded =
        co_await platform::run_blocking(runtime, std::move(transfer), download_failed);
    if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
    co_return co_await extract_archive(runtime, files, folders, progress, manifest,
                                       std::move(streamed));
}

// With a release key, the release's signed manifest: verified, of this
// version, and signed no earlier than the installed release's (a host that
// names an older release again cannot roll players back to it; a release
// signed anew can). Without a key, nothing.
platform::Task<std::expected<std::optional<SignedManifest>, PlayError>> signed_manifest_of(
    platform::Runtime& runtime, const net::Client& client, const ReleaseHost& host,
    const std::string& version, const GameFolders& folders) {
    if (host.release_key.empty()) co_return std::optional<SignedManifest>();
    auto key = minisign::parse_public_key(host.release_key, minisign::RELEASE);
    if (!key) co_return std::unexpected(PlayError::download(std::move(key.error())));
    auto fetch = [&client, &host, &version, key = *key] {
        return fetch_release_manifest(client, host, version, key);
    };
    auto fetched = co_await platform::run_blocking(runtime, std::move(fetch));
    if (!fetched) co_return std::unexpected(PlayError::download(std::move(fetched.error())));
    if (const auto installed = read_inventory(folders);
        installed && fetched->manifest.serial < installed->serial) {
        co_return std::unexpected(PlayError::download(
            "release " + version + " refused: it was signed (serial " +
            std::to_string(fetched->manifest.serial) + ") before the installed release " +
            installed->version + " (serial " + std::to_string(installed->serial) + ")"));
    }
    co_return std::optional<SignedManifest>(std::move(*fetched));
}

// `downloads` made and swept of other versions' files, and the file
// system's flush taken before anything is written there.
std::expected<platform::FileSystemFlush, PlayError> prepare_downloads(const GameFolders& folders,
                                                                      std::string_view version) {
    std::error_code error;
    fs::create_directories(folders.downloads, error);
    if (error) return install_error(error.message());
    fs::directory_iterator entries(folders.downloads, error);
    if (error) return install_error(error.message());
    sweep_other_versions(std::move(entries), download_prefix(version));
    // Taken before anything of this install is written, so that its flush
    // hears of every write that failed to reach the disk since.
    auto file_system = platform::FileSystemFlush::open(folders.downloads);
    if (!file_system) return install_error(std::move(file_system.error()));
    return std::move(*file_system);
}

}  // namespace

platform::Task<std::expected<void, PlayError>> repair_release(
    platform::Runtime& runtime, const net::Client& client, const ReleaseHost& host,
    std::string version, const GameFolders& folders, Channel& progress) {
    const auto inventory = read_inventory(folders);
    if (!inventory) co_return std::expected<void, PlayError>{};
    const auto damaged = damaged_files(folders.game, *inventory);
    if (damaged.empty()) co_return std::expected<void, PlayError>{};

    auto file_system = prepare_downloads(folders, version);
    if (!file_system) co_return std::unexpected(std::move(file_system.error()));
    const ReleaseFiles files = ReleaseFiles::of(folders, host, version);
    const std::stop_token stop = runtime.stop_token();
    extraction::Streamed streamed;
    auto fetching = [&] {
        return transfer_extracting(
            files, folders, stop, &*inventory, streamed, [&](extraction::GrowingFile& growing) {
                return fetch_damaged_files(client, files, folders, progress, stop,
                                           whole_archive_into(files, progress, growing), *inventory,
                                           damaged);
            });
    };
    auto fetched = co_await platform::run_blocking(runtime, std::move(fetching), patch_failed);
    if (fetched && *fetched == Patched::built) {
        auto put_back = [&]() -> std::expected<void, PlayError> {
            const Staging staging(folders.game_new, stop);
            auto flushed = staging.flush(*file_system);
            if (flushed) flushed = staging.put_back_into(folders.game);
            if (!flushed) {
                staging.discard();
                return install_error(std::move(flushed.error()));
            }
            remove_patch_files(PatchFiles::of(files));
            return {};
        };
        co_return co_await platform::run_blocking(runtime, std::move(put_back), install_failed);
    }
    if (!fetched && !fetched.error().fall_back)
        co_return std::unexpected(std::move(fetched.error().error));
    // The host sent the whole archive (it is the download now), or the
    // damage is best mended by it: the release is installed again.
    if (!fetched) {
        platform::write_standard_error(
            "repairing the installed release: " + fetched.error().error.message +
            "; installing the whole archive\n");
        remove_patch_files(PatchFiles::of(files));
    }
    co_return co_await install_release(runtime, client, host, std::move(version), folders,
                                       progress);
}

platform::Task<std::expected<void, PlayError>> install_release(
    platform::Runtime& runtime, const net::Client& client, const ReleaseHost& host,
    std::string version, const GameFolders& folders, Channel& progress) {
    auto file_system = prepare_downloads(folders, version);
    if (!file_system) co_return std::unexpected(std::move(file_system.error()));
    const ReleaseFiles files = ReleaseFiles::of(folders, host, version);
    const std::stop_token stop = runtime.stop_token();

    auto signed_manifest = co_await signed_manifest_of(runtime, client, host, version, folders);
    if (!signed_manifest) co_return std::unexpected(std::move(signed_manifest.error()));
    const ReleaseManifest* manifest = *signed_manifest ? &(*signed_manifest)->manifest : nullptr;

    if (auto staged = co_await stage_release(runtime, client, files, folders, progress, manifest);
        !staged)
        co_return staged;

    // `game.new` and what it came from reach the disk before the swap: after
    // a power cut, `game` never holds files that were named but not written.
    auto flush = [&file_system, staging = Staging(folders.game_new, stop)] {
        return staging.flush(*file_system);
    };
    auto flushed = co_await platform::run_blocking(runtime, std::move(flush));
    if (!flushed) co_return install_error(std::move(flushed.error()));

    Inventory inventory{folders.inventory, std::nullopt};
    if (*signed_manifest) inventory.text = std::move((*signed_manifest)->text);
    auto install_step = [game = folders.game, game_new = folders.game_new,
                         game_old = folders.game_old, record = folders.record, version,
                         inventory = std::move(inventory),
                         stop]() mutable -> std::expected<void, PlayError> {
        auto committed =
            commit_release(std::move(game), std::move(game_new), std::move(game_old),
                           std::move(record), std::move(version), std::move(inventory), stop);
        if (!committed)
            return install_error(std::move(committed.error()) + std::string(STILL_RUNNING_HINT));
        return {};
    };
    auto committed =
        co_await platform::run_blocking(runtime, std::move(install_step), install_failed);
    if (!committed) co_return std::unexpected(std::move(committed.error()));

    std::error_code error;
    fs::remove(files.archive, error);
    fs::remove(files.partial_record, error);
    remove_patch_files(PatchFiles::of(files));
    co_return std::expected<void, PlayError>{};
}

}  // namespace larkspur::game

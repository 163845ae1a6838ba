// One install of a release into a data folder, timed, as run.sh drives it:
//   patch_bench patch <base-url> <version> <data-folder> [<release key>]
//       over the release installed there: patch_release, then the swap
//   patch_bench whole <base-url> <version> <data-folder> [<release key>]
//       the whole archive: download (unpacked as it arrives, as an install
//       does), the rest of the extraction, flush, then the swap
// With a release key (the base64 of a minisign public-key file) the release
// is a signed one: its manifest is fetched and verified first, and every
// file checked against it. Prints one line: seconds, bytes fetched,
// requests, bytes hashed, seconds hashing, and the growth of the peak
// resident size in KiB. The version lookup, the same small request for
// both, is left out.
//   patch_bench repair <base-url> <version> <data-folder> <release key>
//       the repair a Play of the installed release makes (repair_release);
//       prints the seconds it took.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "bench/measure.hpp"
#include "game/extract.hpp"
#include "game/extract/growing_file.hpp"
#include "game/extract/stream.hpp"
#include "game/folders.hpp"
#include "game/install/archive_sink.hpp"
#include "game/install/download.hpp"
#include "game/install/install.hpp"
#include "game/patch/patch.hpp"
#include "game/release/signed_manifest.hpp"
#include "platform/file.hpp"
#include "support/run_task.hpp"

namespace {

using namespace larkspur;
using Clock = std::chrono::steady_clock;

using bench::NoChannel;
using bench::status_kib;

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

int fail(const std::string& text) {
    std::fprintf(stderr, "patch_bench: %s\n", text.c_str());
    return 1;
}

int run(bool patch, const char* base_url, const std::string& version, const char* data,
        const std::string& release_key) {
    const long resident = status_kib("VmRSS:");
    const auto folders = game::GameFolders::under(data);
    const game::ReleaseHost host{"", base_url, release_key};
    const auto files = game::ReleaseFiles::of(folders, host, version);
    std::filesystem::create_directories(folders.downloads);
    const net::Client client = game::build_http_client();
    NoChannel channel;
    game::PatchReport report;

    const auto started = Clock::now();
    std::optional<game::SignedManifest> signed_manifest;
    if (!release_key.empty()) {
        const auto key = minisign::parse_public_key(release_key, minisign::RELEASE);
        if (!key) return fail(key.error());
        auto fetched = game::fetch_release_manifest(client, host, version, *key);
        if (!fetched) return fail(fetched.error());
        signed_manifest = std::move(*fetched);
    }
    const game::ReleaseManifest* manifest = signed_manifest ? &signed_manifest->manifest : nullptr;
    if (patch) {
        const game::WholeArchiveSinks whole_archive = [&]() -> std::unique_ptr<game::WholeArchive> {
            return std::make_unique<game::ArchiveSink>(files, channel);
        };
        auto patched = game::patch_release(client, files, folders, channel, {}, whole_archive,
                                           &report, manifest);
        if (!patched) return fail(game::to_json(patched.error().error));
        if (*patched != game::Patched::built) return fail("the host sent the whole archive");
    } else {
        // As an install does it: unpacked as it arrives, then the rest.
        game::extraction::GrowingFile growing;
        game::extraction::Streamed streamed;
        std::jthread follower([&] {
            streamed = game::extraction::extract_stream(files.partial, growing, folders.game_new,
                                                        {}, manifest);
        });
        auto downloaded = game::download_archive(client, files, channel, &growing);
        follower.join();
        if (!downloaded) return fail(game::to_json(downloaded.error()));
        if (auto extracted = game::extract_release(files.archive, folders.game_new, channel, {},
                                                   streamed, manifest);
            !extracted)
            return fail(extracted.error().text);
        if (auto flushed = platform::flush_file_system(folders.game_new); !flushed)
            return fail(flushed.error());
    }
    if (auto committed = game::commit_release(
            folders.game, folders.game_new, folders.game_old, folders.record, version,
            {folders.inventory,
             signed_manifest ? std::optional(signed_manifest->text) : std::nullopt});
        !committed)
        return fail(committed.error());
    const auto took = Clock::now() - started;

    std::printf("%.4f %llu %u %llu %.4f %ld\n", seconds(took),
                static_cast<unsigned long long>(report.fetched_bytes), report.requests,
                static_cast<unsigned long long>(report.hashed_bytes), seconds(report.hashing),
                status_kib("VmHWM:") - resident);
    return 0;
}

int repair(const char* base_url, const std::string& version, const char* data,
           const std::string& release_key) {
    const auto folders = game::GameFolders::under(data);
    const game::ReleaseHost host{"", base_url, release_key};
    platform::Runtime runtime;
    NoChannel channel;
    const net::Client client = game::build_http_client();
    const auto started = Clock::now();
    auto repaired = fixtures::run_task(
        runtime, game::repair_release(runtime, client, host, version, folders, channel));
    if (!repaired) return fail(repaired.error());
    if (!*repaired) return fail(game::to_json(repaired->error()));
    std::printf("%.4f\n", seconds(Clock::now() - started));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if ((mode == "patch" || mode == "whole") && (argc == 5 || argc == 6))
        return run(mode == "patch", argv[2], argv[3], argv[4], argc == 6 ? argv[5] : "");
    if (mode == "repair" && argc == 6) return repair(argv[2], argv[3], argv[4], argv[5]);
    std::fputs(
        "usage: patch_bench patch|whole <base-url> <version> <data-folder> [<release key>]\n"
        "       patch_bench repair <base-url> <version> <data-folder> <release key>\n",
        stderr);
    return 2;
}

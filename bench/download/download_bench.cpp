// Measures the launcher's download and install against the same release host
// that a peer tool uses (see run.sh).
//   download_bench download <url> <downloads-folder>
//       the transfer of install_release alone; prints the seconds it took
//   download_bench install <version-url> <release-base-url> <data-folder> [<release key>]
//       a whole online play (of a signed release, checked with the key: the
//       base64 of a minisign public-key file, when one is given) up to the start of the game
//       (version lookup, download, extraction, swap); prints the resident size before it and the
//       peak after, in KiB, the seconds it took, and when it ended (the game had started), in
//       seconds since the Unix epoch
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <string_view>

#include "bench/measure.hpp"
#include "game/install/download.hpp"
#include "game/install/install.hpp"
#include "support/headless_play.hpp"

namespace {

using namespace larkspur;

using bench::NoChannel;
using bench::status_kib;

int download(const char* url, const char* folder) {
    NoChannel channel;
    const std::filesystem::path downloads = folder;
    const game::ReleaseFiles files{.archive = downloads / "bench-windows.zip",
                                   .partial = downloads / "bench-windows.zip.part",
                                   .partial_record = downloads / "bench-windows.zip.part.json",
                                   .url = url};
    const auto started = std::chrono::steady_clock::now();
    const auto result = game::download_archive(game::build_http_client(), files, channel);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    if (!result) {
        std::fprintf(stderr, "%s\n", game::to_json(result.error()).c_str());
        return 1;
    }
    std::printf("%.4f\n", took.count());
    return 0;
}

int install(const char* version_url, const char* base_url, const char* data_folder,
            const char* release_key) {
    const long before = status_kib("VmRSS:");
    const auto started = std::chrono::steady_clock::now();
    const auto result = fixtures::play_headless(data_folder, {version_url, base_url, release_key},
                                                std::make_shared<NoChannel>(), false);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    const std::chrono::duration<double> ended = std::chrono::system_clock::now().time_since_epoch();
    if (!result) {
        std::fprintf(stderr, "%s\n", game::to_json(result.error()).c_str());
        return 1;
    }
    std::printf("%ld %ld %.4f %.4f\n", before, status_kib("VmHWM:"), took.count(), ended.count());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "download" && argc == 4) return download(argv[2], argv[3]);
    if (mode == "install" && (argc == 5 || argc == 6))
        return install(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : "");
    std::fputs(
        "usage: download_bench download <url> <folder>\n"
        "       download_bench install <version-url> <base-url> <data-folder> [<release key>]\n",
        stderr);
    return 2;
}

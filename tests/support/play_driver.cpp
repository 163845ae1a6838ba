// Runs one `play` without a window, for tests that need it in a process of
// its own (to kill it at a chosen moment, to measure it, or to run it under
// Wine).
//   play-driver <data-folder> <version-url> <release-base-url> [--offline]
//               [--token=<token>] [--release-key=<base64>]
// A data folder of "default" is the launcher's own (Local AppData on
// Windows). With a release key (the base64 of a minisign public-key file, as
// LAUNCHER_RELEASE_PUBKEY holds it) only releases it signed are installed.
// Every progress message goes to standard output as one line as it is sent;
// the last line is "result ok" or "result " and the error object.
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "game/folders.hpp"
#include "support/headless_play.hpp"

namespace {

using namespace larkspur;

constexpr std::string_view RELEASE_KEY_OPTION = "--release-key=";

class PrintingChannel : public game::Channel {
public:
    void send_json(std::string json) override {
        const std::lock_guard lock(mutex_);
        std::printf("%s\n", json.c_str());
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs(
            "usage: play-driver <data-folder> <version-url> <release-base-url> [--offline]"
            " [--token=<token>] [--release-key=<base64>]\n",
            stderr);
        return 2;
    }
    bool offline = false;
    std::optional<std::string> token;
    game::ReleaseHost host{argv[2], argv[3]};
    for (int i = 4; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--offline") offline = true;
        if (option.starts_with("--token=")) token = std::string(option.substr(8));
        if (option.starts_with(RELEASE_KEY_OPTION))
            host.release_key = option.substr(RELEASE_KEY_OPTION.size());
    }
    std::filesystem::path data_folder = argv[1];
    if (data_folder == "default") {
        auto own = game::launcher_data_folder();
        if (!own) {
            std::printf("result %s\n", own.error().c_str());
            return 1;
        }
        data_folder = std::move(*own);
    }
    const auto result =
        fixtures::play_headless(std::move(data_folder), std::move(host),
                                std::make_shared<PrintingChannel>(), offline, std::move(token));
    std::printf("result %s\n", result ? "ok" : game::to_json(result.error()).c_str());
    return result ? 0 : 1;
}

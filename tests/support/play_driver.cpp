// Runs one `play` without a window, for tests that need it in a process of
// its own (to kill it at a chosen moment, or to measure it).
//   play-driver <data-folder> <version-url> <release-base-url> [--offline]
// Every progress message goes to standard output as one line as it is sent;
// the last line is "result ok" or "result " and the error object.
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <string_view>

#include "support/headless_play.hpp"

namespace {

using namespace larkspur;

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
            "usage: play-driver <data-folder> <version-url> <release-base-url> [--offline]\n",
            stderr);
        return 2;
    }
    const bool offline = argc > 4 && std::string_view(argv[4]) == "--offline";
    const auto result = fixtures::play_headless(argv[1], {argv[2], argv[3]},
                                                std::make_shared<PrintingChannel>(), offline);
    std::printf("result %s\n", result ? "ok" : game::to_json(result.error()).c_str());
    return result ? 0 : 1;
}

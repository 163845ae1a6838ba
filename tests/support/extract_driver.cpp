// Unpacks one archive in a process of its own, for tests that measure what
// the extraction costs (its peak memory) or that stop it at a chosen moment.
//   extract-driver [--streamed] <archive> <target>
// --streamed unpacks it as an install does while it downloads (the archive is
// copied piece by piece to a partial file in a folder "stream" beside it).
// Prints "result ok" or "result " and the error text, then "peak " and the
// most memory the process held at once, in KiB (VmHWM: counted from the
// program's start, not from the test's fork).
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "game/extract.hpp"
#include "support/streamed_extraction.hpp"

namespace {

class SilentChannel : public larkspur::game::Channel {
public:
    void send_json(std::string) override {}
};

}  // namespace

int main(int argc, char** argv) {
    const bool streamed = argc == 4 && std::string_view(argv[1]) == "--streamed";
    if (argc != 3 && !streamed) {
        std::fputs("usage: extract-driver [--streamed] <archive> <target>\n", stderr);
        return 2;
    }
    const std::filesystem::path archive = argv[argc - 2];
    const std::filesystem::path target = argv[argc - 1];
    SilentChannel progress;
    std::expected<void, larkspur::game::UnpackFailure> result;
    if (streamed) {
        const auto work = archive.parent_path() / "stream";
        std::filesystem::create_directories(work);
        result = larkspur::fixtures::extract_streamed(archive, work, target, progress, {}).result;
    } else {
        result = larkspur::game::extract_release(archive, target, progress);
    }
    std::printf("result %s\n", result ? "ok" : result.error().text.c_str());
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) std::printf("peak %ld\n", std::stol(line.substr(6)));
    }
    return 0;
}

// Unpacks one archive in a process of its own, for tests that measure what
// the extraction costs (its peak memory) or that stop it at a chosen moment.
//   extract-driver <archive> <target>
// Prints "result ok" or "result " and the error text, then "peak " and the
// most memory the process held at once, in KiB (VmHWM: counted from the
// program's start, not from the test's fork).
#include <cstdio>
#include <fstream>
#include <string>

#include "game/extract.hpp"

namespace {

class SilentChannel : public larkspur::game::Channel {
public:
    void send_json(std::string) override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: extract-driver <archive> <target>\n", stderr);
        return 2;
    }
    SilentChannel progress;
    const auto result = larkspur::game::extract_release(argv[1], argv[2], progress);
    std::printf("result %s\n", result ? "ok" : result.error().c_str());
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) std::printf("peak %ld\n", std::stol(line.substr(6)));
    }
    return 0;
}

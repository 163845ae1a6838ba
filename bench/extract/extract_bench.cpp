// Times one extract_release of <archive> into <target> and prints the elapsed
// seconds on standard output; run.sh compares it with bsdtar and unzip. With
// --durable the time includes forcing the result to stable storage, as the
// install does before it swaps the release in.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "game/channel.hpp"
#include "game/extract.hpp"
#include "platform/durable.hpp"

namespace {

class NoProgress : public larkspur::game::Channel {
public:
    void send_json(std::string) override {}
};

}  // namespace

int main(int argc, char** argv) {
    const bool durable = argc == 4 && std::string(argv[3]) == "--durable";
    if (argc != 3 && !durable) {
        std::fprintf(stderr, "usage: %s <archive> <target> [--durable]\n", argv[0]);
        return 2;
    }
    NoProgress progress;
    const std::filesystem::path target = argv[2];
    const auto start = std::chrono::steady_clock::now();
    // As the install takes it: on the target's file system, before the writes.
    auto file_system =
        larkspur::platform::FileSystemFlush::open(std::filesystem::absolute(target).parent_path());
    if (!file_system) {
        std::fprintf(stderr, "flush: %s\n", file_system.error().c_str());
        return 1;
    }
    auto result = larkspur::game::extract_release(argv[1], target, progress);
    if (!result) {
        std::fprintf(stderr, "extract_release: %s\n", result.error().text.c_str());
        return 1;
    }
    if (durable) {
        if (auto flushed = file_system->flush(target); !flushed) {
            std::fprintf(stderr, "flush: %s\n", flushed.error().c_str());
            return 1;
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%.3f\n", elapsed.count());
    return 0;
}

// A stand-in for the game. It writes what it was started with to the file
// named by LARKSPUR_TEST_RECORD, one item per line:
//   cwd=<working folder>
//   arg=<each argument after the program path>
//   env=<each environment entry>
//   fd=<each open descriptor>
// then sleeps LARKSPUR_TEST_SLEEP_MS milliseconds and exits with the code in
// LARKSPUR_TEST_EXIT_CODE (0 when unset).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <unistd.h>

extern char** environ;

namespace {

// The descriptors open in this process, as they were at its start.
std::vector<std::string> open_descriptors() {
    std::vector<std::string> found;
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) return found;
    const std::string own = std::to_string(::dirfd(listing));
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != own) found.push_back(name);
    }
    ::closedir(listing);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    const auto descriptors = open_descriptors();
    if (const char* record = std::getenv("LARKSPUR_TEST_RECORD")) {
        // Written beside and renamed, so a test watching for the record
        // never reads half of it.
        const std::string partial = std::string(record) + ".partial";
        {
            std::ofstream out(partial, std::ios::trunc);
            out << "cwd=" << std::filesystem::current_path().string() << '\n';
            for (int i = 1; i < argc; ++i)
                out << "arg=" << argv[i] << '\n';
            for (char** entry = environ; *entry != nullptr; ++entry)
                out << "env=" << *entry << '\n';
            for (const auto& descriptor : descriptors)
                out << "fd=" << descriptor << '\n';
        }
        std::error_code ignored;
        std::filesystem::rename(partial, record, ignored);
    }
    if (const char* sleep_ms = std::getenv("LARKSPUR_TEST_SLEEP_MS")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(sleep_ms)));
    }
    const char* code = std::getenv("LARKSPUR_TEST_EXIT_CODE");
    return code != nullptr ? std::atoi(code) : 0;
}

#pragma once

// The processes of this machine as /proc shows them.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace larkspur::fixtures {

// The ids of the running processes (zombies included) started from `program`.
inline std::vector<int> processes_of(const std::filesystem::path& program) {
    std::vector<int> found;
    std::error_code error;
    const auto wanted = std::filesystem::weakly_canonical(program, error);
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code unreadable;
        const auto executable = std::filesystem::read_symlink(entry.path() / "exe", unreadable);
        if (!unreadable && executable == wanted) found.push_back(std::stoi(name));
    }
    return found;
}

// The environment a process was started with ("NAME=value"), as the kernel
// keeps it: what the process set later is not in it.
inline std::vector<std::string> start_environment(int process) {
    std::ifstream in("/proc/" + std::to_string(process) + "/environ", std::ios::binary);
    const std::string block{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> entries;
    for (std::size_t start = 0; start < block.size();) {
        const auto end = block.find('\0', start);
        entries.push_back(block.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return entries;
}

}  // namespace larkspur::fixtures

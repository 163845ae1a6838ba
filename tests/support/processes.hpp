#pragma once

// The processes of this machine as /proc shows them.

#include <filesystem>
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

}  // namespace larkspur::fixtures

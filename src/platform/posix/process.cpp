#include "platform/process.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace larkspur::platform {
namespace {

std::string system_text(int error) {
    return std::generic_category().message(error);
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

}  // namespace

Process::Process(Process&& other) noexcept : id_(std::exchange(other.id_, -1)) {}

Process& Process::operator=(Process&& other) noexcept {
    id_ = std::exchange(other.id_, -1);
    return *this;
}

Process::~Process() = default;

std::expected<int, std::string> Process::wait() {
    if (id_ < 0) return std::unexpected("the process has already been waited for");
    int status = 0;
    pid_t result = 0;
    do {
        result = ::waitpid(id_, &status, 0);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return std::unexpected(system_text(errno));
    id_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

std::expected<Process, std::string> start_process(const ProcessSpec& spec) {
    FileActions files;
    if (const int error =
            posix_spawn_file_actions_addchdir_np(&files.actions, spec.working_folder.c_str());
        error != 0) {
        return std::unexpected(system_text(error));
    }

    std::string program = spec.program.string();
    std::vector<char*> arguments{program.data(), nullptr};
    std::vector<std::string> environment = spec.environment;
    std::vector<char*> entries;
    entries.reserve(environment.size() + 1);
    for (auto& entry : environment)
        entries.push_back(entry.data());
    entries.push_back(nullptr);

    // posix_spawn (not posix_spawnp): the program is a path, never searched
    // for, and a file that is not a program is an error rather than a script
    // handed to the shell. glibc reports exec failures here, not in the child.
    pid_t id = -1;
    if (const int error = ::posix_spawn(&id, program.c_str(), &files.actions, nullptr,
                                        arguments.data(), entries.data());
        error != 0) {
        return std::unexpected(system_text(error));
    }
    return Process(id);
}

std::vector<std::string> current_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

}  // namespace larkspur::platform

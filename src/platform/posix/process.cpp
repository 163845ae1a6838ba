#include "platform/process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/on_stop.hpp"
#include "platform/posix/descriptor.hpp"

extern char** environ;

namespace larkspur::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string system_text(int error) {
    return std::generic_category().message(error);
}

// A descriptor of the process that turns readable when it exits (close-on-exec
// by the kernel's rule). glibc 2.36 declares its wrapper without C linkage.
int open_process_descriptor(pid_t id) {
    return static_cast<int>(::syscall(SYS_pidfd_open, id, 0));
}

// A descriptor that becomes readable once `stop` is triggered, to poll
// beside what is being waited for.
class StopSignal {
public:
    explicit StopSignal(std::stop_token stop)
        : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          wake_(std::move(stop), [event = event_.get()] {
              const std::uint64_t one = 1;
              static_cast<void>(::write(event, &one, sizeof one));
          }) {}

    int get() const { return event_.get(); }

private:
    Descriptor event_;
    OnStop wake_;
};

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// How the new process differs from the caller: standard streams that replace
// the caller's, and a process group of its own, so that everything it starts
// can be ended with it.
struct Streams {
    int input = -1;
    int output = -1;
    int error = -1;
    bool own_group = false;
};

std::expected<int, std::string> spawn(const ProcessSpec& spec, Streams streams = {}) {
    SpawnAttributes attributes;
    if (streams.own_group) {
        if (const int error = posix_spawnattr_setpgroup(&attributes.attributes, 0); error != 0)
            return std::unexpected(system_text(error));
        if (const int error =
                posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETPGROUP);
            error != 0)
            return std::unexpected(system_text(error));
    }
    FileActions files;
    const std::array<std::pair<int, int>, 3> redirections{{{streams.input, STDIN_FILENO},
                                                           {streams.output, STDOUT_FILENO},
                                                           {streams.error, STDERR_FILENO}}};
    for (const auto& [from, to] : redirections) {
        if (from < 0) continue;
        if (const int error = posix_spawn_file_actions_adddup2(&files.actions, from, to);
            error != 0)
            return std::unexpected(system_text(error));
    }
    // Nothing of ours but the standard streams: a descriptor some library
    // opened without close-on-exec would otherwise live on in the program.
    if (const int error =
            posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1);
        error != 0)
        return std::unexpected(system_text(error));
    if (const int error =
            posix_spawn_file_actions_addchdir_np(&files.actions, spec.working_folder.c_str());
        error != 0) {
        return std::unexpected(system_text(error));
    }

    std::string program = spec.program.string();
    std::vector<std::string> arguments = spec.arguments;
    std::vector<char*> argv{program.data()};
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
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
    if (const int error = ::posix_spawn(&id, program.c_str(), &files.actions,
                                        &attributes.attributes, argv.data(), entries.data());
        error != 0) {
        return std::unexpected(system_text(error));
    }
    return id;
}

std::expected<int, std::string> reap(pid_t id) {
    int status = 0;
    pid_t result = 0;
    do {
        result = ::waitpid(id, &status, 0);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return std::unexpected(system_text(errno));
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

// Ends the process group `id` leads, and reaps the leader.
void end_group(pid_t id) {
    ::kill(-id, SIGKILL);
    static_cast<void>(reap(id));
}

// Milliseconds until `deadline` for poll, never negative.
int poll_timeout(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1'000'000));
}

}  // namespace

Process::Process(Process&& other) noexcept
    : id_(std::exchange(other.id_, -1)), handle_(std::exchange(other.handle_, -1)) {}

Process& Process::operator=(Process&& other) noexcept {
    id_ = std::exchange(other.id_, -1);
    handle_ = std::exchange(other.handle_, -1);
    return *this;
}

Process::~Process() = default;

std::expected<int, std::string> Process::wait(std::stop_token stop) {
    if (id_ < 0) return std::unexpected("the process has already been waited for");
    if (stop.stop_possible()) {
        // The process's own descriptor turns readable when it exits, so the
        // wait can watch for the stop as well without polling on a timer.
        const Descriptor exited(open_process_descriptor(id_));
        if (!exited) return std::unexpected(system_text(errno));
        const StopSignal stopping(std::move(stop));
        std::array<pollfd, 2> watched{{{exited.get(), POLLIN, 0}, {stopping.get(), POLLIN, 0}}};
        while (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno != EINTR) return std::unexpected(system_text(errno));
        }
        if (watched[0].revents == 0) return std::unexpected(std::string(SHUTTING_DOWN_TEXT));
    }
    auto code = reap(id_);
    if (code) id_ = -1;
    return code;
}

std::expected<Process, std::string> start_process(const ProcessSpec& spec) {
    auto id = spawn(spec);
    if (!id) return std::unexpected(std::move(id.error()));
    return Process(*id);
}

std::expected<ProgramOutput, std::string> run_for_output(const ProcessSpec& spec,
                                                         std::chrono::milliseconds limit,
                                                         std::size_t max_output,
                                                         std::stop_token stop) {
    const auto deadline = Clock::now() + limit;
    std::array<int, 2> pipe_ends{-1, -1};
    if (::pipe2(pipe_ends.data(), O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
    const Descriptor output(pipe_ends[0]);
    Descriptor output_end(pipe_ends[1]);
    // Only our end waits for nothing: the program's writes block on a full
    // pipe as they would on a terminal, instead of failing.
    if (::fcntl(output.get(), F_SETFL, O_NONBLOCK) != 0) return std::unexpected(system_text(errno));
    const Descriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) return std::unexpected(system_text(errno));

    auto id = spawn(spec, {null.get(), output_end.get(), null.get(), /*own_group=*/true});
    if (!id) return std::unexpected(std::move(id.error()));
    output_end.reset();
    const Descriptor exited(open_process_descriptor(*id));
    if (!exited) {
        const int error = errno;
        end_group(*id);
        return std::unexpected(system_text(error));
    }
    const StopSignal stopping(std::move(stop));

    ProgramOutput result;
    bool output_ended = false;
    bool program_ended = false;
    std::array<char, 4096> chunk{};
    while (!output_ended || !program_ended) {
        // A program that writes without pause keeps poll busy: the deadline
        // is checked on every turn, not only when poll sees silence.
        if (Clock::now() >= deadline) {
            end_group(*id);
            return result;
        }
        std::array<pollfd, 3> watched{{{output_ended ? -1 : output.get(), POLLIN, 0},
                                       {program_ended ? -1 : exited.get(), POLLIN, 0},
                                       {stopping.get(), POLLIN, 0}}};
        const int ready = ::poll(watched.data(), watched.size(), poll_timeout(deadline));
        if (ready < 0 && errno != EINTR) {
            const int error = errno;
            end_group(*id);
            return std::unexpected(system_text(error));
        }
        if (watched[2].revents != 0) {
            end_group(*id);
            return std::unexpected(std::string(SHUTTING_DOWN_TEXT));
        }
        if (ready == 0) {
            // Out of time; a program that ended but left its output open to
            // a child of its own counts as not having answered either.
            end_group(*id);
            return result;
        }
        if (watched[1].revents != 0) program_ended = true;
        if (watched[0].revents != 0) {
            const ssize_t got = ::read(output.get(), chunk.data(), chunk.size());
            if (got > 0) {
                const auto room = max_output - std::min(max_output, result.output.size());
                const auto size = static_cast<std::size_t>(got);
                result.output.append(chunk.data(), std::min(room, size));
                if (size > room) result.complete = false;
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                output_ended = true;
            }
        }
    }
    // Nothing the program started outlives it.
    ::kill(-*id, SIGKILL);
    auto code = reap(*id);
    if (!code) return std::unexpected(std::move(code.error()));
    result.exit_code = *code;
    return result;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

}  // namespace larkspur::platform

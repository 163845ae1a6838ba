/*
 * Runs a program with its standard output, and on request its standard input, connected to pipes.
 * Both start functions go through spawn, which hands the process id and the parent's pipe ends to
 * a ChildProcess. Reading collects output in a buffer and cuts lines from it, while waiting reaps
 * the child and records its status. Once that status is set, no signal is sent and waitpid is not
 * called again, since the system may reuse the id. A value of -1 marks an id or descriptor that is
 * not held.
 */
#include "support/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace larkspur::fixtures {

std::expected<ChildProcess, std::string> ChildProcess::start(
    std::vector<std::string> argv, std::vector<std::string> extra_environment) {
    return spawn(std::move(argv), std::move(extra_environment), false);
}

std::expected<ChildProcess, std::string> ChildProcess::start_with_input(
    std::vector<std::string> argv, std::vector<std::string> extra_environment) {
    return spawn(std::move(argv), std::move(extra_environment), true);
}

std::expected<ChildProcess, std::string> ChildProcess::spawn(
    std::vector<std::string> argv, std::vector<std::string> extra_environment, bool with_input) {
    int pipe_ends[2];
    // Close-on-exec keeps these descriptors out of the child; the copies made by dup2 below lose
    // the flag and survive as its standard streams. A child that inherited the write end of its
    // own input would not see that input end.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
    int input_ends[2] = {-1, -1};
    if (with_input && ::pipe2(input_ends, O_CLOEXEC) != 0) {
        // Saved first, because the close calls may change errno.
        const std::string reason = std::strerror(errno);
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        return std::unexpected(reason);
    }

    // An extra entry replaces an inherited one of the same name.
    const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // Only the part before '=' is compared: an extra "HOME=/tmp" drops an inherited
        // "HOME=/root".
        const bool replaced = std::ranges::any_of(extra_environment, [&](const auto& extra) {
            return name_of(extra) == name_of(*entry);
        });
        if (!replaced) environment.emplace_back(*entry);
    }
    environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
    // Pointers are taken only after the vector is complete, since growing it would move the
    // strings and leave them dangling. Both lists end with a null pointer, as posix_spawn
    // requires.
    std::vector<char*> env_pointers;
    for (auto& entry : environment)
        env_pointers.push_back(entry.data());
    env_pointers.push_back(nullptr);
    std::vector<char*> arg_pointers;
    for (auto& arg : argv)
        arg_pointers.push_back(arg.data());
    arg_pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    if (with_input) posix_spawn_file_actions_adddup2(&actions, input_ends[0], STDIN_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 asks for a new group whose id is the child's own process id, which is what
    // kill_group relies on.
    posix_spawnattr_setpgroup(&attributes, 0);

    pid_t id = -1;
    // The error number is the return value here, not errno. The path is used as given, without a
    // search through PATH.
    const int error = ::posix_spawn(&id, arg_pointers[0], &actions, &attributes,
                                    arg_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe_ends[1]);
    // The parent must give up its copies of the child's ends. Otherwise read_line would not see
    // the output end, and a write to a child that is gone would not fail.
    if (with_input) ::close(input_ends[0]);
    if (error != 0) {
        ::close(pipe_ends[0]);
        if (with_input) ::close(input_ends[1]);
        return std::unexpected(std::strerror(error));
    }
    // Without input, input_ends[1] is still -1, which makes write_line return false.
    return ChildProcess(id, pipe_ends[0], input_ends[1]);
}

// Leaving -1 behind keeps the moved-from object's destructor from killing the child or closing
// descriptors that now belong here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : id_(std::exchange(other.id_, -1)),
      output_(std::exchange(other.output_, -1)),
      input_(std::exchange(other.input_, -1)),
      buffered_(std::move(other.buffered_)),
      status_(other.status_) {}

ChildProcess::~ChildProcess() {
    if (id_ > 0 && !status_) {
        // The signal has to go out before the wait: once the child is reaped, kill_group does
        // nothing.
        kill_group(SIGKILL);
        wait(std::chrono::seconds(10));
    }
    if (output_ >= 0) ::close(output_);
    close_input();
}

bool ChildProcess::write_line(std::string_view line) {
    if (input_ < 0) return false;
    // A child that has ended makes the write fail, not the test end.
    ::signal(SIGPIPE, SIG_IGN);
    std::string text(line);
    text += '\n';
    std::size_t written = 0;
    // A pipe may take only part of the text, so the loop goes on from the first unwritten byte.
    while (written < text.size()) {
        const ssize_t done = ::write(input_, text.data() + written, text.size() - written);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        written += static_cast<std::size_t>(done);
    }
    return true;
}

void ChildProcess::close_input() {
    // Resetting the descriptor lets the destructor call this again without closing a number that
    // is in use elsewhere.
    if (input_ >= 0) ::close(std::exchange(input_, -1));
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // The buffer is searched before the deadline and the descriptor are checked, so lines
        // already received are returned even after the output has ended. If one read brings
        // "a\nb\n", this call returns "a" and the next returns "b" without reading.
        if (const auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero() || output_ < 0) return std::nullopt;
        pollfd ready{output_, POLLIN, 0};
        // A timed-out or interrupted poll returns to the top, where the time left is worked out
        // anew.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t got = ::read(output_, chunk, sizeof chunk);
        if (got <= 0) {
            ::close(output_);
            output_ = -1;
            return std::nullopt;
        }
        buffered_.append(chunk, static_cast<std::size_t>(got));
    }
}

void ChildProcess::kill_group(int signal) {
    // A negative id addresses the whole process group.
    if (id_ > 0 && !status_) ::kill(-id_, signal);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        // WNOHANG returns 0 while the child still runs, so the loop asks again every 10 ms. The
        // first check comes before the deadline test, so a zero timeout still picks up a child
        // that has ended.
        const pid_t done = ::waitpid(id_, &status, WNOHANG);
        if (done == id_) {
            // Exit code 3 gives 3; an end by SIGKILL, signal 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Finished run_to_end(std::vector<std::string> argv, std::vector<std::string> extra_environment,
                    std::chrono::milliseconds timeout) {
    auto child = ChildProcess::start(std::move(argv), std::move(extra_environment));
    if (!child) return {std::nullopt, child.error()};
    Finished finished;
    // Output is drained before the wait, as a child blocked on a full pipe would not exit. The
    // timeout starts afresh for each line and once more for the exit. A child still running after
    // that is killed when `child` goes out of scope.
    while (auto line = child->read_line(timeout))
        finished.output += *line + "\n";
    finished.status = child->wait(timeout);
    return finished;
}

}  // namespace larkspur::fixtures

#pragma once

// A program the test starts and talks to: its standard output is read line by
// line; it is killed and reaped when the test is done with it.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur::fixtures {

class ChildProcess {
public:
    // argv[0] is the program's path. The child inherits the test's
    // environment plus `extra_environment` ("NAME=value"), and its own
    // process group so that everything it starts can be killed with it.
    static std::expected<ChildProcess, std::string> start(
        std::vector<std::string> argv, std::vector<std::string> extra_environment = {});
    // The same, with the child's standard input a pipe the test writes to.
    static std::expected<ChildProcess, std::string> start_with_input(
        std::vector<std::string> argv, std::vector<std::string> extra_environment = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    int id() const { return id_; }

    // The next line of standard output, without its line feed; nothing when
    // the output ends or `timeout` passes first.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);

    // Writes `line` and a line feed to the child's standard input; false
    // when it has none or no longer reads.
    bool write_line(std::string_view line);
    // Ends the child's standard input.
    void close_input();

    // Sends the signal to the child's whole process group.
    void kill_group(int signal);

    // Waits for the exit; the exit code, or 128 + the signal that ended it.
    std::optional<int> wait(std::chrono::milliseconds timeout);

private:
    ChildProcess(int id, int output, int input) : id_(id), output_(output), input_(input) {}

    static std::expected<ChildProcess, std::string> spawn(
        std::vector<std::string> argv, std::vector<std::string> extra_environment, bool with_input);

    int id_ = -1;
    int output_ = -1;
    int input_ = -1;
    std::string buffered_;
    std::optional<int> status_;
};

// What a program that ran to its end left: its exit status (nothing when it
// could not start or did not end within the time) and its standard output,
// or the reason it could not start.
struct Finished {
    std::optional<int> status;
    std::string output;
};

// Starts the program as ChildProcess::start does and waits up to `timeout`
// for its output to end and then for it to exit.
Finished run_to_end(std::vector<std::string> argv, std::vector<std::string> extra_environment = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace larkspur::fixtures

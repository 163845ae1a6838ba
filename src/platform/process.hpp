#pragma once

// Starting a program and waiting for it to end.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/shutdown.hpp"

namespace larkspur::platform {

struct ProcessSpec {
    std::filesystem::path program;
    std::filesystem::path working_folder;
    // "NAME=value" entries: the whole environment of the new process.
    std::vector<std::string> environment;
    // What follows the program path on its command line.
    std::vector<std::string> arguments{};
#ifdef _WIN32
    // When set, the command line after the program's path is this text as it
    // stands, in place of `arguments` quoted for the C runtime: for programs
    // that read their command line their own way, such as an NSIS installer,
    // whose "/D=<folder>" must not be quoted.
    std::optional<std::string> verbatim_arguments{};
#endif
};

// A started process. It gets the caller's standard input, output and error
// and no other handle or descriptor of the caller. Dropping it without
// waiting leaves the process running on its own.
class Process {
public:
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    int id() const { return id_; }

    // Blocks until the process exits; its exit code, or 128 + the signal that
    // ended it. When `stop` is triggered first, the wait ends with
    // SHUTTING_DOWN_TEXT and the process goes on running.
    std::expected<int, std::string> wait(std::stop_token stop = {});

private:
    friend std::expected<Process, std::string> start_process(const ProcessSpec& spec);
    explicit Process(int id, std::intptr_t handle = -1) : id_(id), handle_(handle) {}

    int id_ = -1;
    std::intptr_t handle_ = -1;  // the process's HANDLE on Windows
};

// Starts the program. Fails with the system's text when the program cannot be
// run (missing, not a program, no permission).
std::expected<Process, std::string> start_process(const ProcessSpec& spec);

// What a program run by run_for_output printed and how it ended.
struct ProgramOutput {
    // Its exit code; nothing when it did not end within the time limit and
    // was killed.
    std::optional<int> exit_code;
    // Its standard output, at most the bytes asked for; `complete` is false
    // when it printed more.
    std::string output;
    bool complete = true;
};

// Runs the program to its end with standard input and error on the null
// device, collecting its standard output. It runs in a process group of its
// own, which is killed when it ends, or when it is still running after
// `limit`. Fails with the system's text when it cannot be started, and with
// SHUTTING_DOWN_TEXT (the program killed) when `stop` is triggered.
std::expected<ProgramOutput, std::string> run_for_output(const ProcessSpec& spec,
                                                         std::chrono::milliseconds limit,
                                                         std::size_t max_output,
                                                         std::stop_token stop = {});

// The calling process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

}  // namespace larkspur::platform

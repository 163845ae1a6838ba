#pragma once

// Starting a program and waiting for it to end.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace larkspur::platform {

struct ProcessSpec {
    std::filesystem::path program;
    std::filesystem::path working_folder;
    // "NAME=value" entries: the whole environment of the new process.
    std::vector<std::string> environment;
};

// A started process. Standard input, output and error are the caller's.
// Dropping it without waiting leaves the process running on its own.
class Process {
public:
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    int id() const { return id_; }

    // Blocks until the process exits; its exit code, or 128 + the signal that
    // ended it.
    std::expected<int, std::string> wait();

private:
    friend std::expected<Process, std::string> start_process(const ProcessSpec& spec);
    explicit Process(int id) : id_(id) {}

    int id_ = -1;
};

// Starts the program with no arguments. Fails with the system's text when the
// program cannot be run (missing, not a program, no permission).
std::expected<Process, std::string> start_process(const ProcessSpec& spec);

// The calling process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

}  // namespace larkspur::platform

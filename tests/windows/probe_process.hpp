#pragma once

// A test program started by a test, with its standard input and output on
// pipes: the test reads what it prints line by line, with a time limit, ends
// its input, waits for it or kills it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "platform/win32/wide.hpp"

namespace larkspur::fixtures {

class ProbeProcess {
public:
    // Starts `program` with `arguments` after it (UTF-8), quoted the way the C
    // runtime splits them, in `working_folder`. Throws when it cannot start.
    ProbeProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& working_folder)
        : lines_(std::make_shared<Lines>()) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE output_read = nullptr, output_write = nullptr;
        HANDLE input_read = nullptr, input_write = nullptr;
        if (!::CreatePipe(&output_read, &output_write, &inheritable, 0) ||
            !::CreatePipe(&input_read, &input_write, &inheritable, 0))
            throw std::runtime_error("pipes: " + platform::win32::last_error_text());
        output_ = platform::win32::Handle(output_read);
        input_ = platform::win32::Handle(input_write);
        const platform::win32::Handle child_output(output_write), child_input(input_read);
        ::SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(input_write, HANDLE_FLAG_INHERIT, 0);

        std::wstring line = platform::win32::command_line(program, arguments);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = child_input.get();
        startup.hStdOutput = child_output.get();
        startup.hStdError = child_output.get();
        PROCESS_INFORMATION started{};
        if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                              CREATE_NO_WINDOW, nullptr, working_folder.c_str(), &startup,
                              &started))
            throw std::runtime_error("start: " + platform::win32::last_error_text());
        ::CloseHandle(started.hThread);
        process_ = platform::win32::Handle(started.hProcess);
        id_ = started.dwProcessId;
        reader_ =
            std::thread([lines = lines_, output = output_.get()] { read_lines(*lines, output); });
    }

    ProbeProcess(const ProbeProcess&) = delete;
    ProbeProcess& operator=(const ProbeProcess&) = delete;

    ~ProbeProcess() {
        if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
            ::TerminateProcess(process_.get(), 1);
            ::WaitForSingleObject(process_.get(), 10000);
        }
        if (reader_.joinable()) reader_.join();
    }

    DWORD id() const { return id_; }
    HANDLE handle() const { return process_.get(); }

    // The next line it printed (without its line end), or nothing when none
    // comes within `limit` or its output ended.
    std::optional<std::string> read_line(std::chrono::milliseconds limit) {
        std::unique_lock lock(lines_->mutex);
        lines_->changed.wait_for(lock, limit,
                                 [&] { return !lines_->lines.empty() || lines_->ended; });
        if (lines_->lines.empty()) return std::nullopt;
        std::string line = std::move(lines_->lines.front());
        lines_->lines.pop_front();
        return line;
    }

    // Ends its standard input: a first probe releases and exits.
    void close_input() { input_.reset(); }

    // Kills it the way a crash ends it.
    void terminate(UINT code = 137) {
        ::TerminateProcess(process_.get(), code);
        ::WaitForSingleObject(process_.get(), 10000);
    }

    // Its exit code once it has ended within `limit`; nothing otherwise.
    std::optional<DWORD> wait(std::chrono::milliseconds limit) {
        if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) !=
            WAIT_OBJECT_0)
            return std::nullopt;
        DWORD code = 0;
        ::GetExitCodeProcess(process_.get(), &code);
        return code;
    }

private:
    struct Lines {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::string> lines;
        bool ended = false;
    };

    static void read_lines(Lines& lines, HANDLE output) {
        std::string pending;
        char chunk[4096];
        DWORD got = 0;
        while (::ReadFile(output, chunk, sizeof chunk, &got, nullptr) && got > 0) {
            pending.append(chunk, got);
            std::size_t end = 0;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, end);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                pending.erase(0, end + 1);
                const std::lock_guard lock(lines.mutex);
                lines.lines.push_back(std::move(line));
                lines.changed.notify_all();
            }
        }
        const std::lock_guard lock(lines.mutex);
        lines.ended = true;
        lines.changed.notify_all();
    }

    std::shared_ptr<Lines> lines_;
    platform::win32::Handle output_, input_, process_;
    DWORD id_ = 0;
    std::thread reader_;
};

}  // namespace larkspur::fixtures

#include <algorithm>

#include "shell/win32/hand_over.hpp"

namespace larkspur::shell::hand_over {
namespace {

using platform::win32::last_error_text;
using platform::win32::system_text;

DWORD milliseconds_left(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<decltype(left)>(left, 0, INFINITE - 1));
}

// Waits for an overlapped read or write that `started` reports on, by
// `deadline`: the bytes it moved, or the error it ended with
// (ERROR_OPERATION_ABORTED when the deadline passed and it was cancelled).
std::expected<DWORD, DWORD> finish_io(HANDLE pipe, OVERLAPPED& overlapped, BOOL started,
                                      Clock::time_point deadline) {
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return std::unexpected(::GetLastError());
    if (::WaitForSingleObject(overlapped.hEvent, milliseconds_left(deadline)) != WAIT_OBJECT_0)
        ::CancelIoEx(pipe, &overlapped);
    DWORD moved = 0;
    // Waits for the cancellation too: the buffer and `overlapped` are the
    // caller's until the system is done with them.
    if (!::GetOverlappedResult(pipe, &overlapped, &moved, TRUE))
        return std::unexpected(::GetLastError());
    return moved;
}

// Closed, closing, or never answered in time: the first process was starting
// or exiting, and the next attempt reaches its successor or takes the lock.
bool worth_again(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ||
           error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_OPERATION_ABORTED;
}

}  // namespace

std::expected<Attempt, std::string> forward(const std::wstring& pipe_name, std::string_view frame,
                                            Clock::time_point deadline) {
    // SECURITY_IDENTIFICATION: whoever serves the pipe may learn who we are
    // but never act as us.
    Handle pipe(::CreateFileW(
        pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!pipe) {
        const DWORD error = ::GetLastError();
        // No pipe: the first process is starting or exiting. Busy: every
        // instance has a sender.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PIPE_BUSY) return Attempt::try_again;
        return std::unexpected(system_text(error));
    }
    ULONG server = 0;
    if (!::GetNamedPipeServerProcessId(pipe.get(), &server)) {
        const DWORD error = ::GetLastError();
        if (worth_again(error)) return Attempt::try_again;
        return std::unexpected(system_text(error));
    }
    // The DACL keeps other users' clients out, not their servers: anyone may
    // create a pipe of this name first. Our arguments go to our own user only.
    if (!runs_as_current_user(server))
        return std::unexpected("the pipe " + platform::win32::narrow(pipe_name) +
                               " is served by a process of another user");
    // The first process brings its window to the front when it takes the
    // message; Windows lets it do so only with the leave of the process the
    // user started last, this one. Without that leave the window only flashes.
    ::AllowSetForegroundWindow(server);

    const Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return std::unexpected(last_error_text());
    while (!frame.empty()) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(frame.size(), 1u << 20));
        const auto written =
            finish_io(pipe.get(), overlapped,
                      ::WriteFile(pipe.get(), frame.data(), piece, nullptr, &overlapped), deadline);
        if (!written) {
            if (worth_again(written.error())) return Attempt::try_again;
            return std::unexpected(system_text(written.error()));
        }
        frame.remove_prefix(*written);
    }

    std::byte answer{};
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    const auto read = finish_io(pipe.get(), overlapped,
                                ::ReadFile(pipe.get(), &answer, 1, nullptr, &overlapped), deadline);
    if (read && *read == 1 && answer == ACKNOWLEDGEMENT) return Attempt::delivered;
    if (read || worth_again(read.error())) return Attempt::try_again;
    return std::unexpected(system_text(read.error()));
}

}  // namespace larkspur::shell::hand_over

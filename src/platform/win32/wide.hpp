#pragma once

// The launcher's texts are UTF-8; Windows takes and gives UTF-16. Every call
// into Windows converts at the call, with paths in the form that has no
// length limit.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <windows.h>

namespace larkspur::platform::win32 {

// Invalid UTF-8 becomes U+FFFD, as Windows converts it.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// `path` absolute, normalised, with '\' separators and the "\\?\" prefix
// ("\\?\UNC\" for a share), the form in which Windows takes paths of any
// length, non-ASCII letters included.
std::wstring long_path(const std::filesystem::path& path);

// The command line the C runtime splits back into exactly `program` and
// `arguments`: each one quoted, backslashes doubled before a quote.
std::wstring command_line(const std::filesystem::path& program,
                          const std::vector<std::string>& arguments);

// The system's text for an error code, as FormatMessage gives it, without
// its line break.
std::string system_text(DWORD error);
// The text of the calling thread's last error.
std::string last_error_text();

// The platform classes keep a HANDLE in a std::intptr_t, so that their
// headers need no <windows.h>; -1 is none.
inline constexpr std::intptr_t NO_HANDLE = -1;
inline HANDLE handle_of(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// Writes every byte to the file; the system's text when a write fails.
std::expected<void, std::string> write_all(HANDLE file, const void* data, std::size_t size);

// A kernel handle with one owner, closed when the owner lets it go.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset() {
        if (handle_ != nullptr) ::CloseHandle(std::exchange(handle_, nullptr));
    }

private:
    HANDLE handle_ = nullptr;
};

}  // namespace larkspur::platform::win32

#include "platform/file.hpp"

#include <algorithm>
#include <utility>

#include <fcntl.h>
#include <io.h>

#include "platform/shutdown.hpp"
#include "platform/win32/wide.hpp"

namespace larkspur::platform {
namespace {

using win32::handle_of;
using win32::NO_HANDLE;

// Calls `visit` with the long path and the attributes of every entry below
// `folder`, children before their folder; stops at the first failure.
template <typename Visit>
std::expected<void, std::string> walk(const std::wstring& folder, const Visit& visit) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return {};
        return std::unexpected(win32::system_text(error));
    }
    std::expected<void, std::string> outcome;
    do {
        const std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = folder + L"\\" + std::wstring(name);
        const bool is_folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                               (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        if (is_folder) outcome = walk(path, visit);
        if (outcome) outcome = visit(path, found.dwFileAttributes);
    } while (outcome && ::FindNextFileW(search, &found));
    ::FindClose(search);
    return outcome;
}

// Whether the file has another name (a hard link) besides `path`.
bool has_other_names(const std::wstring& path) {
    const win32::Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION information{};
    return file && ::GetFileInformationByHandle(file.get(), &information) &&
           information.nNumberOfLinks > 1;
}

}  // namespace

std::expected<OutputFile, std::string> OutputFile::open(const std::filesystem::path& path,
                                                        Mode mode, bool) {
    const bool append = mode == Mode::append;
    const HANDLE file =
        ::CreateFileW(win32::long_path(path).c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                      append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(win32::last_error_text());
    return OutputFile(reinterpret_cast<std::intptr_t>(file));
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, NO_HANDLE)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != NO_HANDLE) ::CloseHandle(handle_of(handle_));
        handle_ = std::exchange(other.handle_, NO_HANDLE);
    }
    return *this;
}

OutputFile::~OutputFile() {
    if (handle_ != NO_HANDLE) ::CloseHandle(handle_of(handle_));
}

std::expected<void, std::string> OutputFile::write(std::span<const std::byte> bytes) {
    if (handle_ == NO_HANDLE) return std::unexpected(win32::system_text(ERROR_INVALID_HANDLE));
    return win32::write_all(handle_of(handle_), bytes.data(), bytes.size());
}

void OutputFile::start_write_back() {
    // flush_file_system flushes the files of the tree it is given one by one:
    // a download's file is never among them.
}

std::expected<void, std::string> OutputFile::close() {
    const auto handle = std::exchange(handle_, NO_HANDLE);
    if (handle == NO_HANDLE) return std::unexpected(win32::system_text(ERROR_INVALID_HANDLE));
    if (!::CloseHandle(handle_of(handle))) return std::unexpected(win32::last_error_text());
    return {};
}

std::expected<InputFile, std::string> InputFile::open(const std::filesystem::path& path) {
    // Others may go on reading, writing and even deleting it, as on Linux.
    win32::Handle file(::CreateFileW(win32::long_path(path).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return std::unexpected(win32::last_error_text());
    // (A folder is not opened at all without FILE_FLAG_BACKUP_SEMANTICS.)
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) return std::unexpected(win32::last_error_text());
    return InputFile(reinterpret_cast<std::intptr_t>(file.release()),
                     static_cast<std::uint64_t>(size.QuadPart));
}

std::expected<InputFile, std::string> InputFile::open_below(const std::filesystem::path& root,
                                                            std::string_view relative) {
    std::wstring path = win32::long_path(root);
    path += L'\\';
    for (const wchar_t c : win32::widen(relative))
        path += c == L'/' ? L'\\' : c;
    return open(path);
}

InputFile::InputFile(InputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, NO_HANDLE)),
      size_(other.size_),
      position_(other.position_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != NO_HANDLE) ::CloseHandle(handle_of(handle_));
        handle_ = std::exchange(other.handle_, NO_HANDLE);
        size_ = other.size_;
        position_ = other.position_;
    }
    return *this;
}

InputFile::~InputFile() {
    if (handle_ != NO_HANDLE) ::CloseHandle(handle_of(handle_));
}

namespace {

// One ReadFile at `offset`, of at most what a DWORD counts.
std::expected<std::size_t, std::string> read_once(HANDLE file, std::span<unsigned char> bytes,
                                                  std::uint64_t offset) {
    constexpr std::size_t LARGEST_READ = 1U << 30;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!::ReadFile(file, bytes.data(), static_cast<DWORD>(std::min(bytes.size(), LARGEST_READ)),
                    &got, &at)) {
        const DWORD error = ::GetLastError();
        // Reading from past the end.
        if (error == ERROR_HANDLE_EOF) return 0;
        return std::unexpected(win32::system_text(error));
    }
    return got;
}

}  // namespace

// Every read names its offset (which also moves the handle's own position,
// so read() keeps its own).
std::expected<std::size_t, std::string> InputFile::read(std::span<unsigned char> bytes) {
    auto got = read_once(handle_of(handle_), bytes, position_);
    if (got) position_ += *got;
    return got;
}

std::expected<std::size_t, std::string> InputFile::read_at(std::uint64_t offset,
                                                           std::span<unsigned char> bytes) const {
    return read_once(handle_of(handle_), bytes, offset);
}

std::expected<std::FILE*, std::string> open_for_reading(const std::filesystem::path& path) {
    const HANDLE file = ::CreateFileW(win32::long_path(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(win32::last_error_text());
    const int descriptor =
        ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (descriptor < 0) {
        ::CloseHandle(file);
        return std::unexpected(win32::system_text(ERROR_TOO_MANY_OPEN_FILES));
    }
    std::FILE* stream = ::_fdopen(descriptor, "rb");
    if (stream == nullptr) {
        ::_close(descriptor);
        return std::unexpected(win32::system_text(ERROR_NOT_ENOUGH_MEMORY));
    }
    return stream;
}

std::expected<std::optional<std::uint64_t>, std::string> free_inodes(const std::filesystem::path&) {
    // NTFS grows its file table as files are made: no count runs out first.
    return std::optional<std::uint64_t>();
}

std::expected<void, std::string> flush_file_system(const std::filesystem::path& folder) {
    // Windows flushes a file at a time.
    return walk(
        win32::long_path(folder),
        [](const std::wstring& path, DWORD attributes) -> std::expected<void, std::string> {
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
            const win32::Handle file(::CreateFileW(
                path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!file) {
                const DWORD error = ::GetLastError();
                // A file that is also named elsewhere (a patch links the
                // installed release's unchanged files) may be open in the
                // running game, which lets nobody write it: its data reached
                // the disk when it was first written.
                if (error == ERROR_SHARING_VIOLATION && has_other_names(path)) return {};
                return std::unexpected(win32::system_text(error));
            }
            if (!::FlushFileBuffers(file.get())) return std::unexpected(win32::last_error_text());
            return {};
        });
}

std::expected<void, std::string> remove_tree(const std::filesystem::path& path,
                                             std::stop_token stop) {
    const std::wstring top = win32::long_path(path);
    const DWORD attributes = ::GetFileAttributesW(top.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
        return std::unexpected(win32::system_text(error));
    }
    const auto remove = [&stop](const std::wstring& entry,
                                DWORD entry_attributes) -> std::expected<void, std::string> {
        if (stop.stop_requested()) return std::unexpected(std::string(SHUTTING_DOWN_TEXT));
        // A read-only file cannot be deleted until it is writable again.
        if ((entry_attributes & FILE_ATTRIBUTE_READONLY) != 0)
            ::SetFileAttributesW(entry.c_str(), entry_attributes & ~FILE_ATTRIBUTE_READONLY);
        const bool removed = (entry_attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                                 ? ::RemoveDirectoryW(entry.c_str())
                                 : ::DeleteFileW(entry.c_str());
        if (!removed) return std::unexpected(win32::last_error_text());
        return {};
    };
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        if (auto emptied = walk(top, remove); !emptied) return emptied;
    }
    return remove(top, attributes);
}

}  // namespace larkspur::platform

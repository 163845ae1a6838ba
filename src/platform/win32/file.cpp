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

// FileDispositionInfoEx, which MinGW's headers declare for no _WIN32_WINNT
// that exists.
constexpr auto DISPOSITION_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// Deletes the read-only file `path` (its name goes when the handle closes,
// right here) without changing its attributes, which are the file's, not the
// name's: a file that an older launcher linked into another tree stays
// read-only there. Windows 10 1809 and later ignore the attribute on request;
// elsewhere (older systems, Wine) the file is writable only for the moment
// the deletion is asked for.
bool delete_read_only_file(const std::wstring& path, DWORD attributes) {
    const win32::Handle file(
        ::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return false;
    FILE_DISPOSITION_INFO_EX ignoring{FILE_DISPOSITION_FLAG_DELETE |
                                      FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
    if (::SetFileInformationByHandle(file.get(), DISPOSITION_INFO_EX, &ignoring, sizeof ignoring))
        return true;
    // Times left at zero are left as they are.
    FILE_BASIC_INFO writable{};
    writable.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
    if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(file.get(), FileBasicInfo, &writable, sizeof writable))
        return false;
    FILE_DISPOSITION_INFO deleting{TRUE};
    const bool deleted =
        ::SetFileInformationByHandle(file.get(), FileDispositionInfo, &deleting, sizeof deleting);
    const DWORD error = ::GetLastError();
    FILE_BASIC_INFO restored{};
    restored.FileAttributes = attributes;
    ::SetFileInformationByHandle(file.get(), FileBasicInfo, &restored, sizeof restored);
    ::SetLastError(error);
    return deleted;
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

std::expected<void, std::string> OutputFile::flush() const {
    if (handle_ == NO_HANDLE) return std::unexpected(win32::system_text(ERROR_INVALID_HANDLE));
    if (!::FlushFileBuffers(handle_of(handle_))) return std::unexpected(win32::last_error_text());
    return {};
}

std::expected<void, std::string> OutputFile::start_write_back() {
    // Windows has no request to start a write-back without waiting for it;
    // flush() waits for it all.
    return {};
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

std::expected<FileIdentity, std::string> InputFile::identity() const {
    BY_HANDLE_FILE_INFORMATION information{};
    FILE_BASIC_INFO times{};
    if (!::GetFileInformationByHandle(handle_of(handle_), &information) ||
        !::GetFileInformationByHandleEx(handle_of(handle_), FileBasicInfo, &times, sizeof times))
        return std::unexpected(win32::last_error_text());
    // The file system stamps changes with the system time, which moves in
    // ticks; read after the file's times, a change time before the running
    // tick is one that any later write moves on.
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const auto joined = [](DWORD high, DWORD low) {
        return (static_cast<std::uint64_t>(high) << 32) | low;
    };
    const auto changed = static_cast<std::int64_t>(times.ChangeTime.QuadPart);
    return FileIdentity{
        .device = information.dwVolumeSerialNumber,
        .file = joined(information.nFileIndexHigh, information.nFileIndexLow),
        .size = joined(information.nFileSizeHigh, information.nFileSizeLow),
        .modified = static_cast<std::int64_t>(times.LastWriteTime.QuadPart),
        .changed = changed,
        .settled =
            changed < static_cast<std::int64_t>(joined(now.dwHighDateTime, now.dwLowDateTime)),
    };
}

std::filesystem::path whole_path(const std::filesystem::path& path) {
    return win32::long_path(path);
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
                // A file that is also named in another tree (releases that
                // older launchers patched share files with the one before)
                // was flushed there when it was first written. Such a file
                // may be read-only, which lets nobody open it for writing,
                // or open in the running game, which lets nobody write it.
                if ((error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) &&
                    has_other_names(path))
                    return {};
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
        const bool folder = (entry_attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const bool read_only = (entry_attributes & FILE_ATTRIBUTE_READONLY) != 0;
        if (!folder && read_only) {
            if (!delete_read_only_file(entry, entry_attributes))
                return std::unexpected(win32::last_error_text());
            return {};
        }
        // A read-only folder cannot be removed until it is writable again
        // (a folder has one name only).
        if (read_only)
            ::SetFileAttributesW(entry.c_str(), entry_attributes & ~FILE_ATTRIBUTE_READONLY);
        const bool removed =
            folder ? ::RemoveDirectoryW(entry.c_str()) : ::DeleteFileW(entry.c_str());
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

#include "platform/durable.hpp"

#include <utility>

#include "platform/file.hpp"
#include "platform/win32/wide.hpp"

namespace larkspur::platform {

std::expected<void, std::string> flush_folder(const std::filesystem::path& folder) {
    // A folder opens only with backup semantics; NTFS flushes its entries
    // (and the volume's log) for a handle that may write.
    const win32::Handle opened(::CreateFileW(
        win32::long_path(folder.empty() ? std::filesystem::path(".") : folder).c_str(),
        GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!opened) {
        const DWORD error = ::GetLastError();
        // A folder this user may not open for writing: its renames were
        // written through.
        if (error == ERROR_ACCESS_DENIED) return {};
        return std::unexpected(win32::system_text(error));
    }
    if (!::FlushFileBuffers(opened.get())) {
        const DWORD error = ::GetLastError();
        // File systems that do not flush a folder by itself (FAT) flush its
        // names with the renames that went through.
        if (error == ERROR_INVALID_FUNCTION || error == ERROR_ACCESS_DENIED) return {};
        return std::unexpected(win32::system_text(error));
    }
    return {};
}

std::expected<FileSystemFlush, std::string> FileSystemFlush::open(
    const std::filesystem::path& folder) {
    const DWORD attributes = ::GetFileAttributesW(win32::long_path(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(win32::last_error_text());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return std::unexpected(win32::system_text(ERROR_DIRECTORY));
    return FileSystemFlush(-1);
}

FileSystemFlush::FileSystemFlush(FileSystemFlush&&) noexcept = default;

FileSystemFlush& FileSystemFlush::operator=(FileSystemFlush&&) noexcept = default;

FileSystemFlush::~FileSystemFlush() = default;

std::expected<void, std::string> FileSystemFlush::flush(const std::filesystem::path& folder) const {
    // Windows flushes a file at a time, each reporting its own failures.
    return flush_file_system(folder);
}

}  // namespace larkspur::platform

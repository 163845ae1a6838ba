#pragma once

// Writes that survive a power cut. A file system may keep what was written,
// and the names made, renamed or removed in a folder, in memory for seconds
// after the calls return; a cut then loses them, or leaves a new name on a
// file whose data never reached the disk. What the launcher trusts on its
// next start goes through these.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace larkspur::platform {

// Forces the names in `folder` (files made, renamed or removed in it) to
// stable storage. Windows: its rename already goes through to the disk where
// the file system journals names (see rename_replacing), and a folder that
// cannot be flushed on its own counts as done. Fails with the system's text.
std::expected<void, std::string> flush_folder(const std::filesystem::path& folder);

// The file system that holds a folder, taken before the work that writes
// there, and forced to stable storage once that work is done. Linux reports
// to a descriptor only the write-back failures after it was opened, so it is
// opened before the first write.
class FileSystemFlush {
public:
    static std::expected<FileSystemFlush, std::string> open(const std::filesystem::path& folder);

    FileSystemFlush(FileSystemFlush&& other) noexcept;
    FileSystemFlush& operator=(FileSystemFlush&& other) noexcept;
    FileSystemFlush(const FileSystemFlush&) = delete;
    FileSystemFlush& operator=(const FileSystemFlush&) = delete;
    ~FileSystemFlush();

    // Forces the tree below `folder` (on this file system) to stable
    // storage: Linux flushes the whole file system (one syncfs), Windows each
    // file below `folder` (see flush_file_system). Fails with the system's
    // text, also when earlier writes there failed to reach the disk.
    std::expected<void, std::string> flush(const std::filesystem::path& folder) const;

private:
    explicit FileSystemFlush(int descriptor) : descriptor_(descriptor) {}

    int descriptor_ = -1;  // the folder's, on Linux
};

// Replaces the file at `path` with one that holds `content`, so that after a
// power cut at any moment `path` holds what it held before or the whole of
// `content`, never less: written to `temporary` (created, or emptied), forced
// to stable storage, renamed over `path`, and the folder flushed. Fails with
// the system's text; a temporary file that was written stays.
std::expected<void, std::string> replace_file_durably(const std::filesystem::path& path,
                                                      const std::filesystem::path& temporary,
                                                      std::string_view content);

// `path` renamed to `to` (replacing a file of that name) and the rename
// forced to stable storage, in both folders when they differ.
std::expected<void, std::string> rename_durably(const std::filesystem::path& from,
                                                const std::filesystem::path& to);

// The whole content of the file at `path`, when it holds at most `limit`
// bytes; the system's text otherwise ("File too large" past the limit).
std::expected<std::string, std::string> read_whole_file(
    const std::filesystem::path& path,
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

}  // namespace larkspur::platform

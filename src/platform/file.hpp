#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace larkspur::platform {

// A file opened for writing only. Every failure carries the system's text.
class OutputFile {
public:
    enum class Mode {
        append,    // created when missing, written after its end
        truncate,  // created when missing, emptied when present
    };

    static std::expected<OutputFile, std::string> open(const std::filesystem::path& path, Mode mode,
                                                       bool executable = false);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Closes a file that was not closed, ignoring the outcome.
    ~OutputFile();

    // Writes all the bytes, in order.
    std::expected<void, std::string> write(std::span<const std::byte> bytes);

    // Closes the file; a write failure that only shows now is reported here.
    // The data is not forced to stable storage (flush() does that).
    std::expected<void, std::string> close();

    // Forces what was written so far to stable storage, with the size the
    // file has now; returns once it is there.
    std::expected<void, std::string> flush() const;

    // Asks the system to start writing what was written so far to the disk,
    // without waiting for it (Linux), so that a later flush finds it written;
    // nothing to do where the system has no such request. Fails with the
    // system's text when earlier writes of the file failed to reach the disk.
    std::expected<void, std::string> start_write_back();

private:
    explicit OutputFile(std::intptr_t handle) : handle_(handle) {}

    std::intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE
};

// What tells one state of a file from another without reading it: the file
// itself (device and file number; on Windows the volume's serial number and
// the file index), its size, and when its data and its metadata last changed.
// Every write changes the change time, so two equal identities of a file mean
// nothing wrote it between them, provided it was `settled` at the first.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // in the system's own units
    std::int64_t changed = 0;
    // False when the file changed within the system clock's current tick: a
    // write later in the same tick would leave both times as they are.
    bool settled = false;

    // The same file, unchanged (whether it was settled aside).
    bool same_as(const FileIdentity& other) const {
        return device == other.device && file == other.file && size == other.size &&
               modified == other.modified && changed == other.changed;
    }
};

// A file opened for reading only, read in order or at any offset. Every
// failure carries the system's text.
class InputFile {
public:
    static std::expected<InputFile, std::string> open(const std::filesystem::path& path);
    // The file `relative` below the folder `root`: '/'-separated components,
    // none of them "." or "..", as bytes on Linux and UTF-8 on Windows.
    static std::expected<InputFile, std::string> open_below(const std::filesystem::path& root,
                                                            std::string_view relative);

    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // The size when the file was opened.
    std::uint64_t size() const { return size_; }

    // The file's identity as it is now.
    std::expected<FileIdentity, std::string> identity() const;

    // Reads the next bytes, up to the span's size; 0 at the end.
    std::expected<std::size_t, std::string> read(std::span<unsigned char> bytes);

    // Reads from `offset`, up to the span's size; 0 past the end. Leaves the
    // position of read() alone.
    std::expected<std::size_t, std::string> read_at(std::uint64_t offset,
                                                    std::span<unsigned char> bytes) const;

private:
    friend class OutputTree;  // clones the file from its handle
    InputFile(std::intptr_t handle, std::uint64_t size) : handle_(handle), size_(size) {}

    std::intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;  // where read() goes on
};

// Opens a file for reading through C's stream functions (which libraries such
// as libzip take), not inherited by programs started later; the caller closes
// it with fclose. Fails with the system's text.
std::expected<std::FILE*, std::string> open_for_reading(const std::filesystem::path& path);

// `path` in the form in which the system takes it whole, however long: on
// Windows absolute with the "\\?\" prefix, for std::filesystem calls on
// paths that may pass 260 characters; on Linux `path` itself.
std::filesystem::path whole_path(const std::filesystem::path& path);

// Removes `path` and, for a folder, everything below it, however long the
// paths inside; nothing to remove is success. Read-only files go too, and a
// file with another name elsewhere keeps its attributes there. Fails with the
// system's text.
// Once `stop` is triggered it stops between two entries and fails with
// SHUTTING_DOWN_TEXT, leaving the rest for a later removal.
std::expected<void, std::string> remove_tree(const std::filesystem::path& path,
                                             std::stop_token stop = {});

// Forces what was written to the file system that holds `folder` (the folder
// itself, everything below it, and all else written there) to stable storage,
// so that a power cut after it loses none of it. Linux: one syncfs; Windows:
// each file below `folder` flushed (but one that is also named elsewhere, a
// hard link, and that is read-only or another program holds open: it was
// flushed when it was first written). Fails with the system's text, also when
// earlier writes there failed to reach the disk.
std::expected<void, std::string> flush_file_system(const std::filesystem::path& folder);

// How many more files and folders this user may make on the file system that
// holds `folder`, where it has a fixed number of them (its inodes); nothing
// where it has no such limit (Windows; file systems that make inodes as they
// need them). Fails with the system's text.
std::expected<std::optional<std::uint64_t>, std::string> free_inodes(
    const std::filesystem::path& folder);

}  // namespace larkspur::platform

/*
 * Reads and writes files through raw descriptors, and syncs, measures and removes folders. An
 * InputFile or OutputFile owns one descriptor, and -1 marks one that has been given away or
 * closed; moving hands it over and the destructor closes what is left. Errors are returned as
 * text, taken from errno before another call can change it. Destructors drop the result of close,
 * so a writer who must hear of a late failure calls OutputFile::close itself.
 */
#include "platform/file.hpp"

#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/posix/descriptor.hpp"
#include "platform/shutdown.hpp"

namespace larkspur::platform {
namespace {

std::string system_text(int error) {
    return std::generic_category().message(error);
}

}  // namespace

std::expected<OutputFile, std::string> OutputFile::open(const std::filesystem::path& path,
                                                        Mode mode, bool executable) {
    // Append adds to what the file holds; any other mode empties it at open. The permissions count
    // only when the file is created, so an existing one keeps its own.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::append ? O_APPEND : O_TRUNC);
    // The umask narrows these as usual.
    const mode_t permissions = executable ? 0777 : 0666;
    int descriptor = -1;
    // A signal can interrupt an open that blocks, which is no failure of the file.
    do {
        descriptor = ::open(path.c_str(), flags, permissions);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return std::unexpected(system_text(errno));
    return OutputFile(descriptor);
}

std::expected<InputFile, std::string> InputFile::open(const std::filesystem::path& path) {
    int descriptor = -1;
    do {
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return std::unexpected(system_text(errno));
    // Closes the descriptor on the early returns below; release ends that ownership once the
    // InputFile takes over.
    Descriptor owned(descriptor);
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return std::unexpected(system_text(errno));
    // Only a file has contents to read in order (a folder, a device or a pipe
    // is not what the caller named).
    if (!S_ISREG(status.st_mode))
        return std::unexpected(system_text(S_ISDIR(status.st_mode) ? EISDIR : EINVAL));
    // Files are mostly read from start to end: a larger read-ahead.
    ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The size is a snapshot from the open. Reads don't consult it, so they also see what is added
    // to the file later.
    return InputFile(owned.release(), static_cast<std::uint64_t>(status.st_size));
}

std::expected<InputFile, std::string> InputFile::open_below(const std::filesystem::path& root,
                                                            std::string_view relative) {
    // Joined as text: root /a with b/c gives /a/b/c, and with /b gives /a//b, still below the
    // root. The path type's own / operator would drop the root for an absolute right side.
    return open(root.native() + "/" + std::string(relative));
}

InputFile::InputFile(InputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), size_(other.size_), position_(other.position_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    // Without this check a self-move would close the very descriptor it is about to keep.
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, -1);
        size_ = other.size_;
        position_ = other.position_;
    }
    return *this;
}

InputFile::~InputFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Moves the position by what was really read, and leaves it alone on failure. A 10-byte file read
// through a 4-byte buffer gives 4, 4, 2 and then 0, which marks the end.
std::expected<std::size_t, std::string> InputFile::read(std::span<unsigned char> bytes) {
    auto got = read_at(position_, bytes);
    if (got) position_ += *got;
    return got;
}

// pread takes its offset from the argument and leaves the descriptor's own alone, so these calls
// don't disturb the position that read keeps. The count may be less than the buffer holds.
std::expected<std::size_t, std::string> InputFile::read_at(std::uint64_t offset,
                                                           std::span<unsigned char> bytes) const {
    for (;;) {
        const ssize_t got = ::pread(static_cast<int>(handle_), bytes.data(), bytes.size(),
                                    static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(system_text(errno));
    }
}

std::expected<FileIdentity, std::string> InputFile::identity() const {
    struct stat status {};
    if (::fstat(static_cast<int>(handle_), &status) != 0)
        return std::unexpected(system_text(errno));
    // File times are taken from the coarse clock (a few milliseconds a
    // tick), read here after the status: a change time before the tick
    // that is running is one that any later write moves on.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const auto nanoseconds = [](const timespec& time) {
        // Widened before multiplying, so that the product is computed in 64 bits whatever the
        // width of tv_sec.
        return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    // With a 4 ms tick, a file changed at 8 ms and examined while the clock still says 8 is not
    // settled: another write in that tick could leave the same change time. Once the clock says
    // 12, it is.
    const std::int64_t changed = nanoseconds(status.st_ctim);
    return FileIdentity{
        .device = static_cast<std::uint64_t>(status.st_dev),
        .file = static_cast<std::uint64_t>(status.st_ino),
        .size = static_cast<std::uint64_t>(status.st_size),
        .modified = nanoseconds(status.st_mtim),
        .changed = changed,
        .settled = changed < nanoseconds(now),
    };
}

std::filesystem::path whole_path(const std::filesystem::path& path) {
    return path;
}

std::expected<std::FILE*, std::string> open_for_reading(const std::filesystem::path& path) {
    // The e sets close-on-exec, like O_CLOEXEC above. The caller owns the stream and has to fclose
    // it.
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) return std::unexpected(system_text(errno));
    return file;
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

OutputFile::~OutputFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::expected<void, std::string> OutputFile::write(std::span<const std::byte> bytes) {
    if (handle_ < 0) return std::unexpected(system_text(EBADF));
    // One call may take only part of the data: if 4 of 10 bytes are written, the next turn offers
    // the other 6. After an error, the part already written stays in the file.
    while (!bytes.empty()) {
        const ssize_t written = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_text(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, std::string> OutputFile::flush() const {
    if (handle_ < 0) return std::unexpected(system_text(EBADF));
    // Syncs the contents and the metadata needed to read them back, such as the size, but not the
    // file times. The name of a new file belongs to its folder, which flush_folder syncs.
    if (::fdatasync(static_cast<int>(handle_)) != 0) return std::unexpected(system_text(errno));
    return {};
}

// Offset 0 and length 0 cover the whole file. This neither waits for the data nor writes metadata,
// so flush is still needed for durability.
std::expected<void, std::string> OutputFile::start_write_back() {
    if (handle_ < 0) return std::unexpected(system_text(EBADF));
    // Only a start: it reports a write-back that already failed, not the one
    // it starts.
    if (::sync_file_range(static_cast<int>(handle_), 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
        return std::unexpected(system_text(errno));
    return {};
}

std::expected<void, std::string> OutputFile::close() {
    // Cleared before closing, so that the destructor can't close the same number again after the
    // system has given it to another file. A second close therefore gets EBADF.
    const auto descriptor = static_cast<int>(std::exchange(handle_, -1));
    if (descriptor < 0) return std::unexpected(system_text(EBADF));
    // Linux releases the descriptor even when close reports an error, so it
    // is never retried.
    if (::close(descriptor) != 0 && errno != EINTR) return std::unexpected(system_text(errno));
    return {};
}

}  // namespace larkspur::platform

namespace larkspur::platform {

std::expected<void, std::string> flush_file_system(const std::filesystem::path& folder) {
    const Descriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) return std::unexpected(system_text(errno));
    if (::syncfs(opened.get()) != 0) return std::unexpected(system_text(errno));
    return {};
}

std::expected<std::optional<std::uint64_t>, std::string> free_inodes(
    const std::filesystem::path& folder) {
    struct statvfs status {};
    if (::statvfs(folder.c_str(), &status) != 0) return std::unexpected(system_text(errno));
    // File systems without a fixed number of inodes (btrfs, a tmpfs mounted
    // with nr_inodes=0) count none at all.
    if (status.f_files == 0) return std::optional<std::uint64_t>();
    // Counts the inodes open to unprivileged users. Zero here means that none are left, while the
    // empty optional above means there is no count to go by.
    return std::optional<std::uint64_t>(status.f_favail);
}

// Works depth first, because a folder must be empty before it can be removed. A path that is
// already gone counts as success, so a removal cut short by a stop or an error can simply be run
// again.
std::expected<void, std::string> remove_tree(const std::filesystem::path& path,
                                             std::stop_token stop) {
    namespace fs = std::filesystem;
    std::error_code error;
    // Doesn't follow links: a link to a folder is removed as a link and its target is left
    // untouched.
    const auto status = fs::symlink_status(path, error);
    if (error) {
        if (error == std::errc::no_such_file_or_directory) return {};
        return std::unexpected(error.message());
    }
    if (status.type() == fs::file_type::directory) {
        // Each entry is removed as soon as it is listed, which the listing of
        // the rest survives.
        for (fs::directory_iterator entry(path, error), end; !error && entry != end;
             entry.increment(error)) {
            if (stop.stop_requested()) return std::unexpected(std::string(SHUTTING_DOWN_TEXT));
            if (auto removed = remove_tree(entry->path(), stop); !removed) return removed;
        }
        // The loop also ends when the listing fails, and only a folder listed to its end may go on
        // to be removed.
        if (error) return std::unexpected(error.message());
    }
    fs::remove(path, error);
    if (error) return std::unexpected(error.message());
    return {};
}

}  // namespace larkspur::platform

#include "game/extract/output.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace larkspur::game::extraction {
namespace {

constexpr mode_t FOLDER_MODE = 0777;

// Writes `size` bytes; returns 0 or the errno value of the failed write.
int write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

}  // namespace

std::string system_text(int error) {
    return std::generic_category().message(error);
}

FileWriter::FileWriter(std::stop_token stop)
    : piece_(std::make_unique_for_overwrite<unsigned char[]>(PIECE_SIZE)), stop_(std::move(stop)) {}

void FileWriter::begin(int fd, std::optional<std::uint64_t> declared_size) {
    fd_ = fd;
    limit_ = declared_size;
    written_ = {0, false, crc32_z(0, nullptr, 0), 0};
}

bool FileWriter::write(std::size_t size) {
    if (stop_.stop_requested()) {
        written_.error = ECANCELED;
        return false;
    }
    if (limit_ && size > *limit_ - written_.size) {
        written_.past_declared_size = true;
        return false;
    }
    // The CRC goes first, while the piece is still in the CPU's cache.
    written_.crc = crc32_.update(written_.crc, piece_.get(), size);
    written_.size += size;
    written_.error = write_all(fd_, piece_.get(), size);
    return written_.error == 0;
}

std::string FileWriter::failure(std::string_view name) const {
    if (written_.past_declared_size)
        return "entry " + std::string(name) + ": data longer than its declared size";
    return system_text(written_.error);
}

std::expected<int, std::string> Folders::open(std::string_view folder) {
    while (folder.ends_with('/'))
        folder.remove_suffix(1);
    if (folder.empty()) return target_fd_;
    if (last_fd_ && folder == last_) return last_fd_.get();

    platform::Descriptor step;
    int at = target_fd_;
    std::string component;
    for (std::size_t start = 0; start <= folder.size();) {
        const auto end = std::min(folder.find('/', start), folder.size());
        component.assign(folder.substr(start, end - start));
        start = end + 1;
        if (component.empty()) continue;
        const int made = ::mkdirat(at, component.c_str(), FOLDER_MODE) == 0 ? 0 : errno;
        if (made != 0 && made != EEXIST) return std::unexpected(system_text(made));
        platform::Descriptor next(
            ::openat(at, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Something that is not a folder under this name: what mkdirat said.
        if (!next) return std::unexpected(system_text(made != 0 ? made : errno));
        step = std::move(next);
        at = step.get();
    }
    if (!step) return target_fd_;
    last_.assign(folder);
    last_fd_ = std::move(step);
    return last_fd_.get();
}

}  // namespace larkspur::game::extraction

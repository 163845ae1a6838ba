/*
 * Forces written data to disk through folder descriptors. A lone folder is opened, synced and
 * closed in one call, while FileSystemFlush keeps its folder open so that flush can be repeated
 * for the file system it lies on. Failures come back as the text of errno.
 */
#include "platform/durable.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/descriptor.hpp"

namespace larkspur::platform {
namespace {

std::string system_text(int error) {
    return std::generic_category().message(error);
}

// An empty path, such as the parent of a bare file name, stands for the current folder, since open
// fails on an empty string.
Descriptor open_folder(const std::filesystem::path& folder) {
    return Descriptor(
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

std::expected<void, std::string> flush_folder(const std::filesystem::path& folder) {
    const Descriptor opened = open_folder(folder);
    if (!opened) return std::unexpected(system_text(errno));
    if (::fsync(opened.get()) != 0) return std::unexpected(system_text(errno));
    return {};
}

std::expected<FileSystemFlush, std::string> FileSystemFlush::open(
    const std::filesystem::path& folder) {
    Descriptor opened = open_folder(folder);
    if (!opened) return std::unexpected(system_text(errno));
    return FileSystemFlush(opened.release());
}

FileSystemFlush::FileSystemFlush(FileSystemFlush&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

FileSystemFlush& FileSystemFlush::operator=(FileSystemFlush&& other) noexcept {
    if (this != &other) {
        // The old descriptor ends up in `closing`, which closes it at the end of this block, after
        // the new one is in place.
        const Descriptor closing(std::exchange(descriptor_, std::exchange(other.descriptor_, -1)));
    }
    return *this;
}

FileSystemFlush::~FileSystemFlush() {
    const Descriptor closing(descriptor_);
}

std::expected<void, std::string> FileSystemFlush::flush(const std::filesystem::path&) const {
    // syncfs reports the write-back failures of the file system since this
    // descriptor was opened, whoever wrote the data.
    if (::syncfs(descriptor_) != 0) return std::unexpected(system_text(errno));
    return {};
}

}  // namespace larkspur::platform

#pragma once

// A small btrfs file system, kept in a file of the test and mounted through
// a loop device on a folder of the test, for a file system that makes clones
// (reflinks); unmounted again on destruction (before the test folder is
// removed). It needs root and btrfs-progs: error() says what is missing.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "support/child_process.hpp"

namespace larkspur::fixtures {

class LoopBtrfs {
public:
    // The image and the mount point go below `folder`.
    explicit LoopBtrfs(const std::filesystem::path& folder)
        : image_(folder / "btrfs.img"), mount_(folder / "btrfs") {
        std::filesystem::create_directories(mount_);
        // Sparse: only what the test writes takes room.
        std::ofstream(image_).close();
        std::filesystem::resize_file(image_, IMAGE_SIZE);
        const auto made = run_to_end({"/usr/sbin/mkfs.btrfs", "-q", image_.string()});
        if (made.status != 0) {
            error_ = "mkfs.btrfs failed (btrfs-progs missing?): " + made.output;
            return;
        }
        const auto mounted =
            run_to_end({"/usr/bin/mount", "-o", "loop", image_.string(), mount_.string()});
        if (mounted.status != 0) error_ = "mounting a loop device failed: " + mounted.output;
    }
    ~LoopBtrfs() {
        if (error_.empty() && ::umount2(mount_.c_str(), 0) != 0)
            ::umount2(mount_.c_str(), MNT_DETACH);
    }
    LoopBtrfs(const LoopBtrfs&) = delete;
    LoopBtrfs& operator=(const LoopBtrfs&) = delete;

    // Empty once mounted.
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return mount_; }

private:
    // btrfs's smallest is about 110 MiB.
    static constexpr std::uintmax_t IMAGE_SIZE = 256ULL * 1024 * 1024;

    std::filesystem::path image_;
    std::filesystem::path mount_;
    std::string error_;
};

// Whether the file's first extent is shared with another file (a clone's
// is), as the file system reports it.
inline bool shares_blocks(const std::filesystem::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    // The map and room for one extent after it, as the call takes them.
    alignas(fiemap) unsigned char room[sizeof(fiemap) + sizeof(fiemap_extent)] = {};
    auto* map = reinterpret_cast<fiemap*>(room);
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 1;
    const bool mapped = ::ioctl(descriptor, FS_IOC_FIEMAP, map) == 0;
    ::close(descriptor);
    return mapped && map->fm_mapped_extents == 1 &&
           (map->fm_extents[0].fe_flags & FIEMAP_EXTENT_SHARED) != 0;
}

}  // namespace larkspur::fixtures

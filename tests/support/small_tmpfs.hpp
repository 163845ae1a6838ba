#pragma once

// A tmpfs of a fixed size mounted on a folder of the test, for a disk that
// really fills up; unmounted again on destruction (before the test folder is
// removed). Mounting needs root: error() is EPERM elsewhere.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/mount.h>

namespace larkspur::fixtures {

class SmallTmpfs {
public:
    // `size` as mount takes it: "64k", "6m" or a count of bytes; `inodes`,
    // how many files and folders it holds (its root among them), when not
    // the system's default.
    explicit SmallTmpfs(std::filesystem::path folder, const std::string& size = "64k",
                        std::optional<std::uint64_t> inodes = std::nullopt)
        : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        std::string options = "size=" + size + ",mode=0700";
        if (inodes) options += ",nr_inodes=" + std::to_string(*inodes);
        if (::mount("larkspur-test", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    options.c_str()) != 0) {
            error_ = errno;
        }
    }
    ~SmallTmpfs() {
        if (error_ == 0 && ::umount2(folder_.c_str(), 0) != 0) {
            ::umount2(folder_.c_str(), MNT_DETACH);
        }
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    int error() const { return error_; }

    // Gives the file system a new size (and number of inodes), as freeing or
    // adding space would; 0 or the errno.
    int resize(const std::string& size, std::optional<std::uint64_t> inodes = std::nullopt) {
        std::string options = "size=" + size;
        if (inodes) options += ",nr_inodes=" + std::to_string(*inodes);
        return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV,
                       options.c_str()) == 0
                   ? 0
                   : errno;
    }

private:
    std::filesystem::path folder_;
    int error_ = 0;
};

}  // namespace larkspur::fixtures

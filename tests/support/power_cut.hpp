#pragma once

// A disk whose power a test can cut: an ext4 file system in an image file of
// the test's own, mounted through a loop device. The cut stops the file
// system at once (godown: not even the journal's pending commit is written),
// ends every process that still uses it, and mounts it again, so that the
// journal replays and the folder shows what a machine finds on its disk
// after a power cut at that moment. Mounting needs root and loop devices:
// elsewhere make() says why it cannot, and the tests skip.
//
//   auto disk = PowerCutDisk::make({.noauto_da_alloc = true});
//   if (!disk) GTEST_SKIP() << disk.error();
//   ... work under (*disk)->folder() ...
//   ASSERT_TRUE((*disk)->cut(&driver));

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::fixtures {

class PowerCutDisk {
public:
    struct Options {
        // ext4's mount option that stops it from flushing a file renamed
        // over another one or truncated to nothing (auto_da_alloc, on by
        // default, papers over programs that replace files without a flush).
        bool noauto_da_alloc = false;
        std::uint64_t megabytes = 64;
    };

    // Makes the image (a sparse file, mkfs.ext4) and mounts it; the reason
    // when this machine cannot.
    static std::expected<std::unique_ptr<PowerCutDisk>, std::string> make(Options options);

    // Unmounts the file system and frees its loop device, whatever happened.
    ~PowerCutDisk();
    PowerCutDisk(const PowerCutDisk&) = delete;
    PowerCutDisk& operator=(const PowerCutDisk&) = delete;

    // Where the file system is mounted.
    const std::filesystem::path& folder() const { return mount_point_; }

    // Forces everything written so far to the image, as time does for an
    // install done long ago.
    std::expected<void, std::string> settle() const;

    // The power cut: the file system stops taking writes, `user` (a process
    // working on it, with everything it started) is killed, so is any other
    // process that still has a file or folder on it, and it is mounted again.
    std::expected<void, std::string> cut(ChildProcess* user = nullptr);

private:
    PowerCutDisk(Options options, TempDir place);

    std::expected<void, std::string> mount() const;
    std::expected<void, std::string> unmount() const;
    void free_loop_devices() const;

    Options options_;
    TempDir place_;
    std::filesystem::path image_;
    std::filesystem::path mount_point_;
    bool mounted_ = false;
};

}  // namespace larkspur::fixtures

// Extraction onto a disk too small for what the entries take: a tmpfs of a
// fixed size, or of a fixed number of inodes, holds the target. Each file
// takes whole blocks and an inode, and each folder that the paths name or
// imply takes a block and an inode, counted once. The room is checked before
// the first entry is written, from the whole file and as the archive arrives
// alike; a file the stream could not finish gives its room back at once.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "game/disk_space.hpp"
#include "game/extract.hpp"
#include "game/extract/disk_use.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/recording_channel.hpp"
#include "support/release_archive.hpp"
#include "support/small_tmpfs.hpp"
#include "support/streamed_extraction.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::game {
namespace {

namespace fs = std::filesystem;

TEST(FoldersBeyond, CountsTheFoldersOfAPathAfterWhereItPartsFromTheOneBefore) {
    struct Case {
        const char* before;
        const char* path;
        std::uint64_t folders;
    };
    for (const auto& [before, path, folders] : std::vector<Case>{
             {"", "readme.txt", 0},
             {"", "data/sub/file.bin", 2},
             {"", "data/sub/", 2},  // a folder's own path
             {"data/sub/", "data/sub/file.bin", 0},
             {"data/sub/a.bin", "data/sub/b.bin", 0},
             {"data/sub/a.bin", "data/other/b.bin", 1},
             {"data/a.bin", "data.pak/b.bin", 1},  // parts within the first name
             {"data\\a.bin", "data\\sub\\b.bin", 1},
             {"x/y/z/", "a/y/z/f", 3},
         }) {
        EXPECT_EQ(extraction::folders_beyond(before, path), folders) << before << " then " << path;
    }
}

// Whether the archive is unpacked as it arrives, or from the whole file.
class SmallExtractionDisk : public testing::TestWithParam<bool> {
protected:
    // 0, or the errno of the mount (EPERM where mounting is not permitted).
    int mount(const std::string& size, std::optional<std::uint64_t> inodes = std::nullopt) {
        tmpfs_.emplace(disk_, size, inodes);
        return tmpfs_->error();
    }
    void TearDown() override { tmpfs_.reset(); }

    fs::path archive() const { return scratch_.path() / "release.zip"; }
    fs::path target() const { return disk_ / "game.new"; }

    // The archive unpacked into the target; as it arrives, its download is
    // written in `downloads`.
    std::expected<void, UnpackFailure> extract(const fs::path& downloads) {
        if (!GetParam()) return extract_release(archive(), target(), progress_);
        fs::create_directories(downloads);
        auto run = fixtures::extract_streamed(archive(), downloads, target(), progress_);
        streamed_entries_ = run.streamed_entries;
        return run.result;
    }

    // The extraction was refused for want of room, with `text`, before it
    // wrote anything.
    void expect_refused(const std::expected<void, UnpackFailure>& extracted,
                        const std::string& text) const {
        ASSERT_FALSE(extracted);
        EXPECT_EQ(extracted.error().fault, UnpackFailure::Fault::system);
        EXPECT_EQ(extracted.error().text, text);
        ASSERT_TRUE(fs::is_directory(target()));
        EXPECT_TRUE(fs::is_empty(target()));
    }

    std::uint64_t free_inodes() const {
        struct statvfs status {};
        EXPECT_EQ(::statvfs(disk_.c_str(), &status), 0);
        return status.f_favail;
    }

    fixtures::TempDir scratch_;
    fs::path disk_ = scratch_.path() / "disk";
    std::optional<fixtures::SmallTmpfs> tmpfs_;
    fixtures::RecordingChannel progress_;
    std::size_t streamed_entries_ = 0;
};

TEST_P(SmallExtractionDisk, MoreFilesAndFoldersThanFreeInodesAreRefusedBeforeAnyIsWritten) {
    const int mounted = mount("64m", 300);
    if (mounted == EPERM) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    ASSERT_EQ(mounted, 0);
    // 200 files in folders of their own below one: 401 inodes, in 2 MB.
    std::vector<fixtures::ArchiveEntry> entries;
    for (int i = 0; i < 200; ++i)
        entries.push_back({"data/" + std::to_string(i) + "/file.txt", "x"});
    ASSERT_TRUE(fixtures::write_zip(archive(), entries));
    const std::uint64_t free = free_inodes();

    // The target itself took one.
    expect_refused(extract(scratch_.path() / "downloads"), not_enough_inodes_text(401, free - 1));
}

TEST_P(SmallExtractionDisk, FilesAndFoldersThatTakeEveryFreeInodeAreUnpacked) {
    // Room for the stream beside its 64 MiB margin, and just over its
    // margin of inodes: it stops within the folders, which the rest shares.
    const int mounted = mount("128m", 6000);
    if (mounted == EPERM) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    ASSERT_EQ(mounted, 0);
    constexpr int FOLDERS = 30;
    // What the target (and, as the archive arrives, the marker file that
    // the stream's fixture leaves in it meanwhile) and the folders leave.
    const std::uint64_t marker = GetParam() ? 1 : 0;
    const std::uint64_t files = free_inodes() - 1 - marker - FOLDERS;
    std::vector<fixtures::ArchiveEntry> entries;
    for (std::uint64_t i = 0; i < files; ++i)
        entries.push_back({"d" + std::to_string(i % FOLDERS) + "/" + std::to_string(i), "x"});
    std::ranges::sort(entries, {}, &fixtures::ArchiveEntry::name);
    ASSERT_TRUE(fixtures::write_zip(archive(), entries));

    const auto extracted = extract(scratch_.path() / "downloads");
    ASSERT_TRUE(extracted) << extracted.error().text;
    EXPECT_EQ(free_inodes(), marker);
    EXPECT_EQ(fixtures::read_file(target() / "d7" / std::to_string(FOLDERS + 7)), "x");
    if (GetParam()) {
        EXPECT_GT(streamed_entries_, 0u);
        EXPECT_LT(streamed_entries_, files) << "the stream stops at its margin";
    }
}

TEST_P(SmallExtractionDisk, EveryFolderOfDeepPathsIsChargedABlockOnce) {
    const int mounted = mount("4m");
    if (mounted == EPERM) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    ASSERT_EQ(mounted, 0);
    // 20 chains of 100 folders, each with two files; the second files come
    // after all the first ones, so that no chain's paths come together.
    std::vector<fixtures::ArchiveEntry> entries;
    for (const char* file : {"a.txt", "b.txt"}) {
        for (int chain = 0; chain < 20; ++chain) {
            std::string name = "c" + std::to_string(chain) + "/";
            for (int depth = 1; depth < 100; ++depth)
                name += "d/";
            entries.push_back({name + file, "x"});
        }
    }
    ASSERT_TRUE(fixtures::write_zip(archive(), entries));
    const auto free = fs::space(disk_).available;

    // 40 files and 2,000 folders, a block each.
    expect_refused(extract(scratch_.path() / "downloads"),
                   not_enough_space_text((40 + 2000) * DISK_BLOCK, free));
}

TEST_P(SmallExtractionDisk, AFileTooLargeForTheStreamsRoomLeavesItForTheWholeArchive) {
    // The stream may fill the disk up to 64 MiB beside the download: it
    // stops within the large file, which then fits once that is given back.
    const int mounted = mount("100m");
    if (mounted == EPERM) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    ASSERT_EQ(mounted, 0);
    constexpr std::uintmax_t LARGE = 80 << 20;
    const fs::path release = scratch_.path() / "release";
    fs::create_directories(release);
    fixtures::write_file(release / "a.txt", "aaaa\n");
    fixtures::write_file(release / "large.bin", "");
    fs::resize_file(release / "large.bin", LARGE);
    const auto made = fixtures::run_to_end({"/usr/bin/python3", LARKSPUR_ZIP_VARIANTS,
                                            release.string(), archive().string(), "--descriptors"});
    ASSERT_EQ(made.status, 0) << made.output;

    const auto extracted = extract(disk_ / "downloads");
    ASSERT_TRUE(extracted) << extracted.error().text;
    EXPECT_EQ(fixtures::read_file(target() / "a.txt"), "aaaa\n");
    EXPECT_EQ(fs::file_size(target() / "large.bin"), LARGE);
    EXPECT_EQ(fixtures::read_file(target() / "large.bin"), std::string(LARGE, '\0'));
    if (GetParam()) {
        EXPECT_EQ(streamed_entries_, 1u) << "the stream stops within large.bin";
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, SmallExtractionDisk, testing::Bool(), [](const auto& tested) {
    return std::string(tested.param ? "Streamed" : "WholeFile");
});

}  // namespace
}  // namespace larkspur::game

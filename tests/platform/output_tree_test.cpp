// Files cloned into an output tree on real file systems: on btrfs a clone
// shares the source's blocks yet is a file of its own, which nothing written
// to the source afterwards reaches; where there are no clones nothing is
// left under the name. A file's identity tells a write in place apart.
#include "platform/output_tree.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.hpp"
#include "support/files.hpp"
#include "support/loop_btrfs.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::platform {
namespace {

namespace fs = std::filesystem;
using fixtures::read_file;

constexpr std::size_t FILE_SIZE = 256 * 1024;

ino_t inode_of(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Overwrites the file's first byte in place, through a descriptor of its own.
void write_in_place(const fs::path& path, char byte) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::pwrite(descriptor, &byte, 1, 0), 1);
    ::close(descriptor);
}

class Clones : public testing::Test {
protected:
    // The installed release and the tree below `root`, on one file system.
    void prepare(const fs::path& root) {
        installed_ = root / "game";
        fs::create_directories(installed_ / "data");
        fs::create_directories(root / "game.new");
        content_ = fixtures::noise(FILE_SIZE, 7);
        fixtures::write_file(installed_ / "data/level.bin", content_);
        auto tree = OutputTree::open(root / "game.new");
        ASSERT_TRUE(tree) << tree.error();
        tree_.emplace(std::move(*tree));
        ASSERT_TRUE(tree_->enter("data"));
        auto source = InputFile::open_below(installed_, "data/level.bin");
        ASSERT_TRUE(source) << source.error();
        source_.emplace(std::move(*source));
    }

    fixtures::TempDir scratch_{"larkspur-clones"};
    fs::path installed_;
    std::string content_;
    std::optional<OutputTree> tree_;
    std::optional<InputFile> source_;
};

TEST_F(Clones, OnBtrfsACloneSharesTheBlocksButNoWriteToTheSourceReachesIt) {
    const fixtures::LoopBtrfs btrfs(scratch_.path() / "disk");
    if (!btrfs.error().empty()) GTEST_SKIP() << btrfs.error();
    prepare(btrfs.path());
    // An fd of the installed release held open from before, as a running
    // game holds its files.
    const int held = ::open((installed_ / "data/level.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);

    EXPECT_TRUE(tree_->clones(*source_));
    ASSERT_TRUE(tree_->clone("level.bin", *source_, false));
    const fs::path cloned = btrfs.path() / "game.new/data/level.bin";
    EXPECT_EQ(read_file(cloned), content_);
    EXPECT_NE(inode_of(cloned), inode_of(installed_ / "data/level.bin"));
    EXPECT_TRUE(fixtures::shares_blocks(cloned)) << "a reflink, not a copy";
    EXPECT_EQ(fs::status(cloned).permissions() & fs::perms::owner_exec, fs::perms::none);

    ASSERT_EQ(::pwrite(held, "XY", 2, 1000), 2);
    ::close(held);
    EXPECT_EQ(read_file(cloned), content_);
    EXPECT_NE(read_file(installed_ / "data/level.bin"), content_);

    // A clone over a file of that name replaces it, executable as asked.
    ASSERT_TRUE(tree_->clone("level.bin", *source_, true));
    EXPECT_EQ(read_file(cloned), read_file(installed_ / "data/level.bin"));
    EXPECT_NE(fs::status(cloned).permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(Clones, WhereTheFileSystemHasNoneNothingIsLeftUnderTheName) {
    const fixtures::SmallTmpfs tmpfs(scratch_.path() / "disk", "8m");
    if (tmpfs.error() != 0) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    prepare(scratch_.path() / "disk");

    EXPECT_FALSE(tree_->clones(*source_));
    EXPECT_FALSE(tree_->clone("level.bin", *source_, false));
    EXPECT_FALSE(fs::exists(scratch_.path() / "disk/game.new/data/level.bin"));
}

TEST_F(Clones, AFileWrittenInPlaceHasAnotherIdentity) {
    prepare(scratch_.path());
    // Once the clock's tick in which it was written has passed, any later
    // write moves its change time on.
    auto found = source_->identity();
    for (int tries = 0; found && !found->settled && tries < 200; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        found = source_->identity();
    }
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->settled);
    EXPECT_EQ(found->size, FILE_SIZE);
    const auto again = source_->identity();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->same_as(*found));

    // The same size, the same file: only the times tell.
    write_in_place(installed_ / "data/level.bin", content_[0]);
    const auto written = source_->identity();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->file, found->file);
    EXPECT_EQ(written->size, found->size);
    EXPECT_FALSE(written->same_as(*found));
}

}  // namespace
}  // namespace larkspur::platform

// Writes that survive a power cut, on both systems: a file replaced whole
// through its temporary file, a rename made durable, folders and the file
// system flushed, a whole file read back. (The power cut itself is made for
// real by the install's power-cut tests on Linux.)
#include "platform/durable.hpp"

#include <atomic>
#include <fstream>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "platform/file.hpp"

namespace larkspur::platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder of the test's own, removed at its end.
class Scratch {
public:
    // The counter keeps folders apart within one run. A folder of the same name left by an earlier
    // run is emptied first, so a test never starts with old files.
    Scratch() {
        static std::atomic<int> next{0};
        path_ = fs::temp_directory_path() /
                ("larkspur-durable-" +
                 std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 std::to_string(next++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~Scratch() {
        // The overload with an error code is used because an exception leaving a destructor would
        // end the program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Opened in binary so that line ends are not translated on Windows. A file that cannot be opened
// reads as empty, which is why tests that expect a file compare its content with something that is
// not empty.
std::string content_of(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(ReplaceFileDurably, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
    const Scratch scratch;
    const auto path = scratch.path() / "game.json";
    const auto temporary = scratch.path() / "game.json.tmp";
    // The unnamed stream closes at the end of the statement, so the old record is complete on disk
    // before it is replaced. It is longer than the new one on purpose: writing over it in place
    // would leave its tail behind.
    std::ofstream(path, std::ios::binary) << "the old record, longer than the new one";

    ASSERT_TRUE(replace_file_durably(path, temporary, "new"));
    EXPECT_EQ(content_of(path), "new");
    EXPECT_FALSE(fs::exists(temporary));
}

// The first write of a record takes the same path as a later one, so a missing target is not an
// error.
TEST(ReplaceFileDurably, CreatesAFileThatWasNotThere) {
    const Scratch scratch;
    const auto path = scratch.path() / "launcher-update.json";
    ASSERT_TRUE(replace_file_durably(path, scratch.path() / "launcher-update.json.tmp", "{}"));
    EXPECT_EQ(content_of(path), "{}");
}

TEST(ReplaceFileDurably, KeepsTheOldFileWhenTheTemporaryFileCannotBeMade) {
    const Scratch scratch;
    const auto path = scratch.path() / "record";
    std::ofstream(path, std::ios::binary) << "old";
    // The temporary file's folder does not exist, so the call fails before it touches the record.
    // The old content must survive, and the error must carry a text.
    const auto written =
        replace_file_durably(path, scratch.path() / "missing" / "record.tmp", "new");
    ASSERT_FALSE(written);
    EXPECT_FALSE(written.error().empty());
    EXPECT_EQ(content_of(path), "old");
}

// The target already holds other content, so this covers both the move between folders and the
// replacement of what was there.
TEST(RenameDurably, MovesAFileIntoAnotherFolderReplacingOneThere) {
    const Scratch scratch;
    fs::create_directories(scratch.path() / "downloads");
    const auto from = scratch.path() / "downloads" / "archive.part";
    const auto to = scratch.path() / "archive";
    std::ofstream(from, std::ios::binary) << "whole";
    std::ofstream(to, std::ios::binary) << "stale";
    ASSERT_TRUE(rename_durably(from, to));
    EXPECT_EQ(content_of(to), "whole");
    EXPECT_FALSE(fs::exists(from));
}

TEST(FlushFolder, FlushesAFolderAndFailsForOneThatIsNotThere) {
    const Scratch scratch;
    EXPECT_TRUE(flush_folder(scratch.path()));
    const auto missing = flush_folder(scratch.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().empty());
}

// The flush object is opened before the tree is written and used after it. What was created in
// between must still be flushed, here a new folder with a file in it.
TEST(FileSystemFlush, TakenBeforeTheWritesFlushesThemAfter) {
    const Scratch scratch;
    auto flush = FileSystemFlush::open(scratch.path());
    ASSERT_TRUE(flush) << flush.error();
    fs::create_directories(scratch.path() / "game.new" / "data");
    auto file = OutputFile::open(scratch.path() / "game.new" / "data" / "a.bin",
                                 OutputFile::Mode::truncate);
    ASSERT_TRUE(file) << file.error();
    const std::string bytes(100'000, 'a');
    // The file is written, flushed, handed to write-back and closed in that order, while it is
    // still open for each step. The 100,000 bytes make it more than a single small write.
    ASSERT_TRUE(file->write(std::as_bytes(std::span(bytes))));
    ASSERT_TRUE(file->flush());
    ASSERT_TRUE(file->start_write_back());
    ASSERT_TRUE(file->close());
    // Moving the object must carry over whatever it opened, so the flush goes through the new
    // owner.
    const auto moved = std::move(*flush);
    EXPECT_TRUE(moved.flush(scratch.path() / "game.new"));
    EXPECT_FALSE(FileSystemFlush::open(scratch.path() / "missing"));
}

TEST(ReadWholeFile, ReadsTheFileWithinItsLimitAndRefusesALargerOne) {
    const Scratch scratch;
    const auto path = scratch.path() / "journal";
    const std::string content(70'000, 'j');
    std::ofstream(path, std::ios::binary) << content;
    const auto read = read_whole_file(path);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, content);
    // The limit is inclusive: a file of 70,000 bytes is read with a limit of 70,000 and refused
    // with 69,999. The refusal has the system's own text for a file that is too large.
    EXPECT_TRUE(read_whole_file(path, content.size()));
    const auto larger = read_whole_file(path, content.size() - 1);
    ASSERT_FALSE(larger);
    EXPECT_EQ(larger.error(), std::make_error_code(std::errc::file_too_large).message());
    EXPECT_FALSE(read_whole_file(scratch.path() / "missing"));
}

}  // namespace
}  // namespace larkspur::platform

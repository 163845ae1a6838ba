// Releases holding names that Windows cannot hold are refused here too, by
// the extraction of the whole file and by the one that follows the download
// alike: the same text, as a fault of the archive, and nothing of the
// refused entry (for names that clash, nothing at all) in the target.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/extract.hpp"
#include "support/crafted_zip.hpp"
#include "support/files.hpp"
#include "support/recording_channel.hpp"
#include "support/streamed_extraction.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::game {
namespace {

namespace fs = std::filesystem;
using fixtures::stored_file;

struct RefusedCase {
    const char* label;
    std::vector<std::string> names;
    std::string refused;              // the name the failure gives
    std::set<std::string> left;       // the target's files and folders after it
    std::size_t streamed_before = 0;  // the entries the stream takes before it stops
};

void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.label;
}

// Everything below `root`, '/'-separated; folders end with '/'.
std::set<std::string> listing(const fs::path& root) {
    std::set<std::string> found;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        std::string relative = item.path().lexically_relative(root).generic_string();
        if (item.is_directory()) relative += '/';
        found.insert(std::move(relative));
    }
    return found;
}

class RefusedNames : public testing::TestWithParam<RefusedCase> {
protected:
    void SetUp() override {
        std::vector<fixtures::RawEntry> entries;
        // Data larger than the download's pieces, so that the stream takes
        // the entries one piece after another.
        for (const auto& name : GetParam().names)
            entries.push_back(stored_file(name, name + std::string(200 * 1024, 'x')));
        fixtures::write_archive(archive_, fixtures::raw_zip(entries));
        fs::create_directories(downloads_);
    }

    void expect_refused(const std::expected<void, UnpackFailure>& result,
                        const fs::path& target) const {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, "unsafe path in archive: " + GetParam().refused);
        EXPECT_EQ(result.error().fault, UnpackFailure::Fault::source);
        EXPECT_EQ(listing(target), GetParam().left);
    }

    fixtures::TempDir scratch_;
    fs::path archive_ = scratch_.path() / "release.zip";
    fs::path downloads_ = scratch_.path() / "downloads";
};

TEST_P(RefusedNames, TheWholeFileIsRefused) {
    fixtures::RecordingChannel progress;
    const fs::path target = scratch_.path() / "whole";
    expect_refused(extract_release(archive_, target, progress), target);
}

TEST_P(RefusedNames, TheStreamStopsThereAndTheWholeFileIsRefusedTheSame) {
    fixtures::RecordingChannel progress;
    const fs::path target = scratch_.path() / "game.new";
    const auto run =
        fixtures::extract_streamed(archive_, downloads_, target, progress, {.piece = 16 * 1024});
    expect_refused(run.result, target);
    EXPECT_EQ(run.streamed_entries, GetParam().streamed_before);
}

INSTANTIATE_TEST_SUITE_P(
    Archives, RefusedNames,
    testing::Values(
        RefusedCase{
            "Device", {"readme.txt", "bin/Con.dll", "after.txt"}, "bin/Con.dll", {"readme.txt"}, 1},
        RefusedCase{"DeviceWithSuperscript", {"lpt\xc2\xb3.log"}, "lpt\xc2\xb3.log", {}, 0},
        RefusedCase{
            "Colon", {"readme.txt", "data/a.pak:hidden"}, "data/a.pak:hidden", {"readme.txt"}, 1},
        RefusedCase{"TrailingDot", {"a.txt", "data./b.txt"}, "data./b.txt", {"a.txt"}, 1},
        RefusedCase{"TrailingSpace", {"a.txt", "b.txt "}, "b.txt ", {"a.txt"}, 1},
        RefusedCase{"FilesDifferingInCase",
                    {"Data/a.pak", "readme.txt", "data/A.pak", "z.txt"},
                    "data/A.pak",
                    {},
                    2},
        RefusedCase{"FoldersDifferingInCase", {"Data/x", "data/y"}, "data/y", {}, 1},
        RefusedCase{"AccentsDifferingInCase",
                    {"caf\xc3\xa9/menu.txt", "CAF\xc3\x89/menu.txt"},
                    "CAF\xc3\x89/menu.txt",
                    {},
                    1},
        // The first refused name in the archive's order decides.
        RefusedCase{"UnsafeNameBeforeAClash",
                    {"readme.txt", "outside:x", "Data/x", "data/y"},
                    "outside:x",
                    {"readme.txt"},
                    1},
        RefusedCase{"ClashBeforeAnUnsafeName", {"Data/x", "data/y", "nul"}, "data/y", {}, 1}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// A name repeated exactly is no clash: its later entry replaces the earlier.
TEST(RepeatedNames, AreUnpackedWithTheLaterEntryOnBothPaths) {
    fixtures::TempDir scratch;
    const fs::path archive = scratch.path() / "release.zip";
    fixtures::write_archive(archive, fixtures::raw_zip({stored_file("Data/a.pak", "first"),
                                                        stored_file("Data/b.pak", "b"),
                                                        stored_file("Data/a.pak", "second")}));
    fixtures::RecordingChannel progress;
    const fs::path whole = scratch.path() / "whole";
    ASSERT_TRUE(extract_release(archive, whole, progress));
    EXPECT_EQ(listing(whole), (std::set<std::string>{"Data/", "Data/a.pak", "Data/b.pak"}));
    EXPECT_EQ(fixtures::read_file(whole / "Data/a.pak"), "second");

    fs::create_directories(scratch.path() / "downloads");
    const fs::path target = scratch.path() / "game.new";
    const auto run =
        fixtures::extract_streamed(archive, scratch.path() / "downloads", target, progress);
    ASSERT_TRUE(run.result) << run.result.error().text;
    EXPECT_EQ(run.streamed_entries, 3u);
    EXPECT_EQ(fixtures::read_file(target / "Data/a.pak"), "second");
}

}  // namespace
}  // namespace larkspur::game

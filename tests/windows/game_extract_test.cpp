// Unpacking a release on Windows: entry names as Windows reads them, names
// in UTF-8 and in the old DOS code page, and folders past MAX_PATH; as the
// archive arrives, too.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "game/extract.hpp"
#include "platform/file.hpp"
#include "platform/win32/wide.hpp"
#include "support/crafted_zip.hpp"
#include "support/files.hpp"
#include "support/recording_channel.hpp"
#include "support/streamed_extraction.hpp"
#include "windows/scratch_folder.hpp"

namespace larkspur::game {
namespace {

namespace fs = std::filesystem;
using fixtures::ScratchFolder;
using fixtures::stored_file;

// Everything below `folder`, as '/'-separated UTF-8 paths.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        found.push_back(
            platform::win32::narrow(entry.path().lexically_relative(folder).generic_wstring()));
    std::ranges::sort(found);
    return found;
}

class WindowsExtract : public ::testing::Test {
protected:
    std::expected<void, UnpackFailure> extract(const std::vector<fixtures::RawEntry>& entries,
                                               const fs::path& target) {
        fixtures::write_archive(archive_, fixtures::raw_zip(entries));
        return extract_release(archive_, target, progress_);
    }

    ScratchFolder scratch_;
    fs::path archive_ = scratch_.path() / L"windows.zip";
    fixtures::RecordingChannel progress_;
};

TEST_F(WindowsExtract, NamesInUtf8AndInTheDosCodePageAndWithBackslashesLandBelowALongPath) {
    const auto target = fixtures::long_folder_below(scratch_.path()) / L"game.new";
    const auto unpacked = extract(
        {
            stored_file("Brindlemoor.exe", "game"),
            stored_file("donn\xC3\xA9"
                        "es/\xE5\x9C\xB0\xE5\x9B\xB3.txt",
                        "map", /*utf8_name=*/true),
            stored_file("caf\x82.txt", "coffee"),  // CP437: e acute
            stored_file("bin\\tool.dll", "tool"),
        },
        target);
    ASSERT_TRUE(unpacked) << unpacked.error().text;

    EXPECT_EQ(fixtures::read_whole(target / L"Brindlemoor.exe"), "game");
    EXPECT_EQ(fixtures::read_whole(target / fs::path(u8"données/地図.txt")), "map");
    EXPECT_EQ(fixtures::read_whole(target / fs::path(u8"café.txt")), "coffee");
    EXPECT_EQ(fixtures::read_whole(target / L"bin" / L"tool.dll"), "tool");
}

// The partial file is read while the download writes it; the stream stops
// at the name in the DOS code page (the central directory decides how it
// reads), and the entries after it are unpacked from the whole file.
TEST_F(WindowsExtract, AsTheArchiveArrivesTheSameFilesLandBelowALongPath) {
    const std::string large(3 * 1024 * 1024 + 17, 'L');
    fixtures::write_archive(archive_, fixtures::raw_zip({
                                          stored_file("Brindlemoor.exe", "game"),
                                          stored_file("donn\xC3\xA9"
                                                      "es/\xE5\x9C\xB0\xE5\x9B\xB3.txt",
                                                      "map", /*utf8_name=*/true),
                                          stored_file("bin\\tool.dll", "tool"),
                                          stored_file("data/large.pak", large),
                                          stored_file("caf\x82.txt", "coffee"),
                                          stored_file("data/last.txt", "last"),
                                      }));
    const auto target = fixtures::long_folder_below(scratch_.path()) / L"game.new";
    const auto downloads = scratch_.path() / L"downloads";
    fs::create_directories(downloads);
    fixtures::RecordingChannel progress;
    // Cut short within the large entry, then resumed.
    const auto run = fixtures::extract_streamed(archive_, downloads, target, progress,
                                                {.cuts = {2 * 1024 * 1024}});
    ASSERT_TRUE(run.result) << run.result.error().text;

    EXPECT_EQ(run.streamed_entries, 4u);
    EXPECT_TRUE(run.stream_kept);
    const auto messages = progress.messages();
    EXPECT_THAT(messages, testing::ElementsAre(R"({"event":"extract","file":0,"count":6})",
                                               R"({"event":"extract","file":4,"count":6})",
                                               R"({"event":"extract","file":5,"count":6})"));
    EXPECT_EQ(fixtures::read_whole(target / L"Brindlemoor.exe"), "game");
    EXPECT_EQ(fixtures::read_whole(target / fs::path(u8"données/地図.txt")), "map");
    EXPECT_EQ(fixtures::read_whole(target / L"bin" / L"tool.dll"), "tool");
    EXPECT_EQ(fixtures::read_whole(target / L"data" / L"large.pak"), large);
    EXPECT_EQ(fixtures::read_whole(target / fs::path(u8"café.txt")), "coffee");
    EXPECT_EQ(fixtures::read_whole(target / L"data" / L"last.txt"), "last");
}

TEST_F(WindowsExtract, EscapingNamesAreRefusedAndNothingLandsOutside) {
    const std::vector<std::string> escaping{
        "..\\..\\x",       "C:\\x", "\\\\server\\x", "C:x",
        "data\\..\\..\\x", "\\x",   "//server/x",    "\\\\?\\C:\\x",
    };
    for (const auto& name : escaping) {
        SCOPED_TRACE(name);
        const auto target = scratch_.path() / L"deep" / L"game.new";
        const auto unpacked =
            extract({stored_file("Brindlemoor.exe", "game"), stored_file(name, "x")}, target);
        ASSERT_FALSE(unpacked);
        EXPECT_EQ(unpacked.error().text, "unsafe path in archive: " + name);
        EXPECT_EQ(listing(scratch_.path()),
                  (std::vector<std::string>{"deep", "deep/game.new",
                                            "deep/game.new/Brindlemoor.exe", "windows.zip"}));
        EXPECT_FALSE(fs::exists(L"C:\\x"));
    }
}

// Names Windows would take for a device, a stream of a file, a name without
// its last dot, or one file with another are refused by the name rule, as
// they are on Linux, before anything of the entry is made.
TEST_F(WindowsExtract, NamesWindowsTakesOtherwiseAreRefusedAsUnsafe) {
    const std::vector<std::string> refused{"bin/Con.dll",       "aux.tar.gz", "lpt\xC2\xB9.log",
                                           "readme.txt:hidden", "data./x",    "x "};
    for (const auto& name : refused) {
        SCOPED_TRACE(name);
        const auto target = scratch_.path() / L"game.new";
        const auto unpacked =
            extract({stored_file("Brindlemoor.exe", "game"), stored_file(name, "x", true)}, target);
        ASSERT_FALSE(unpacked);
        EXPECT_EQ(unpacked.error().text, "unsafe path in archive: " + name);
        EXPECT_EQ(unpacked.error().fault, UnpackFailure::Fault::source);
        EXPECT_EQ(listing(target), std::vector<std::string>{"Brindlemoor.exe"});
    }
}

// Two names of one file to Windows: the archive is refused before anything
// is written, whether it arrives or is unpacked whole.
TEST_F(WindowsExtract, NamesDifferingOnlyInCaseAreRefusedBeforeAnythingIsWritten) {
    fixtures::write_archive(archive_, fixtures::raw_zip({
                                          stored_file("Brindlemoor.exe", "game"),
                                          stored_file("Data/a.pak", "first"),
                                          stored_file("caf\xC3\xA9/x", "x", true),
                                          stored_file("CAF\xC3\x89/y", "y", true),
                                      }));
    const std::string text = "unsafe path in archive: CAF\xC3\x89/y";
    const auto whole = scratch_.path() / L"whole";
    const auto unpacked = extract_release(archive_, whole, progress_);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().text, text);
    EXPECT_TRUE(listing(whole).empty());

    const auto target = scratch_.path() / L"game.new";
    const auto downloads = scratch_.path() / L"downloads";
    fs::create_directories(downloads);
    fixtures::RecordingChannel progress;
    const auto run = fixtures::extract_streamed(archive_, downloads, target, progress);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().text, text);
    EXPECT_EQ(run.streamed_entries, 3u);
    EXPECT_TRUE(listing(target).empty());
}

TEST_F(WindowsExtract, ANameWindowsCannotHoldFailsWithTheSystemsText) {
    const auto target = scratch_.path() / L"game.new";
    const auto unpacked =
        extract({stored_file("Brindlemoor.exe", "game"), stored_file("what?.txt", "x")}, target);
    ASSERT_FALSE(unpacked);
    EXPECT_FALSE(unpacked.error().text.empty());
    EXPECT_EQ(fixtures::read_whole(target / L"Brindlemoor.exe"), "game");
}

// The room an archive's entries take is asked of Windows before the first is
// written: entries that declare more than the disk has free are refused.
TEST_F(WindowsExtract, EntriesThatDoNotFitOnTheDiskAreRefusedBeforeAnyIsWritten) {
    constexpr std::uint32_t DECLARED = 0xFFFF'0000;  // each, about 4.3 GB
    const auto free = fs::space(scratch_.path()).available;
    std::vector<fixtures::RawEntry> entries{stored_file("Brindlemoor.exe", "game")};
    for (std::uint64_t i = 0; i <= free / DECLARED; ++i) {
        auto entry = stored_file("data/" + std::to_string(i) + ".bin", "x");
        entry.size = DECLARED;
        entries.push_back(std::move(entry));
    }
    const auto target = scratch_.path() / L"game.new";
    const auto unpacked = extract(entries, target);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().fault, UnpackFailure::Fault::system);
    EXPECT_TRUE(unpacked.error().text.starts_with("Not enough disk space: "))
        << unpacked.error().text;
    EXPECT_TRUE(listing(target).empty());
}

}  // namespace
}  // namespace larkspur::game

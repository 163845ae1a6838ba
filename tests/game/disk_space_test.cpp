// Play on a disk too small for the next release: a tmpfs of a fixed size as
// the data folder. The room is checked before the work, the installed release
// stays playable, and nothing is left behind that takes space (but an archive
// whose files did not fit, kept so that no new download is needed).
#include "game/disk_space.hpp"

#include <fstream>
#include <random>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "game/folders.hpp"
#include "game/play.hpp"
#include "support/files.hpp"
#include "support/game_record.hpp"
#include "support/nginx_server.hpp"
#include "support/recording_channel.hpp"
#include "support/recording_window.hpp"
#include "support/release_archive.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::game {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a folder or a partly used page may take besides the files.
constexpr std::uint64_t SLACK = 64 * 1024;

// Megabytes are decimal: 612'345'678 bytes are 612.3 MB, and 49'999 bytes round down to 0.0.
// Counts of inodes are printed whole.
TEST(NotEnoughSpaceText, NamesBothSizesInMegabytesWithOneDecimal) {
    EXPECT_EQ(not_enough_space_text(612'345'678, 100'000'000),
              "Not enough disk space: 612.3 MB needed, 100.0 MB free");
    EXPECT_EQ(not_enough_space_text(49'999, 0),
              "Not enough disk space: 0.0 MB needed, 0.0 MB free");
    EXPECT_EQ(not_enough_inodes_text(55'954, 12'000),
              "Not enough disk space: 55954 files and folders needed, 12000 free");
}

// Bytes that do not compress.
std::string noise(std::size_t size) {
    // The fixed seed gives the same bytes on every run.
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// The needed and free megabytes of a "Not enough disk space" text.
std::optional<std::pair<double, double>> sizes_in(const std::string& text) {
    // The whole message has to match, so the text about files and folders, which has no "MB",
    // gives nullopt instead of two wrong numbers.
    static const std::regex form(
        R"(Not enough disk space: (\d+\.\d) MB needed, (\d+\.\d) MB free)");
    std::smatch match;
    if (!std::regex_match(text, match, form)) return std::nullopt;
    return std::pair{std::stod(match[1]), std::stod(match[2])};
}

// The data folder lies on the tmpfs, while the host's files (www_) and the game's record lie
// outside it, so that they take none of the measured room. SetUp leaves release 1.0.0 installed
// and 2.0.0 named by the host; a test then publishes an archive, starts a server and plays.
class SmallDisk : public testing::Test {
protected:
    // 4 << 20 is 4,194,304 bytes, about 4.2 MB in the messages. The tests size their archives from
    // it: ROOM + (1 << 20) is 5 MiB and cannot fit, and eight files of ROOM / 4 take 8 MiB.
    static constexpr std::size_t ROOM = 4 << 20;  // beside the installed release

    void SetUp() override {
        ::setenv("LARKSPUR_TEST_RECORD", game_record_.c_str(), 1);
        ::unsetenv("LARKSPUR_TEST_SLEEP_MS");
        // The disk is sized from the program itself, because the copy installed below takes that
        // much of it and should leave about ROOM.
        const auto game_size = fs::file_size(LARKSPUR_FAKE_GAME);
        tmpfs_.emplace(disk_, std::to_string(game_size + ROOM));
        if (tmpfs_->error() == EPERM) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
        ASSERT_EQ(tmpfs_->error(), 0);
        // The installed release, as an install leaves it.
        fs::create_directories(folders_.game / "data");
        fs::copy_file(LARKSPUR_FAKE_GAME, folders_.game / "Brindlemoor.exe");
        fixtures::write_file(folders_.game / "data" / "version.txt", "release 1.0.0");
        ASSERT_TRUE(write_installed_record(folders_.record, "1.0.0"));
        // A newer version than the installed one, so that an online play has something to fetch.
        // The temporary stream is closed, and so flushed, at the end of the statement.
        std::ofstream(www_.path() / "VERSION") << "2.0.0\n";
        // Measured after the installed release is in place: the later checks ask what a failed
        // play took beyond this point.
        free_before_ = free_space();
    }
    // Ends the mount's owner while data_, which holds the mount point, still exists. It runs after
    // a skipped or failed SetUp too, where resetting an empty optional does nothing.
    void TearDown() override { tmpfs_.reset(); }

    void publish(const std::vector<fixtures::ArchiveEntry>& entries) {
        fs::create_directories(www_.path() / "2.0.0");
        ASSERT_TRUE(fixtures::write_zip(www_.path() / "2.0.0" / "windows.zip", entries));
    }
    void start_nginx() {
        auto nginx = fixtures::NginxServer::start(www_.path());
        ASSERT_TRUE(nginx) << nginx.error();
        nginx_.emplace(std::move(*nginx));
        // The first URL is the file that names the version, the second the base to which
        // "/2.0.0/windows.zip" is added.
        host_ = {nginx_->url("/VERSION"), nginx_->url("")};
    }

    // Runs one play to its end and returns its result. The context is built anew for each call but
    // refers to the same runtime, flag, window and channel, so two calls in a test act as two
    // plays in one launcher.
    std::expected<void, PlayError> play_now(bool offline) {
        PlayContext context{runtime_,
                            busy_,
                            play_request_,
                            window_,
                            channel_,
                            [folder = data_folder_]() -> std::expected<fs::path, std::string> {
                                return folder; },
                            host_};
        return fixtures::run_task(runtime_, play(context, offline)).value();
    }

    std::uint64_t free_space() const { return fs::space(disk_).available; }
    std::vector<std::string> downloads() const {
        std::vector<std::string> names;
        // The iterator throws when the folder is missing, so an empty result means that the folder
        // exists and holds nothing.
        for (const auto& entry : fs::directory_iterator(folders_.downloads))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // The installed release is as it was and plays, offline too.
    void expect_release_1_0_0_plays() {
        // Checked before the play below, so that these lines see what the failed play left and not
        // what an offline play might put right.
        EXPECT_EQ(fixtures::read_file(folders_.record), R"({"version":"1.0.0"})");
        EXPECT_EQ(fixtures::read_file(folders_.game / "data" / "version.txt"), "release 1.0.0");
        EXPECT_FALSE(fs::exists(folders_.game_new));
        const auto played = play_now(/*offline=*/true);
        // GoogleTest evaluates the streamed text on failure alone, so error() is not called on a
        // result that holds a value.
        EXPECT_TRUE(played) << to_json(played.error());
        // SetUp hands this path to the program through the environment, so a readable record shows
        // that the program was really started.
        EXPECT_TRUE(fixtures::read_game_record(game_record_));
    }

    fixtures::TempDir www_;
    fixtures::TempDir data_;
    // The members from here on are initialised from earlier ones: disk_ from data_, data_folder_
    // from disk_, folders_ from data_folder_. Their order of declaration has to stay.
    fs::path disk_ = data_.path() / "disk";
    std::optional<fixtures::SmallTmpfs> tmpfs_;
    fs::path data_folder_ = disk_ / "com.brindlemoor.launcher";
    GameFolders folders_ = GameFolders::under(data_folder_);
    fs::path game_record_ = data_.path() / "game-record.txt";
    std::uint64_t free_before_ = 0;
    platform::Runtime runtime_;
    Busy busy_;
    PlayRequest play_request_;
    std::shared_ptr<fixtures::RecordingWindow> window_ =
        std::make_shared<fixtures::RecordingWindow>();
    std::shared_ptr<fixtures::RecordingChannel> channel_ =
        std::make_shared<fixtures::RecordingChannel>();
    std::optional<fixtures::NginxServer> nginx_;
    ReleaseHost host_;
};

// The noise does not compress, so the archive is over 5 MiB against a room of about 4 MiB. nginx
// announces the length, which is enough to refuse the download before a byte is stored.
TEST_F(SmallDisk, AnArchiveThatDoesNotFitIsRefusedBeforeItsBody) {
    publish({{"Brindlemoor.exe", "program", 0100755}, {"data/big.bin", noise(ROOM + (1 << 20))}});
    start_nginx();
    const auto archive_size = fs::file_size(www_.path() / "2.0.0" / "windows.zip");

    const auto played = play_now(/*offline=*/false);
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().kind, PlayError::Kind::download);
    const auto sizes = sizes_in(played.error().message);
    ASSERT_TRUE(sizes) << played.error().message;
    // One decimal place can be off by 0.05 MB, and the last 0.001 allows for floating-point error.
    EXPECT_NEAR(sizes->first, static_cast<double>(archive_size) / 1e6, 0.051);
    // The play reads the free space at a later moment than SetUp did, hence the wider tolerance.
    EXPECT_NEAR(sizes->second, static_cast<double>(free_before_) / 1e6, 0.2);
    EXPECT_THAT(downloads(), testing::IsEmpty()) << "nothing of the body is written";
    EXPECT_GE(free_space(), free_before_);
    expect_release_1_0_0_plays();
}

// Over an installed release with its record the files come as a patch, whose
// fetched pieces are what is kept; without a record, the whole archive.
struct Kept {
    std::string name;
    bool record;
    std::vector<std::string> files;
};

// Runs each test below twice over the same small disk: once as an update from a recorded release
// and once as an install that knows of no release.
class SmallDiskKeeps : public SmallDisk, public testing::WithParamInterface<Kept> {};

TEST_P(SmallDiskKeeps, WhatWasFetchedWhenTheFilesDoNotFitAndNothingIsUnpacked) {
    // Compresses to almost nothing; unpacked, twice the room.
    std::vector<fixtures::ArchiveEntry> entries{
        {"Brindlemoor.exe", fixtures::read_file(LARKSPUR_FAKE_GAME), 0100755}};
    for (int i = 0; i < 8; ++i)
        entries.push_back({"data/" + std::to_string(i) + ".bin", std::string(ROOM / 4, '\0')});
    publish(entries);
    start_nginx();
    // Only the record goes; the old game files stay on the disk and take the same room in both
    // cases.
    if (!GetParam().record) fs::remove(folders_.record);
    const auto archive_size = fs::file_size(www_.path() / "2.0.0" / "windows.zip");

    const auto played = play_now(/*offline=*/false);
    ASSERT_FALSE(played);
    // An install error, not a download error: the fetch itself succeeded, and the room was lacking
    // for the unpacked files.
    EXPECT_EQ(played.error().kind, PlayError::Kind::install);
    const auto sizes = sizes_in(played.error().message);
    ASSERT_TRUE(sizes) << played.error().message;
    // The zeros alone need 8 x 1 MiB = 8.39 MB, which prints as 8.4, so rounding cannot push the
    // figure below the bound.
    EXPECT_GE(sizes->first, 2.0 * ROOM / 1e6);
    EXPECT_THAT(downloads(), testing::UnorderedElementsAreArray(GetParam().files));
    // What was kept may take the archive's size and some slack at most. The terms are added on the
    // left because the sizes are unsigned and a difference could wrap around.
    EXPECT_GE(free_space() + archive_size + SLACK, free_before_);
    EXPECT_FALSE(fs::exists(folders_.game_new));
    // The helper compares the record's text, so it applies only where the record was left in
    // place.
    if (GetParam().record) expect_release_1_0_0_plays();

    // With room made, what was kept is installed without a new download.
    ASSERT_EQ(tmpfs_->resize(std::to_string(fs::file_size(LARKSPUR_FAKE_GAME) + 4 * ROOM)), 0);
    // The log also holds the first play's requests, so the loop below starts after them. Other
    // requests, such as the one for the version, are allowed; it is the archive that must not be
    // asked for again, in whole or in part.
    const auto requests_before = nginx_->access_log().size();
    const auto installed = play_now(/*offline=*/false);
    ASSERT_TRUE(installed) << to_json(installed.error());
    EXPECT_EQ(fixtures::read_file(folders_.record), R"({"version":"2.0.0"})");
    const auto log = nginx_->access_log();
    for (auto entry = log.begin() + static_cast<std::ptrdiff_t>(requests_before);
         entry != log.end(); ++entry)
        EXPECT_FALSE(entry->uri.ends_with(".zip")) << testing::PrintToString(*entry);
    EXPECT_THAT(downloads(), testing::IsEmpty());
}

TEST_P(SmallDiskKeeps, WhatWasFetchedWhenTheFilesAndFoldersOutnumberTheFreeInodes) {
    // 300 files of a few bytes, each in a folder of its own.
    std::vector<fixtures::ArchiveEntry> entries{
        {"Brindlemoor.exe", fixtures::read_file(LARKSPUR_FAKE_GAME), 0100755}};
    for (int i = 0; i < 300; ++i)
        entries.push_back({"data/" + std::to_string(i) + "/file.txt", "x"});
    publish(entries);
    start_nginx();
    if (!GetParam().record) fs::remove(folders_.record);
    // The keyword `struct` is needed, because the function of the same name hides the type.
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(disk_.c_str(), &disk), 0);
    // Room for 16 MiB beside the program, so that bytes are plentiful and the inodes alone run
    // out.
    const std::string size = std::to_string(fs::file_size(LARKSPUR_FAKE_GAME) + 4 * ROOM);
    // f_files - f_ffree is the number of inodes in use, so the new limit leaves 100 free: with 10
    // in use it would be 110. The same reading, taken before the play, serves for the later limit
    // with 1000 to spare.
    ASSERT_EQ(tmpfs_->resize(size, disk.f_files - disk.f_ffree + 100), 0);

    const auto played = play_now(/*offline=*/false);
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().kind, PlayError::Kind::install);
    static const std::regex form(
        R"(Not enough disk space: (\d+) files and folders needed, (\d+) free)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(played.error().message, match, form)) << played.error().message;
    // 300 files and their 300 folders make 600, and what stands beside them adds at least one.
    EXPECT_GE(std::stoull(match[1]), 601u);
    // An upper bound, since the play may itself use some of the 100 before it counts them, as for
    // the downloads folder.
    EXPECT_LE(std::stoull(match[2]), 100u);
    EXPECT_THAT(downloads(), testing::UnorderedElementsAreArray(GetParam().files));
    EXPECT_FALSE(fs::exists(folders_.game_new));
    if (GetParam().record) expect_release_1_0_0_plays();

    // With inodes to spare, what was kept is installed without a new download.
    ASSERT_EQ(tmpfs_->resize(size, disk.f_files - disk.f_ffree + 1000), 0);
    const auto requests_before = nginx_->access_log().size();
    const auto installed = play_now(/*offline=*/false);
    ASSERT_TRUE(installed) << to_json(installed.error());
    EXPECT_EQ(fixtures::read_file(folders_.game / "data" / "299" / "file.txt"), "x");
    const auto log = nginx_->access_log();
    for (auto entry = log.begin() + static_cast<std::ptrdiff_t>(requests_before);
         entry != log.end(); ++entry)
        EXPECT_FALSE(entry->uri.ends_with(".zip")) << testing::PrintToString(*entry);
}

// The patch is kept as two files, its fetched pieces and a JSON file beside them; the whole
// archive is kept under its final name. The name of each case becomes the suffix of its test.
INSTANTIATE_TEST_SUITE_P(Installs, SmallDiskKeeps,
                         testing::Values(Kept{"Patch",
                                              true,
                                              {"2.0.0-windows.zip.patch",
                                               "2.0.0-windows.zip.patch.json"}},
                                         Kept{"WholeArchive", false, {"2.0.0-windows.zip"}}),
                         [](const auto& tested) { return tested.param.name; });

TEST_F(SmallDisk, ADownloadThatFillsTheDiskLeavesItAsFreeAsBefore) {
    // No length announced: the room cannot be known before the body.
    const std::string body = noise(ROOM + (1 << 20));
    // The handler refers to `body`, which is declared first and so outlives the server.
    fixtures::ScriptedServer server(
        [&body](const fixtures::ScriptedRequest& request, fixtures::Connection& connection) {
            if (request.target == "/VERSION") {
                connection.respond(200, {}, "2.0.0\n");
                return;
            }
            // Any target but /VERSION gets the noise, 5 MiB of it, so the write fails part of the
            // way through.
            connection.respond(200, {}, body, fixtures::BodyLength::none);
        });
    host_ = {server.url("/VERSION"), server.url("")};

    const auto played = play_now(/*offline=*/false);
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().kind, PlayError::Kind::download);
    // The system's own text for ENOSPC and not the one with two sizes: without a length there is
    // no needed size to name.
    EXPECT_EQ(played.error().message, std::generic_category().message(ENOSPC));
    EXPECT_THAT(downloads(), testing::IsEmpty());
    // The slack covers what stays behind besides files, such as the downloads folder, which
    // downloads() has just listed.
    EXPECT_GE(free_space() + SLACK, free_before_);
    expect_release_1_0_0_plays();
}

}  // namespace
}  // namespace larkspur::game

// The Windows launcher's Play, whole, under Wine: play-driver.exe (built by
// the windows-tests preset) against nginx here, installing into the Local
// AppData folder of a Wine prefix of the tests' own, and starting the Windows
// stand-in game.
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/child_process.hpp"
#include "support/crafted_zip.hpp"
#include "support/files.hpp"
#include "support/game_record.hpp"
#include "support/nginx_server.hpp"
#include "support/release_archive.hpp"
#include "support/release_key.hpp"
#include "support/temp_dir.hpp"
#include "support/wine_paths.hpp"

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using fixtures::noise;
using namespace std::chrono_literals;
using fixtures::read_file;
using fixtures::windows_path;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Namespace-scope constants in one file are initialised in the order they are declared, so this
// one has to stay above the two paths that are built from it.
const fs::path WINDOWS_BUILD = LARKSPUR_WINDOWS_TESTS_DIR;
const fs::path PLAY_DRIVER = WINDOWS_BUILD / "tests/windows/play-driver.exe";
const fs::path STAND_IN_GAME = WINDOWS_BUILD / "tests/windows/stand-in-game.exe";
const fs::path WINE_PREFIX = LARKSPUR_WINE_PREFIX;

// Lengths must match too: "Path" equals "PATH", but "PATH" and "PATHS" differ.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b,
                              [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// The web root, the scratch folder and nginx are new for each test, but the data folder is one
// fixed place in a shared Wine prefix. Two of these tests running at once against the same prefix
// would delete each other's installation.
class WindowsPlay : public ::testing::Test {
protected:
    // A failed ASSERT here ends SetUp and gtest then skips the test body, so the tests may use
    // nginx_ without checking it.
    void SetUp() override {
        ASSERT_TRUE(fs::exists(PLAY_DRIVER))
            << PLAY_DRIVER << " is missing: build the windows-tests preset first";
        // Cleared here as well as in TearDown, since a run that was killed midway leaves its
        // installation behind and the next test would start from it.
        fs::remove_all(data_folder_);
        auto nginx = fixtures::NginxServer::start(www_.path());
        ASSERT_TRUE(nginx) << nginx.error();
        // The server can fail to start and needs www_ to exist, so the optional stays empty until
        // this point. play_command() dereferences it and must not be called earlier.
        nginx_.emplace(std::move(*nginx));
    }
    void TearDown() override { fs::remove_all(data_folder_); }

    // The marker "release 1.4.0" is what the tests later read back from game/data/version.txt, so
    // that file tells which release is in place.
    void publish(const std::string& version, std::size_t filler_bytes = 0) {
        const auto published = fixtures::publish_release(www_.path(), version, "release " + version,
                                                         filler_bytes, {}, STAND_IN_GAME);
        // In a helper, ASSERT returns from the helper alone: the test is marked as failed but its
        // next lines still run.
        ASSERT_TRUE(published) << published.error();
    }

    // Makes `version` current with an archive of exactly `entries`.
    void publish_raw(const std::string& version, const std::vector<fixtures::RawEntry>& entries) {
        // Writes just the archive and VERSION, with no manifest beside them. Calling it again for
        // the same version reuses the folder, as the loop over escaping names does.
        fs::create_directories(www_.path() / version);
        fixtures::write_archive(www_.path() / version / "windows.zip", fixtures::raw_zip(entries));
        fixtures::write_file(www_.path() / "VERSION", version + "\n");
    }

    // The driver's positional arguments come first: "default", the URL of VERSION, then the base
    // URL under which "/1.4.0/windows.zip" is requested. Options such as --token follow them.
    std::vector<std::string> play_command(std::vector<std::string> options = {}) const {
        std::vector<std::string> command{LARKSPUR_WINE, PLAY_DRIVER.string(), "default",
                                         nginx_->url("/VERSION"), nginx_->url("")};
        command.insert(command.end(), options.begin(), options.end());
        return command;
    }

    // The record path is passed in its Windows form because a Windows program under Wine opens it,
    // while the tests read the same file through record_.
    std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
        extra.push_back("WINEPREFIX=" + WINE_PREFIX.string());
        extra.push_back("LARKSPUR_TEST_RECORD=" + windows_path(record_));
        return extra;
    }

    // One Play to its end: its last line ("result ..."), all output on failure.
    std::string play(std::vector<std::string> options = {}, std::vector<std::string> extra = {}) {
        const auto finished = fixtures::run_to_end(play_command(std::move(options)),
                                                   environment(std::move(extra)), 120s);
        // Windows ends the driver's lines with CR LF.
        const auto last = finished.output.rfind("result ");
        // The text never equals "result ok", so the comparison in the test fails and prints
        // everything the driver wrote.
        if (last == std::string::npos) return "(no result) " + finished.output;
        // For "a\r\nresult ok\r\n", last is 3 and the CR LF is at 12, so 9 characters are taken:
        // "result ok". With no CR LF, find gives npos, the length reaches past the end and substr
        // stops at the end of the output.
        return finished.output.substr(last, finished.output.find("\r\n", last) - last);
    }

    // Members are initialised in this order and destroyed in reverse: record_ needs scratch_,
    // data_folder_ needs local_app_data_, and nginx_ comes last so that the server is gone before
    // the folder it serves.
    fixtures::TempDir www_{"larkspur-windows-www"};
    fixtures::TempDir scratch_{"larkspur-windows-play"};
    fs::path record_ = scratch_.path() / "game-record.txt";
    fs::path local_app_data_ = fixtures::wine_local_app_data(WINE_PREFIX);
    fs::path data_folder_ = local_app_data_ / "com.brindlemoor.launcher";
    std::optional<fixtures::NginxServer> nginx_;
};

TEST_F(WindowsPlay, InstallsIntoLocalAppDataAndStartsTheGameInItsFolderWithTheToken) {
    publish("1.4.0");
    // The environment already holds the variable in lower case with another value. Windows treats
    // names that differ only in case as the same variable, so the token from the option has to
    // replace it, not join it.
    EXPECT_EQ(
        play({"--token=token-from-the-link"}, {"larkspur_playtoken=stale-in-the-environment"}),
        "result ok");

    EXPECT_EQ(read_file(data_folder_ / "game.json"), R"({"version":"1.4.0"})");
    EXPECT_TRUE(fs::is_directory(data_folder_ / "downloads"));
    EXPECT_EQ(read_file(data_folder_ / "game/data/version.txt"), "release 1.4.0");
    EXPECT_TRUE(fs::is_regular_file(data_folder_ / "game/Brindlemoor.exe"));

    const auto record = fixtures::read_game_record(record_);
    ASSERT_TRUE(record) << "the stand-in game did not start";
    EXPECT_EQ(record->working_folder, "C:\\users\\" + fixtures::wine_user_name() +
                                          "\\AppData\\Local\\com.brindlemoor.launcher\\game");
    // The token must reach the game through the environment alone, not on a command line.
    EXPECT_TRUE(record->arguments.empty());
    std::vector<std::string> tokens;
    for (const auto& entry : record->environment) {
        // An entry is "NAME=value", and the name is compared in any case so that a leftover
        // lower-case variable would be collected too and make the list below two long.
        if (equals_ignoring_case(entry.substr(0, entry.find('=')), "LARKSPUR_PLAYTOKEN"))
            tokens.push_back(entry);
    }
    EXPECT_EQ(tokens, std::vector<std::string>{"LARKSPUR_PLAYTOKEN=token-from-the-link"});
}

TEST_F(WindowsPlay, APartialDownloadResumesWithARange) {
    // 3 << 20 is 3,145,728 bytes of filler, which gives an archive large enough to cut in half
    // meaningfully.
    publish("1.4.0", 3 << 20);
    const auto archive = read_file(www_.path() / "1.4.0/windows.zip");
    const std::size_t kept = archive.size() / 2;
    fs::create_directories(data_folder_ / "downloads");
    // The name has to be the one the launcher looks for when it resumes. With another name it
    // would begin at byte 0 and the range check below would fail.
    fixtures::write_file(data_folder_ / "downloads/1.4.0-windows.zip.part",
                         archive.substr(0, kept));

    EXPECT_EQ(play(), "result ok");

    const auto log = nginx_->access_log();
    // Takes the first request for the archive. The server is new for this test, so no earlier Play
    // can be in its log.
    const auto resumed = std::ranges::find_if(
        log, [](const auto& entry) { return entry.uri == "/1.4.0/windows.zip"; });
    ASSERT_NE(resumed, log.end());
    // An archive of 1001 bytes would keep 500, ask for "bytes=500-" and receive the remaining 501.
    EXPECT_EQ(resumed->range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(resumed->status, 206);
    EXPECT_EQ(resumed->body_bytes_sent, archive.size() - kept);
    EXPECT_EQ(read_file(data_folder_ / "game.json"), R"({"version":"1.4.0"})");
    // The halves joined: every entry passed its CRC on extraction.
    EXPECT_EQ(fs::file_size(data_folder_ / "game/data/filler.bin"), std::size_t{3} << 20);
}

// Two paths with the same inode number on one file system are the same file, which tells a hard
// link or a moved file from a copy. Gives 0 when the path can't be read, so a caller should rule
// out 0 before comparing.
ino_t inode_of(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

TEST_F(WindowsPlay, AnUpdateFetchesOnlyWhatChangedAndCopiesTheRest) {
    // Names Windows reaches only in the long form of a path (the whole path
    // is longer than 260 units), and names in other scripts.
    const std::string deep = "data/" + std::string(120, 'd') + "/" + std::string(120, 'n') + ".bin";
    // The literal is split after \x9C because a hex escape takes in every hex digit that follows,
    // and the "be" of the next part would be read as two more.
    const std::string foreign =
        "data/\xC3\x9C"
        "bersicht/\xE6\x97\xA5\xE6\x9C\xAC.txt";
    // The size and seed given to noise are the same for both versions, so the first two files are
    // identical in each and only the third, holding the note, changes.
    const auto release = [&](const std::string& note) {
        return std::vector<fixtures::ArchiveEntry>{
            {"data/large.bin", noise(2'000'000, 1)},
            {deep, noise(300'000, 2)},
            {foreign, note},
        };
    };
    // The marker is "release" for both versions, unlike in publish(), so that it adds no
    // difference between them.
    const auto published = [&](const std::string& version, const std::string& note) {
        return fixtures::publish_release(www_.path(), version, "release", 0, release(note),
                                         STAND_IN_GAME);
    };
    ASSERT_TRUE(published("1.0.0", "first"));
    ASSERT_EQ(play(), "result ok");
    const fs::path game = data_folder_ / "game";
    // Taken between the two Plays: the second one replaces the game folder, and the old numbers
    // could no longer be read.
    const auto large = inode_of(game / "data/large.bin");
    const auto deep_inode = inode_of(game / deep);
    ASSERT_NE(large, 0u);
    // The first Play's requests, including its full download, lie before this index and are left
    // out of the sum below.
    const auto before = nginx_->access_log().size();

    ASSERT_TRUE(published("1.1.0", "second"));
    ASSERT_EQ(play(), "result ok");
    EXPECT_EQ(read_file(data_folder_ / "game.json"), R"({"version":"1.1.0"})");
    EXPECT_EQ(read_file(game / foreign), "second");
    EXPECT_EQ(read_file(game / "data/large.bin"), noise(2'000'000, 1));
    EXPECT_EQ(read_file(game / deep), noise(300'000, 2));
    // The unchanged files are copies of the installed ones, files of the new
    // release's own that the old game cannot write.
    EXPECT_NE(inode_of(game / "data/large.bin"), large);
    EXPECT_NE(inode_of(game / deep), deep_inode);
    EXPECT_TRUE(fs::is_empty(data_folder_ / "downloads"));

    const auto log = nginx_->access_log();
    std::uint64_t fetched = 0;
    for (auto entry = log.begin() + static_cast<std::ptrdiff_t>(before); entry != log.end();
         ++entry) {
        // Other requests, such as the one for VERSION, are answered whole and would fail the check
        // for 206.
        if (!entry->uri.ends_with(".zip")) continue;
        EXPECT_EQ(entry->status, 206) << testing::PrintToString(*entry);
        fetched += entry->body_bytes_sent;
    }
    // Without this the test would pass when no archive was requested at all. For an archive of
    // 2,400,000 bytes the sum must then stay below 1,200,000.
    EXPECT_GT(fetched, 0u);
    EXPECT_LT(fetched, fs::file_size(www_.path() / "1.1.0/windows.zip") / 2);
}

TEST_F(WindowsPlay, AnEscapingArchiveIsRefusedAndTheInstalledCopyStays) {
    publish("1.4.0");
    ASSERT_EQ(play(), "result ok");
    // Three ways out of the folder: climbing with "..", an absolute path on a drive, and a network
    // share. The installed version remains 1.4.0 after each refusal, so every round finds 1.4.1
    // new again.
    for (const std::string name : {"..\\..\\x", "C:\\x", "\\\\server\\x"}) {
        SCOPED_TRACE(name);
        // The first entry has an ordinary name, so the refusal can only come from the second.
        publish_raw("1.4.1", {fixtures::stored_file("Brindlemoor.exe", "not a game"),
                              fixtures::stored_file(name, "escaped")});
        const auto result = play();
        EXPECT_THAT(result, HasSubstr("unsafe path in archive: "));
        EXPECT_EQ(read_file(data_folder_ / "game.json"), R"({"version":"1.4.0"})");
        EXPECT_EQ(read_file(data_folder_ / "game/data/version.txt"), "release 1.4.0");
        // Where the names would have landed: "..\..\x", counted from a folder directly inside the
        // data folder, is x in Local AppData, and "C:\x" is x in the prefix's drive_c.
        EXPECT_FALSE(fs::exists(local_app_data_ / "x"));
        EXPECT_FALSE(fs::exists(data_folder_ / "x"));
        EXPECT_FALSE(fs::exists(WINE_PREFIX / "drive_c/x"));
    }
}

TEST_F(WindowsPlay, ARunningGameMakesTheSwapFailWithTheHintAndTheCopyStays) {
    publish("1.4.0");
    ASSERT_EQ(play(), "result ok");

    // The game runs from its folder and keeps one of its files open, as a
    // running game does: Windows then refuses to rename the folder.
    auto running = fixtures::ChildProcess::start(
        play_command(), environment({"LARKSPUR_TEST_SLEEP_MS=120000",
                                     "LARKSPUR_TEST_HOLD=" +
                                         windows_path(data_folder_ / "game/data/version.txt")}));
    ASSERT_TRUE(running) << running.error();
    fs::remove(record_);
    // Up to 300 pauses of 100 ms, so 30 seconds at most for the driver and the game to start.
    for (int i = 0; i < 300 && !fs::exists(record_); ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(record_)) << "the stand-in game did not start";
    std::this_thread::sleep_for(500ms);  // it opens the file after the record

    // Published only once the game is known to run. Any earlier, the Play in the background could
    // have found 1.4.1 and installed it itself.
    publish("1.4.1");
    // The steady clock is not moved by changes to the system time. The span covers the whole Play,
    // download included, so only a lower bound can be checked.
    const auto began = std::chrono::steady_clock::now();
    const auto result = play();
    EXPECT_THAT(result, HasSubstr("(is the game still running?)"));
    // The retries: ten pauses of half a second.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(read_file(data_folder_ / "game.json"), R"({"version":"1.4.0"})");
    EXPECT_EQ(read_file(data_folder_ / "game/data/version.txt"), "release 1.4.0");

    // The signal goes to the whole group because the game was started by the driver, not by this
    // test. The wait follows so that the next Play does not begin while the driver is still
    // ending.
    running->kill_group(SIGKILL);
    running->wait(10s);
    // Once the game is gone, the next Play puts the new release in place.
    EXPECT_EQ(play(), "result ok");
    EXPECT_EQ(read_file(data_folder_ / "game.json"), R"({"version":"1.4.1"})");
    EXPECT_EQ(read_file(data_folder_ / "game/data/version.txt"), "release 1.4.1");
}

// Releases signed with a release key made by the real minisign and published
// by make-release.sh --sign, played with that key as the launcher's.
class WindowsSignedPlay : public WindowsPlay {
protected:
    // The base SetUp comes first, since it empties the data folder and starts the server that
    // every Play needs.
    void SetUp() override {
        WindowsPlay::SetUp();
        fs::create_directories(keys_.path() / "other");
        // The pairs hold pointers to the members, so assigning through key fills key_ and
        // other_key_ themselves. Each key is made in a folder of its own, which keeps the files of
        // one from replacing those of the other.
        for (auto [key, folder] :
             {std::pair{&key_, keys_.path()}, std::pair{&other_key_, keys_.path() / "other"}}) {
            auto made = fixtures::make_release_key(folder);
            ASSERT_TRUE(made) << made.error();
            *key = std::move(*made);
        }
    }

    // A null key means key_. A default argument can't name a non-static member, so the choice is
    // made in the body.
    void publish_signed(const std::string& version, const std::string& marker,
                        const std::vector<fixtures::ArchiveEntry>& extra = {},
                        const fixtures::ReleaseKey* key = nullptr) {
        const auto published =
            fixtures::publish_release(www_.path(), version, marker, 0, extra, STAND_IN_GAME,
                                      (key != nullptr ? key : &key_)->secret_key);
        ASSERT_TRUE(published) << published.error();
    }

    // The launcher is given the public half of key_ whatever key signed the release, which is how
    // a release signed with other_key_ comes to be refused.
    std::string play_signed() { return play({"--release-key=" + key_.public_key_base64}); }

    // What a Play finds of the installed release: its files, record and
    // inventory.
    std::map<std::string, std::string> installed() const {
        std::map<std::string, std::string> state;
        // Keys are paths from the data folder with forward slashes, such as
        // "game/data/version.txt". Comparing two of these maps shows files added, lost or altered,
        // but not empty folders, which are passed over.
        for (const auto& entry : fs::recursive_directory_iterator(data_folder_ / "game"))
            if (entry.is_regular_file())
                state[fs::relative(entry.path(), data_folder_).generic_string()] =
                    read_file(entry.path());
        for (const auto name : {"game.json", "game.manifest.json"})
            state[name] = read_file(data_folder_ / name);
        return state;
    }

    fixtures::TempDir keys_{"larkspur-windows-keys"};
    fixtures::ReleaseKey key_;
    fixtures::ReleaseKey other_key_;
};

// The error object of a play's "result ..." line; the line itself under
// "unparsed" when it holds none.
nlohmann::json error_of(const std::string& result) {
    // The result is an object in every case, because value(), which the tests call on it, throws
    // on other JSON types. A missing "kind" then reads as "" and the failed check prints the line.
    constexpr std::string_view PREFIX = "result ";
    // The last argument turns exceptions off, so bad input gives a discarded value that is no
    // object. Both "result ok", which leaves "ok", and a play with no result line, which leaves
    // "", end up under "unparsed".
    auto error = nlohmann::json::parse(
        result.starts_with(PREFIX) ? result.substr(PREFIX.size()) : "", nullptr, false);
    return error.is_object() ? error : nlohmann::json{{"unparsed", result}};
}

TEST_F(WindowsSignedPlay, ASignedReleasePlaysAndItsManifestIsKeptAsTheInventory) {
    publish_signed("1.4.0", "release 1.4.0");
    EXPECT_EQ(play_signed(), "result ok");
    EXPECT_TRUE(fixtures::read_game_record(record_)) << "the stand-in game did not start";
    EXPECT_EQ(read_file(data_folder_ / "game.json"), R"({"version":"1.4.0"})");
    EXPECT_EQ(read_file(data_folder_ / "game/data/version.txt"), "release 1.4.0");
    // Compared byte for byte: a manifest parsed and written out again with other spacing would
    // fail.
    EXPECT_EQ(read_file(data_folder_ / "game.manifest.json"),
              read_file(www_.path() / "1.4.0/manifest.json"));
}

TEST_F(WindowsSignedPlay, AReleaseSignedWithAnotherKeyIsRefusedBeforeAnythingIsFetched) {
    publish_signed("1.4.0", "release 1.4.0", {}, &other_key_);
    const auto error = error_of(play_signed());
    EXPECT_EQ(error.value("kind", ""), "download") << error;
    // Only the start is compared, since the rest names a key that is generated anew for each test.
    EXPECT_THAT(error.value("message", ""),
                StartsWith("release 1.4.0 refused: the release was signed with key "));
    EXPECT_FALSE(fs::exists(data_folder_ / "game"));
    EXPECT_FALSE(fs::exists(record_));
    // The refusal has to come before the first request for an archive, not after a download that
    // is then thrown away.
    for (const auto& request : nginx_->access_log())
        EXPECT_FALSE(request.uri.ends_with(".zip")) << request.uri;
}

// Another archive of the same names and sizes, with valid CRCs, under the
// signed manifest: only the SHA-256 of what is written tells.
TEST_F(WindowsSignedPlay, ATamperedArchiveIsRefusedAndTheInstalledReleaseStays) {
    publish_signed("1.4.0", "release 1.4.0");
    ASSERT_EQ(play_signed(), "result ok");
    // Taken before 1.4.1 is published, as the state that the refused update must leave untouched.
    const auto before = installed();
    publish_signed("1.4.1", "release 1.4.1");
    const fixtures::TempDir other("larkspur-windows-other");
    // "release 6.6.6" has the same 13 characters as "release 1.4.1", so the size of
    // data/version.txt does not give the change away. It is published in a separate folder to
    // leave the signed manifest in www_ as it is.
    const auto tampered =
        fixtures::publish_release(other.path(), "1.4.1", "release 6.6.6", 0, {}, STAND_IN_GAME);
    ASSERT_TRUE(tampered) << tampered.error();
    fs::copy_file(other.path() / "1.4.1/windows.zip", www_.path() / "1.4.1/windows.zip",
                  fs::copy_options::overwrite_existing);
    // The first Play left a record. With it gone, a record found at the end could only come from a
    // game started after the refusal.
    fs::remove(record_);

    const auto error = error_of(play_signed());
    EXPECT_EQ(error.value("kind", ""), "install") << error;
    EXPECT_EQ(error.value("message", ""),
              "entry data/version.txt: not the file the release's signed manifest lists (its "
              "SHA-256 differs)");
    EXPECT_EQ(installed(), before);
    EXPECT_FALSE(fs::exists(data_folder_ / "game.new"));
    EXPECT_FALSE(fs::exists(record_));
}

// Names in other scripts and a path longer than 260 units, as the inventory
// lists them, name the installed files too: those that are in place are left
// alone, those that are not are put back under their names.
TEST_F(WindowsSignedPlay, ADeletedAndATruncatedFileAreFetchedAloneByTheNextPlay) {
    const std::string foreign =
        "data/\xC3\x9C"
        "bersicht/\xE6\x97\xA5\xE6\x9C\xAC.txt";
    const std::string deep = "data/" + std::string(120, 'd') + "/" + std::string(120, 'n') + ".bin";
    const std::vector<fixtures::ArchiveEntry> files{{"data/sounds/a.pak", noise(300'000, 1)},
                                                    {"data/b.pak", noise(300'000, 2)},
                                                    {"data/maps/c.pak", noise(2'000'000, 3)},
                                                    {foreign, "a file named in other scripts"},
                                                    {deep, "a file at the end of a long path"}};
    publish_signed("1.4.0", "release 1.4.0", files);
    ASSERT_EQ(play_signed(), "result ok");
    // Two whole folders gone, and a file cut short.
    fs::remove_all(data_folder_ / "game/data/sounds");
    fs::remove_all(data_folder_ / "game" / fs::path(foreign).parent_path());
    // The file keeps its name and its first 1000 of 300,000 bytes, so checking that it exists
    // would not reveal the damage.
    fs::resize_file(data_folder_ / "game/data/b.pak", 1000);
    // VERSION still says 1.4.0, the installed version, so what the next Play fetches is due to the
    // damage and not to an update.
    fs::remove(record_);
    const auto logged = nginx_->access_log().size();

    EXPECT_EQ(play_signed(), "result ok");
    // Covers all five files: the three that were damaged and the two that should have been left
    // alone.
    for (const auto& file : files)
        EXPECT_EQ(read_file(data_folder_ / "game" / file.name), file.content) << file.name;
    EXPECT_EQ(read_file(data_folder_ / "game.json"), R"({"version":"1.4.0"})");
    EXPECT_FALSE(fs::exists(data_folder_ / "game.new"));
    EXPECT_TRUE(fixtures::read_game_record(record_)) << "the stand-in game did not start";

    // Reads the log afresh at each call and returns the archive requests from the given index on,
    // so it serves both the mending Play and the one after it.
    const auto archive_requests = [&](std::size_t from) {
        std::vector<fixtures::AccessLogEntry> requests;
        const auto log = nginx_->access_log();
        for (std::size_t i = from; i < log.size(); ++i)
            if (log[i].uri.ends_with(".zip")) requests.push_back(log[i]);
        return requests;
    };
    std::uint64_t fetched = 0;
    for (const auto& request : archive_requests(logged)) {
        EXPECT_EQ(request.status, 206) << testing::PrintToString(request);
        fetched += request.body_bytes_sent;
    }
    // The damaged files and the central directory, not the 2 MB file beside
    // them.
    EXPECT_GE(fetched, 600'000u);
    // The two damaged .pak files are 300,000 bytes each, 600,000 together, and the rest leaves
    // room for the small file and the directory. Fetching data/maps/c.pak as well would bring the
    // sum above 2,600,000.
    EXPECT_LT(fetched, 1'000'000u);

    // Once mended, the release is whole: the next Play asks for none of it.
    const auto mended = nginx_->access_log().size();
    EXPECT_EQ(play_signed(), "result ok");
    EXPECT_THAT(archive_requests(mended), testing::IsEmpty());
}

}  // namespace
}  // namespace larkspur

// A Play killed at the worst moments must leave nothing that the next Play
// cannot finish: a partial download, a half-extracted release, a swap cut in
// the middle.
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "game/folders.hpp"
#include "game/play.hpp"
#include "support/child_process.hpp"
#include "support/nginx_server.hpp"
#include "support/play_outcome.hpp"
#include "support/recording_channel.hpp"
#include "support/recording_window.hpp"
#include "support/release_archive.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"
#include "support/text_lines.hpp"

namespace larkspur::game {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::ChildProcess;
using fixtures::outcome;
using fixtures::read_file;

class PlayCrash : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("LARKSPUR_TEST_RECORD", (data_.path() / "game-record.txt").c_str(), 1);
        // The release being installed over 1.4.0: many entries, so that its
        // extraction takes a while, and enough bytes to download in pieces.
        std::vector<fixtures::ArchiveEntry> assets;
        for (int i = 0; i < 4000; ++i) {
            assets.push_back({"data/assets/" + std::to_string(i) + ".txt",
                              std::string(200, static_cast<char>('a' + i % 26))});
        }
        const auto published =
            fixtures::publish_release(www_.path(), "1.4.1", "release 1.4.1", 0, assets);
        ASSERT_TRUE(published) << published.error();

        fs::create_directories(folders_.game / "data");
        fs::copy_file(LARKSPUR_FAKE_GAME, folders_.game / "Brindlemoor.exe");
        std::ofstream(folders_.game / "data" / "version.txt") << "release 1.4.0";
        ASSERT_TRUE(write_installed_record(folders_.record, "1.4.0"));

        auto nginx = fixtures::NginxServer::start(www_.path());
        ASSERT_TRUE(nginx) << nginx.error();
        nginx_.emplace(std::move(*nginx));
    }

    fs::path archive_source() const { return www_.path() / "1.4.1" / "windows.zip"; }

    std::vector<std::string> driver_command(const ReleaseHost& host) const {
        return {LARKSPUR_PLAY_DRIVER, data_folder_.string(), host.version_url,
                host.release_base_url};
    }
    ReleaseHost nginx_host() const { return {nginx_->url("/VERSION"), nginx_->url("")}; }

    // Reads the driver's output until a line contains `marker`.
    static bool wait_for_line(ChildProcess& driver, std::string_view marker) {
        while (auto line = driver.read_line(60s)) {
            if (line->find(marker) != std::string::npos) return true;
            if (line->starts_with("result")) return false;
        }
        return false;
    }

    static void kill_now(ChildProcess& driver) {
        driver.kill_group(SIGKILL);
        EXPECT_EQ(driver.wait(10s), 128 + SIGKILL) << "the driver must die mid-way, not finish";
    }

    // The next Play, in this process, against nginx.
    void play_again_and_check_the_install() {
        platform::Runtime runtime;
        Busy busy;
        PlayRequest play_request;
        PlayContext context{
            runtime,
            busy,
            play_request,
            std::make_shared<fixtures::RecordingWindow>(),
            std::make_shared<fixtures::RecordingChannel>(),
            [folder = data_folder_]() -> std::expected<fs::path, std::string> { return folder; },
            nginx_host()};
        ASSERT_EQ(outcome(fixtures::run_task(runtime, play(context, false)).value()), "ok");
        EXPECT_EQ(read_file(folders_.game / "data" / "version.txt"), "release 1.4.1");
        EXPECT_EQ(read_file(folders_.game / "data" / "assets" / "3999.txt"),
                  std::string(200, static_cast<char>('a' + 3999 % 26)));
        EXPECT_EQ(read_file(folders_.record), R"({"version":"1.4.1"})");
        EXPECT_FALSE(fs::exists(folders_.game_new));
        EXPECT_FALSE(fs::exists(folders_.game_old));
        EXPECT_TRUE(fs::is_empty(folders_.downloads));
    }

    // The requests for the whole archive, from its start or resumed; not a
    // patch's requests for parts of it.
    std::vector<fixtures::AccessLogEntry> archive_requests() const {
        std::vector<fixtures::AccessLogEntry> requests;
        for (auto& entry : nginx_->access_log()) {
            if (entry.uri.ends_with(".zip") && fixtures::asks_for_the_rest(entry))
                requests.push_back(entry);
        }
        return requests;
    }

    fixtures::TempDir www_;
    fixtures::TempDir data_;
    fs::path data_folder_ = data_.path() / "com.brindlemoor.launcher";
    GameFolders folders_ = GameFolders::under(data_folder_);
    std::optional<fixtures::NginxServer> nginx_;
};

// Killed after this many download messages: before the stream has unpacked
// much, and once it has unpacked entries into game.new.
class PlayCrashDuringTheDownload : public PlayCrash, public testing::WithParamInterface<int> {};

TEST_P(PlayCrashDuringTheDownload, ResumesWithRangeAndCatchesTheExtractionUp) {
    // The first attempt gets the archive slowly, piece by piece.
    const std::string archive = read_file(archive_source());
    fixtures::ScriptedServer slow_host(
        [&archive](const fixtures::ScriptedRequest& request, fixtures::Connection& connection) {
            if (request.target.ends_with("VERSION")) {
                connection.respond(200, {}, "1.4.1\n");
                return;
            }
            connection.send_head(200, {{"Content-Length", std::to_string(archive.size())}});
            for (std::size_t at = 0; at < archive.size(); at += 16384) {
                if (!connection.send(std::string_view(archive).substr(at, 16384))) return;
                if (!connection.pause(100ms)) return;
            }
        });
    auto driver =
        ChildProcess::start(driver_command({slow_host.url("/VERSION"), slow_host.url("")}));
    ASSERT_TRUE(driver) << driver.error();
    for (int message = 0; message < GetParam(); ++message)
        ASSERT_TRUE(wait_for_line(*driver, R"("event":"download")"));
    kill_now(*driver);

    const auto partial = folders_.downloads / "1.4.1-windows.zip.part";
    ASSERT_TRUE(fs::exists(partial));
    const auto kept = fs::file_size(partial);
    EXPECT_GT(kept, 0u);
    if (GetParam() > 1) {
        std::size_t unpacked = 0;
        for (const auto& entry : fs::recursive_directory_iterator(folders_.game_new))
            unpacked += entry.is_regular_file() ? 1 : 0;
        EXPECT_GT(unpacked, 0u) << "the entries that came were being unpacked";
    }

    play_again_and_check_the_install();
    const auto requests = archive_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(requests[0].status, 206);
}

INSTANTIATE_TEST_SUITE_P(Messages, PlayCrashDuringTheDownload, testing::Values(1, 6));

TEST_F(PlayCrash, KilledDuringTheExtractionInstallsFromTheKeptArchive) {
    // Without a record of the installed release no patch is tried: the
    // archive comes whole (a patch cut short is patch_test's).
    fs::remove(folders_.record);
    auto driver = ChildProcess::start(driver_command(nginx_host()));
    ASSERT_TRUE(driver) << driver.error();
    // The entries the download did not bring in time to be unpacked as they
    // came are being unpacked from the archive.
    ASSERT_TRUE(wait_for_line(*driver, R"("event":"extract")"));
    kill_now(*driver);
    EXPECT_TRUE(fs::exists(folders_.downloads / "1.4.1-windows.zip"));
    EXPECT_EQ(read_file(folders_.game / "data" / "version.txt"), "release 1.4.0");

    play_again_and_check_the_install();
    EXPECT_EQ(archive_requests().size(), 1u) << "the archive is not downloaded twice";
}

TEST_F(PlayCrash, KilledBetweenTheTwoRenamesIsRepairedAndInstalled) {
    // The archive is already downloaded, so the only renames are the swap's:
    // the first (game to game.old) goes through, every later one is refused
    // by the kernel as strace tells it to, and the driver keeps retrying with
    // `game` missing until it is killed.
    fs::create_directories(folders_.downloads);
    fs::copy_file(archive_source(), folders_.downloads / "1.4.1-windows.zip");
    auto command = driver_command(nginx_host());
    command.insert(command.begin(), {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                     "trace=rename,renameat,renameat2", "-e",
                                     "inject=rename,renameat,renameat2:error=EPERM:when=2+"});
    auto driver = ChildProcess::start(command);
    ASSERT_TRUE(driver) << driver.error();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!(fs::exists(folders_.game_old) && !fs::exists(folders_.game)) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(fs::exists(folders_.game_old));
    ASSERT_FALSE(fs::exists(folders_.game));
    kill_now(*driver);
    EXPECT_TRUE(fs::exists(folders_.game_new / "Brindlemoor.exe"));

    play_again_and_check_the_install();
    EXPECT_TRUE(archive_requests().empty());
}

// After a power cut the installed release must not be files that were named
// but never written: the unpacked release reaches the disk (one syncfs of its
// file system) before the swap's first rename exposes it.
TEST_F(PlayCrash, TheUnpackedReleaseReachesTheDiskBeforeTheSwap) {
    fs::create_directories(folders_.downloads);
    fs::copy_file(archive_source(), folders_.downloads / "1.4.1-windows.zip");
    const auto trace = data_.path() / "trace.txt";
    auto command = driver_command(nginx_host());
    command.insert(command.begin(), {"/usr/bin/strace", "-f", "-qq", "-y", "-o", trace.string(),
                                     "-e", "trace=syncfs,fsync,rename,renameat,renameat2"});
    // LeakSanitizer cannot work under ptrace.
    const auto run = fixtures::run_to_end(command, {"ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(run.output.ends_with("result ok\n")) << run.output;

    std::vector<std::string> calls;
    for (const auto& line : fixtures::lines_of(read_file(trace))) {
        const auto name = line.find_first_not_of("0123456789 ");
        if (name != std::string::npos) calls.push_back(line.substr(name));
    }
    const auto first_rename = std::ranges::find_if(
        calls, [](const std::string& call) { return call.starts_with("rename"); });
    ASSERT_NE(first_rename, calls.end()) << testing::PrintToString(calls);
    EXPECT_THAT(*first_rename, testing::HasSubstr(folders_.game.string()));
    // The file system is asked through a folder of the data folder, opened
    // before the install wrote anything.
    const auto synced = std::find_if(calls.begin(), first_rename, [&](const std::string& call) {
        return call.starts_with("syncfs(") &&
               call.find("<" + data_folder_.string() + "/") != std::string::npos;
    });
    EXPECT_NE(synced, first_rename)
        << "no syncfs of the data folder's file system before the swap: "
        << testing::PrintToString(calls);
}

}  // namespace
}  // namespace larkspur::game

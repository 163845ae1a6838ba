/*
 * Checks how a release gets from its host into the data folder: the arithmetic of the progress
 * messages, the transfer into a partial file, and the install that unpacks the archive and puts it
 * in place. nginx serves the releases where an ordinary host will do, and a scripted server gives
 * the answers that are odd, slow or cut short. install() runs the whole path, while download()
 * stops once the archive lies in the downloads folder. The tests of resumption first write a
 * partial file, some with a record of its archive, and then read the server's log to see what was
 * asked for. Results are compared as text, with "ok" for success.
 */
#include "game/install/download.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "game/install/archive_sink.hpp"
#include "game/install/install.hpp"
#include "support/crafted_zip.hpp"
#include "support/immutable_folder.hpp"
#include "support/nginx_server.hpp"
#include "support/play_outcome.hpp"
#include "support/recording_channel.hpp"
#include "support/release_archive.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::game {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::outcome;
using fixtures::read_file;
using fixtures::RecordingChannel;
using fixtures::ScriptedRequest;
using fixtures::ScriptedServer;
using nlohmann::json;
using testing::ElementsAre;
using testing::StartsWith;

// The meter takes its times as arguments, so the tests count from this made-up instant and need
// not sleep.
const MonotonicClock::time_point T0 = MonotonicClock::time_point{} + 1h;

// The first message waits for the interval: nothing at 249 ms, one at 300 ms. It pools the bytes
// added until then, so 3000 bytes in 0.3 s give 10,000 bytes/s, 30 percent of 10,000, and 0.7 s
// for the other 7000.
TEST(DownloadMeter, SendsNothingBeforeTheIntervalAndThePlainRateFirst) {
    DownloadMeter meter(0, 10000, T0);
    EXPECT_FALSE(meter.add(1000, T0 + 100ms));
    EXPECT_FALSE(meter.add(2000, T0 + 249ms));
    // No new bytes come with this call: the time that has passed is what makes the message due.
    const auto first = meter.add(0, T0 + 300ms);
    ASSERT_TRUE(first);
    EXPECT_DOUBLE_EQ(first->speed, 3000 / 0.3);
    EXPECT_DOUBLE_EQ(first->percent, 30.0);
    ASSERT_TRUE(first->remaining);
    EXPECT_DOUBLE_EQ(*first->remaining, 7000 / (3000 / 0.3));

    const auto second = meter.add(4000, T0 + 800ms);
    ASSERT_TRUE(second);
    // Later rates are smoothed, 0.7 of the old speed and 0.3 of the newest: 0.7 x 10,000 + 0.3 x
    // 8,000 = 9,400 bytes/s. The newest covers the 0.5 s since the last message, not the time
    // since T0.
    EXPECT_DOUBLE_EQ(second->speed, 0.7 * (3000 / 0.3) + 0.3 * (4000 / 0.5));
    EXPECT_DOUBLE_EQ(second->percent, 70.0);
}

// The 40 MB already on disk count towards the percentage, (40 + 1) / 100, but not towards the
// speed: 1 MB in 0.5 s is 2 MB/s, which leaves 29.5 s for the other 59 MB. Counted in, they would
// show a speed that the network never had.
TEST(DownloadMeter, AResumedDownloadCountsOnlyThisRunsBytesForSpeed) {
    DownloadMeter meter(40'000'000, 100'000'000, T0);
    const auto message = meter.add(1'000'000, T0 + 500ms);
    ASSERT_TRUE(message);
    EXPECT_DOUBLE_EQ(message->percent, 41.0);
    EXPECT_DOUBLE_EQ(message->speed, 2'000'000.0);
    EXPECT_DOUBLE_EQ(*message->remaining, 59'000'000 / 2'000'000.0);
}

// The time left is the missing bytes divided by the speed, so it is absent when the total is
// unknown or the speed is 0. Without a total the percentage stays at 0.
TEST(DownloadMeter, WithoutATotalOrASpeedThereIsNoTimeLeft) {
    DownloadMeter unknown_total(0, std::nullopt, T0);
    const auto message = unknown_total.add(5000, T0 + 1s);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->percent, 0.0);
    EXPECT_FALSE(message->remaining);

    DownloadMeter idle(0, 1000, T0);
    const auto still = idle.add(0, T0 + 1s);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->speed, 0.0);
    EXPECT_FALSE(still->remaining);

    DownloadMeter overrun(0, 100, T0);
    // 150 bytes of an announced 100: the time left stops at 0 and does not turn negative.
    EXPECT_EQ(overrun.add(150, T0 + 1s)->remaining, 0.0);
}

// The version is part of both file names, which is how the files of one release are told from
// those of another. The URL carries it as a folder, and the file there is called windows.zip in
// every release.
TEST(ReleaseFiles, NamesFollowTheVersion) {
    const auto files = ReleaseFiles::of(GameFolders::under("/d"), {"", "http://h/base"}, "1.4.0");
    EXPECT_EQ(files.archive, "/d/downloads/1.4.0-windows.zip");
    EXPECT_EQ(files.partial, "/d/downloads/1.4.0-windows.zip.part");
    EXPECT_EQ(files.url, "http://h/base/1.4.0/windows.zip");
}

// json::parse throws on malformed text, so a test that uses this also requires every message to be
// valid JSON.
std::vector<json> parsed(const std::vector<std::string>& messages) {
    std::vector<json> result;
    for (const auto& message : messages)
        result.push_back(json::parse(message));
    return result;
}

// Sorted, because a directory is listed in no set order and the callers compare with ElementsAre.
std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
}

// Offers a host folder (www_), a data folder and a channel that records the messages. nginx serves
// www_ directly, so a test can publish again while the server runs, and its access log shows which
// requests were really made.
class InstallRelease : public testing::Test {
protected:
    // The text "release <version>" ends up in data/version.txt, where the tests read which release
    // is installed. `filler` pads the archive where a test needs one large enough to cut or to
    // take some time.
    void publish(const std::string& version, std::size_t filler = 0) {
        const auto published =
            fixtures::publish_release(www_.path(), version, "release " + version, filler);
        ASSERT_TRUE(published) << published.error();
    }
    fs::path archive_source(const std::string& version) const {
        return www_.path() / version / "windows.zip";
    }
    void start_nginx() {
        auto nginx = fixtures::NginxServer::start(www_.path());
        ASSERT_TRUE(nginx) << nginx.error();
        nginx_.emplace(std::move(*nginx));
    }
    // Needs start_nginx() first, since nginx_ is empty until then.
    ReleaseHost nginx_host() const { return {nginx_->url("/VERSION"), nginx_->url("")}; }

    // The client is a local that the installation refers to; it lives long enough because run_task
    // gives back the finished result.
    std::expected<void, PlayError> install(const std::string& version, const ReleaseHost& host) {
        const net::Client client = build_http_client();
        return fixtures::run_task(
                   runtime_, install_release(runtime_, client, host, version, folders_, channel_))
            .value();
    }
    // The transfer alone; `downloads` exists as install_release leaves it.
    std::expected<void, PlayError> download(const std::string& version, const ReleaseHost& host) {
        fs::create_directories(folders_.downloads);
        return download_archive(build_http_client(), ReleaseFiles::of(folders_, host, version),
                                channel_);
    }
    // Writes no record beside the partial file, so a resume has nothing but the file's size to go
    // by. The tests that need a record add it with write_record.
    void write_partial(const std::string& version, const std::string& bytes) {
        fs::create_directories(folders_.downloads);
        std::ofstream(folders_.downloads / (version + "-windows.zip.part"), std::ios::binary)
            << bytes;
    }

    fixtures::TempDir www_;
    fixtures::TempDir data_;
    GameFolders folders_ = GameFolders::under(data_.path() / "com.brindlemoor.launcher");
    std::optional<fixtures::NginxServer> nginx_;
    RecordingChannel channel_;
    // Declared last and so destroyed first, before the channel and the folders that its work uses.
    platform::Runtime runtime_;
};

TEST_F(InstallRelease, AFreshInstallLeavesTheGameTheRecordAndEmptyDownloads) {
    publish("1.4.0", 200'000);
    start_nginx();
    ASSERT_EQ(outcome(install("1.4.0", nginx_host())), "ok");
    // The exact list also shows that no folder for unpacking is left beside the game.
    EXPECT_THAT(entries_of(folders_.game.parent_path()),
                ElementsAre("downloads", "game", "game.json"));
    EXPECT_TRUE(entries_of(folders_.downloads).empty());
    EXPECT_EQ(read_file(folders_.record), R"({"version":"1.4.0"})");
    EXPECT_EQ(read_file(folders_.game / "data" / "version.txt"), "release 1.4.0");
    // The count begins with the first entry and ends with the last, going on
    // from the first entry that was not unpacked as the archive arrived.
    std::vector<json> extracting;
    for (const auto& message : parsed(channel_.messages()))
        if (message["event"] == "extract") extracting.push_back(message);
    // At least two, so that the first and the last message are different ones. File numbers start
    // at 0, so 3 is the last of 4.
    ASSERT_GE(extracting.size(), 2u);
    EXPECT_EQ(extracting.front(), json::parse(R"({"event":"extract","file":0,"count":4})"));
    EXPECT_EQ(extracting.back(), json::parse(R"({"event":"extract","file":3,"count":4})"));
    // Sorted allows a number to come twice but not the count to go back.
    EXPECT_TRUE(std::ranges::is_sorted(
        extracting, {}, [](const json& message) { return message["file"].get<std::uint64_t>(); }));
    const auto log = nginx_->access_log();
    // One request for the whole archive: with nothing installed and no partial file there is
    // nothing to build on, and install_release does not ask for the version itself.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].uri, "/1.4.0/windows.zip");
    EXPECT_FALSE(log[0].range);
}

TEST_F(InstallRelease, APartialFileIsResumedWithRangeAndEndsIdenticalToTheSource) {
    publish("1.4.0", 3'000'000);
    start_nginx();
    const std::string source = read_file(archive_source("1.4.0"));
    write_partial("1.4.0", source.substr(0, 1'000'000));
    ASSERT_EQ(outcome(download("1.4.0", nginx_host())), "ok");
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both archives, megabytes of
    // binary data, on failure.
    EXPECT_TRUE(read_file(folders_.downloads / "1.4.0-windows.zip") == source);
    EXPECT_FALSE(fs::exists(folders_.downloads / "1.4.0-windows.zip.part"));
    const auto log = nginx_->access_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].range, "bytes=1000000-");
    EXPECT_EQ(log[0].status, 206);
    // The host sent the missing rest and nothing more, so the first 1,000,000 bytes came from the
    // partial file.
    EXPECT_EQ(log[0].body_bytes_sent, source.size() - 1'000'000);
}

// A redirect of an unusual kind, which libcurl follows all the same, passes
// the resumed download on to its final answer without touching the partial.
class RedirectedInstall : public InstallRelease, public testing::WithParamInterface<int> {};

// The launcher is given the redirecting server as its host, so the request has to reach nginx with
// its Range header intact. If the redirect were taken for the final answer, the download would
// fail or the partial file be thrown away.
TEST_P(RedirectedInstall, ResumesFromTheAnswerTheRedirectLeadsTo) {
    publish("1.4.0", 3'000'000);
    start_nginx();
    const std::string source = read_file(archive_source("1.4.0"));
    write_partial("1.4.0", source.substr(0, 1'000'000));
    const int status = GetParam();
    ScriptedServer moved([&](const ScriptedRequest& request, fixtures::Connection& connection) {
        // The target is the path of the request, so each one is sent on to the same path at nginx.
        connection.respond(status, {{"Location", nginx_->url(request.target)}});
    });
    ASSERT_EQ(outcome(download("1.4.0", {moved.url("/VERSION"), moved.url("")})), "ok");
    EXPECT_TRUE(read_file(folders_.downloads / "1.4.0-windows.zip") == source);
    const auto log = nginx_->access_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].range, "bytes=1000000-");
    EXPECT_EQ(log[0].status, 206);
}

INSTANTIATE_TEST_SUITE_P(Statuses, RedirectedInstall, testing::Values(304, 305, 306),
                         [](const auto& test) { return std::to_string(test.param); });

// With N bytes on disk the request is for "bytes=N-", while the archive's last byte is N - 1, so
// nginx answers 416. Without a record nothing shows that the file is complete. It is therefore
// deleted and this run fails; if it stayed, the next runs would get the same 416 for ever.
TEST_F(InstallRelease, APartialFileAsLargeAsTheArchiveIsDiscardedOn416) {
    publish("1.4.0");
    start_nginx();
    write_partial("1.4.0", read_file(archive_source("1.4.0")));
    EXPECT_EQ(
        outcome(install("1.4.0", nginx_host())),
        outcome(PlayError::download("the partial download was invalid and has been discarded")));
    EXPECT_FALSE(fs::exists(folders_.downloads / "1.4.0-windows.zip.part"));
    ASSERT_EQ(nginx_->access_log().size(), 1u);
    EXPECT_EQ(nginx_->access_log()[0].status, 416);
    ASSERT_EQ(outcome(install("1.4.0", nginx_host())), "ok") << "the next run starts from 0";
}

TEST_F(InstallRelease, FilesOfOtherVersionsAreSweptAndThisVersionsPartialKept) {
    publish("1.4.0", 100'000);
    start_nginx();
    write_partial("1.4.0", read_file(archive_source("1.4.0")).substr(0, 1000));
    std::ofstream(folders_.downloads / "1.3.9-windows.zip.part") << "old";
    std::ofstream(folders_.downloads / "notes.txt") << "notes";
    fs::create_directories(folders_.downloads / "a-folder");
    ASSERT_EQ(outcome(install("1.4.0", nginx_host())), "ok");
    // Files of other names are gone, whether they belong to a release or not, while a folder is
    // left alone. This version's own archive is gone as well, since it has been installed.
    EXPECT_THAT(entries_of(folders_.downloads), ElementsAre("a-folder"));
    EXPECT_EQ(nginx_->access_log().at(0).range, "bytes=1000-");
}

TEST_F(InstallRelease, AnArchiveAlreadyDownloadedIsInstalledWithoutARequest) {
    publish("1.4.0");
    start_nginx();
    fs::create_directories(folders_.downloads);
    // The name without ".part" marks a finished download, so the copy is taken as complete.
    fs::copy_file(archive_source("1.4.0"), folders_.downloads / "1.4.0-windows.zip");
    ASSERT_EQ(outcome(install("1.4.0", nginx_host())), "ok");
    EXPECT_TRUE(nginx_->access_log().empty());
    EXPECT_TRUE(entries_of(folders_.downloads).empty());
    EXPECT_EQ(read_file(folders_.record), R"({"version":"1.4.0"})");
}

TEST_F(InstallRelease, AMissingArchiveIsTheStatusError) {
    start_nginx();
    EXPECT_EQ(outcome(install("9.9.9", nginx_host())),
              outcome(PlayError::download("HTTP status client error (404 Not Found) for url (" +
                                          nginx_->url("/9.9.9/windows.zip") + ")")));
    // The failure comes before the unpacking, so no game folder has been made.
    EXPECT_FALSE(fs::exists(folders_.game));
}

TEST_F(InstallRelease, APartialFileThatCannotBeOpenedIsADownloadError) {
    publish("1.4.0");
    start_nginx();
    // A folder at the partial file's path makes the opening fail for every user, root included,
    // which missing permissions would not. The message is the system's own text.
    fs::create_directories(folders_.downloads / "1.4.0-windows.zip.part");
    EXPECT_EQ(outcome(install("1.4.0", nginx_host())),
              outcome(PlayError::download("Is a directory")));
}

TEST_F(InstallRelease, AFailedExtractionRemovesTheArchiveAndGameNew) {
    fs::create_directories(www_.path() / "1.4.0");
    std::ofstream(archive_source("1.4.0")) << "this is not a zip archive at all";
    start_nginx();
    const auto installed = install("1.4.0", nginx_host());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind, PlayError::Kind::install);
    // A bad archive has to go: a file under this name is installed without a request, so the next
    // Play would fail on it again.
    EXPECT_FALSE(fs::exists(folders_.downloads / "1.4.0-windows.zip"));
    EXPECT_FALSE(fs::exists(folders_.game_new));
}

// A failure of the system says nothing against the archive: it stays, and
// the next Play installs it without a request once the fault is gone.
TEST_F(InstallRelease, AnExtractionTheSystemFailsKeepsTheArchive) {
    publish("1.4.0", 20'000);
    start_nginx();
    fs::create_directories(folders_.downloads);
    fs::copy_file(archive_source("1.4.0"), folders_.downloads / "1.4.0-windows.zip");
    // A leftover game.new that nobody may remove, as a folder an antivirus
    // holds.
    fs::create_directories(folders_.game_new);
    // The immutable flag binds root too, so removing the folder fails with EPERM whoever runs the
    // tests. Setting the flag needs a privilege and a file system that supports it; without them
    // the test is skipped.
    fixtures::ImmutableFolder held(folders_.game_new);
    if (held.error() != 0) GTEST_SKIP() << "chattr +i: " << std::strerror(held.error());

    EXPECT_EQ(outcome(install("1.4.0", nginx_host())),
              outcome(PlayError::install(std::generic_category().message(EPERM))));
    EXPECT_TRUE(fs::exists(folders_.downloads / "1.4.0-windows.zip"));

    // Takes the flag off, so that the second install can remove the folder.
    held.clear();
    ASSERT_EQ(outcome(install("1.4.0", nginx_host())), "ok");
    // The log is empty after both attempts, so the second one used the archive that was kept.
    EXPECT_TRUE(nginx_->access_log().empty());
    EXPECT_EQ(read_file(folders_.game / "data" / "version.txt"), "release 1.4.0");
}

// The launcher closes while the release is unpacked: the extraction stops,
// and the whole archive stays for the next Play to install.
TEST_F(InstallRelease, AShutdownDuringTheExtractionKeepsTheArchive) {
    std::vector<fixtures::ArchiveEntry> files;
    // Enough entries that plenty are still to be unpacked when the close begins.
    for (int i = 0; i < 200; ++i)
        files.push_back({"data/" + std::to_string(i) + ".txt", "x"});
    ASSERT_TRUE(fixtures::publish_release(www_.path(), "1.4.0", "release 1.4.0", 0, files));
    start_nginx();
    std::jthread closing;
    // A channel of its own, because the callback refers to `closing`. Declared after it, the
    // channel is destroyed first and cannot call back into a thread object that is gone.
    RecordingChannel channel;
    channel.on_message = [&](const std::string& message) {
        // Acts once, on the first "extract" message: after that `closing` holds a thread and is
        // joinable. The download messages before it pass through, so that the archive is complete
        // when the close begins.
        if (closing.joinable() || message.find(R"("event":"extract")") == std::string::npos) return;
        // From another thread, as the shell's main loop closes it; the first
        // entry is not written before the close has begun.
        closing = std::jthread([this] { runtime_.shut_down(); });
        while (!runtime_.stop_token().stop_requested())
            std::this_thread::yield();
    };
    // The client gets the runtime's stop token here, which install() does not pass on, and the
    // messages go to the local channel; that is why the call is written out.
    const net::Client client = build_http_client(runtime_.stop_token());
    const auto installed =
        fixtures::run_task(
            runtime_, install_release(runtime_, client, nginx_host(), "1.4.0", folders_, channel))
            .value();
    ASSERT_FALSE(installed);
    EXPECT_EQ(outcome(installed), R"({"kind":"install","message":"the launcher is closing"})");
    // The archive lies under its final name and not as a partial file, so the next Play can go
    // straight to the unpacking.
    EXPECT_THAT(entries_of(folders_.downloads), ElementsAre("1.4.0-windows.zip"));
    EXPECT_FALSE(fs::exists(folders_.game));
    EXPECT_FALSE(fs::exists(folders_.record));
}

// A release whose entry inflates past the size it declares fails to install
// and leaves the installed release as it was.
TEST_F(InstallRelease, AnArchiveThatLiesAboutItsSizesLeavesTheInstalledCopyUntouched) {
    publish("1.4.0");
    start_nginx();
    ASSERT_EQ(outcome(install("1.4.0", nginx_host())), "ok");
    // Read before the second install, so that the checks below compare with what was really there.
    const auto installed_marker = read_file(folders_.game / "data" / "version.txt");
    const auto installed_record = read_file(folders_.record);

    fs::create_directories(www_.path() / "1.5.0");
    // The entry declares 1000 bytes and holds 400 MiB of data. Unpacking has to stop at the
    // declared size, since a check made after the writing would come when the disk had already
    // taken it all.
    fixtures::write_archive(archive_source("1.5.0"), fixtures::lying_size_archive(1000, 400 << 20));
    EXPECT_EQ(outcome(install("1.5.0", nginx_host())),
              outcome(PlayError::install("entry payload.bin: data longer than its declared size")));
    EXPECT_EQ(read_file(folders_.game / "data" / "version.txt"), installed_marker);
    EXPECT_EQ(read_file(folders_.record), installed_record);
    EXPECT_FALSE(fs::exists(folders_.game_new));
    // The archive itself is at fault here, so it is removed and not kept for another try.
    EXPECT_TRUE(entries_of(folders_.downloads).empty());
}

TEST_F(InstallRelease, AFailedSwapKeepsTheArchiveForTheNextAttempt) {
    fs::create_directories(www_.path() / "1.4.0");
    // A sound archive that unpacks without error but holds no program under either of the known
    // names, so the failure comes when the new folder is to replace the old.
    ASSERT_TRUE(fixtures::write_zip(archive_source("1.4.0"), {{"readme.txt", "no game here"}}));
    start_nginx();
    EXPECT_EQ(
        outcome(install("1.4.0", nginx_host())),
        outcome(PlayError::install(
            R"(the release has none of ["Brindlemoor.exe", "bin/Brindlemoor.exe"] (is the game still running?))")));
    // Kept, unlike an archive that cannot be unpacked, because the cause may lie outside it, such
    // as a game that is still running.
    EXPECT_TRUE(fs::exists(folders_.downloads / "1.4.0-windows.zip"));
}

// Serves `body` as the archive, `piece` bytes at a time with `pause` between
// pieces, announcing `announced` as its length (or none).
ScriptedServer::Handler pieces(std::string body, std::size_t piece, std::chrono::milliseconds pause,
                               std::optional<std::size_t> announced, int status = 200) {
    // Everything is captured by copy, since the handler runs in the server long after this
    // function has returned.
    return [=](const ScriptedRequest&, fixtures::Connection& connection) {
        fixtures::HeaderList headers;
        if (announced) headers.emplace_back("Content-Length", std::to_string(*announced));
        connection.send_head(status, headers);
        for (std::size_t at = 0; at < body.size(); at += piece) {
            // Stops quietly when the connection is gone, as it is when a client gives up early.
            if (!connection.send(std::string_view(body).substr(at, piece))) return;
            if (!connection.pause(pause)) return;
        }
    };
}

// The host ignores the Range header and answers 200 with the whole archive. The 5000 bytes on disk
// are not from this archive, so adding to them would give a broken zip; they have to be dropped,
// and the count with them.
TEST_F(InstallRelease, AWholeAnswerToARangedRequestStartsOverFromZero) {
    publish("1.4.0", 20'000);
    const std::string source = read_file(archive_source("1.4.0"));
    write_partial("1.4.0", std::string(5000, 'x'));
    ScriptedServer server(pieces(source, source.size() / 8, 100ms, source.size()));
    // The version's URL may be empty, because the install is told which version to fetch and does
    // not ask for it.
    ASSERT_EQ(outcome(install("1.4.0", {"", server.url("")})), "ok");
    EXPECT_EQ(server.requests().at(0).header("Range"), "bytes=5000-");
    const auto messages = parsed(channel_.messages());
    ASSERT_FALSE(messages.empty());
    ASSERT_EQ(messages[0]["event"], "download");
    EXPECT_LT(messages[0]["percent"].get<double>(), 50.0) << "counted from 0, not from 5000";
}

// 400 bytes of an announced 1000: the connection ends without an error of its own, so the missing
// bytes show only when the count is compared with the length. The 400 are kept to be resumed.
TEST_F(InstallRelease, ABodyShorterThanAnnouncedEndedEarlyAndIsResumedNextTime) {
    ScriptedServer server([](const ScriptedRequest&, fixtures::Connection& connection) {
        connection.respond(200, {{"Content-Length", "1000"}}, std::string(400, 'z'));
    });
    const auto downloaded = download("1.4.0", {"", server.url("")});
    EXPECT_EQ(outcome(downloaded), outcome(PlayError::download("the download ended early")));
    EXPECT_EQ(fs::file_size(folders_.downloads / "1.4.0-windows.zip.part"), 400u);
}

// Chunk sizes are hexadecimal: the first chunk holds 0x100 = 256 bytes and is complete, while the
// second announces 256 and brings 3. The break is an error of the HTTP protocol, so the client's
// own text is passed on and not the one for a short body.
TEST_F(InstallRelease, ABodyThatBreaksOffFailsWithTheClientsTextAndKeepsThePartial) {
    ScriptedServer server([](const ScriptedRequest&, fixtures::Connection& connection) {
        connection.send_head(200, {{"Transfer-Encoding", "chunked"}});
        connection.send("100\r\n" + std::string(0x100, 'a') + "\r\n100\r\nabc");
    });
    const auto downloaded = download("1.4.0", {"", server.url("")});
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().kind, PlayError::Kind::download);
    EXPECT_NE(downloaded.error().message, "the download ended early");
    // A lower bound: the whole chunk has to be on disk, and the 3 bytes of the broken one may be
    // there too.
    EXPECT_GE(fs::file_size(folders_.downloads / "1.4.0-windows.zip.part"), 0x100u);
}

TEST_F(InstallRelease, WithoutALengthEveryMessageHasZeroPercentAndNoTimeLeft) {
    // Twelve pieces 120 ms apart take more than a second, enough for several messages.
    ScriptedServer server(pieces(std::string(12000, 'q'), 1000, 120ms, std::nullopt));
    ASSERT_EQ(outcome(download("1.4.0", {"", server.url("")})), "ok");
    const auto messages = parsed(channel_.messages());
    ASSERT_GE(messages.size(), 2u);
    for (const auto& message : messages) {
        EXPECT_EQ(message["percent"], 0.0);
        EXPECT_TRUE(message["remaining"].is_null());
        // The key stays in the message with the value null; it is not left out.
        EXPECT_TRUE(message.contains("remaining"));
    }
    EXPECT_EQ(fs::file_size(folders_.downloads / "1.4.0-windows.zip"), 12000u);
}

TEST_F(InstallRelease, PiecesEveryTenMillisecondsGiveAboutOneMessageEveryQuarterSecond) {
    std::vector<MonotonicClock::time_point> arrivals;
    // Set before the download starts, so that the first message is timed as well.
    channel_.on_message = [&](const std::string&) { arrivals.push_back(MonotonicClock::now()); };
    ScriptedServer server(pieces(std::string(150 * 100, 'p'), 100, 10ms, 150 * 100));
    const auto started = MonotonicClock::now();
    ASSERT_EQ(outcome(download("1.4.0", {"", server.url("")})), "ok");
    // 150 pieces over 1.5 s or more (longer on a loaded machine).
    const auto intervals = static_cast<std::size_t>((MonotonicClock::now() - started) / 250ms);
    EXPECT_GE(intervals, 5u);
    // At most one message for each full interval: 1.6 s hold six of 250 ms, so 3 to 6 messages
    // pass. The lower bound is loose, because a message waits for the next piece after its
    // interval is over and may come late.
    EXPECT_LE(arrivals.size(), intervals);
    EXPECT_GE(arrivals.size(), intervals / 2);
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        // The times are taken in the callback and not in the meter, so 10 ms are allowed for the
        // delay between the two.
        EXPECT_GE(arrivals[i] - arrivals[i - 1], 240ms) << "message " << i;
    }
    const auto last = parsed(channel_.messages()).back();
    EXPECT_LT(last["percent"].get<double>(), 100.0) << "no message is sent at the end of the body";
}

// The head arrives and the body does not begin. The limit of 60 seconds covers the wait for the
// first piece too, and the partial file already exists by then, though empty. The test really
// waits that long.
TEST_F(InstallRelease, DownloadSlowStallAtTheFirstPieceKeepsThePartial) {
    ScriptedServer server([](const ScriptedRequest&, fixtures::Connection& connection) {
        connection.send_head(200, {{"Content-Length", "1000"}});
        connection.stay_silent();
    });
    const auto started = MonotonicClock::now();
    EXPECT_EQ(outcome(download("1.4.0", {"", server.url("")})),
              outcome(PlayError::download("the download stalled")));
    EXPECT_GE(MonotonicClock::now() - started, 60s);
    EXPECT_TRUE(fs::exists(folders_.downloads / "1.4.0-windows.zip.part"));
}

TEST_F(InstallRelease, DownloadSlowStallMidBodyKeepsWhatCame) {
    ScriptedServer server([](const ScriptedRequest&, fixtures::Connection& connection) {
        connection.send_head(200, {{"Content-Length", "100000"}});
        connection.send(std::string(30000, 'm'));
        connection.stay_silent();
    });
    const auto started = MonotonicClock::now();
    EXPECT_EQ(outcome(download("1.4.0", {"", server.url("")})),
              outcome(PlayError::download("the download stalled")));
    const auto waited = MonotonicClock::now() - started;
    // The limit runs from the last piece received. The upper bound shows that the stall is noticed
    // soon after the 60 seconds and that the download does not start a second wait.
    EXPECT_GE(waited, 60s);
    EXPECT_LT(waited, 70s);
    EXPECT_EQ(fs::file_size(folders_.downloads / "1.4.0-windows.zip.part"), 30000u);
}

// Not even a status line comes, so this is the limit on the answer and not the one on a stalled
// body; the two are told apart by their messages.
TEST_F(InstallRelease, DownloadSlowNoAnswerAfterTheRequestFailsAfterTheAnswerLimit) {
    ScriptedServer server(
        [](const ScriptedRequest&, fixtures::Connection& connection) { connection.stay_silent(); });
    const auto started = MonotonicClock::now();
    EXPECT_EQ(outcome(download("1.4.0", {"", server.url("")})),
              outcome(PlayError::download("no answer from the server within 60 seconds")));
    const auto waited = MonotonicClock::now() - started;
    EXPECT_GE(waited, 60s);
    EXPECT_LT(waited, 70s);
}

// What a resumed download has kept beside its partial file: the archive it
// is a part of, as the host named it when the download began.
class ResumedDownload : public InstallRelease {
protected:
    // The archive's size and strong validator as nginx serves it now.
    PartialRecord record_of(const std::string& version) {
        // A real request for the whole archive, of which the head is kept and the body thrown
        // away. It adds one line to nginx's log, so the tests that call this count one request
        // more than the download makes.
        std::optional<net::ResponseHead> seen;
        const auto exchange = build_http_client().get(
            {.url = nginx_->url("/" + version + "/windows.zip")},
            [&](const net::ResponseHead& head) -> std::expected<void, std::string> {
                seen = head;
                return {};
            },
            [](std::span<const std::byte>) -> std::expected<void, std::string> { return {}; });
        EXPECT_TRUE(exchange && seen && seen->etag && seen->content_length);
        return {seen->content_length.value_or(0), seen->etag.value_or("")};
    }
    void write_record(const std::string& version, const PartialRecord& record) {
        // The folder is not created here, so write_partial has to come first. The record's name is
        // the partial file's with ".json" added.
        std::ofstream(folders_.downloads / (version + "-windows.zip.part.json"), std::ios::binary)
            << partial_record_text(record);
    }
    fs::path archive() const { return folders_.downloads / "1.4.0-windows.zip"; }
};

TEST_F(ResumedDownload, NamesTheArchiveItBeganWithAndTakesItsRest) {
    publish("1.4.0", 3'000'000);
    start_nginx();
    const std::string source = read_file(archive_source("1.4.0"));
    write_partial("1.4.0", source.substr(0, 1'000'000));
    const auto record = record_of("1.4.0");
    write_record("1.4.0", record);
    ASSERT_EQ(outcome(download("1.4.0", nginx_host())), "ok");
    EXPECT_TRUE(read_file(archive()) == source);
    // The record goes together with the partial file once the archive is complete.
    EXPECT_THAT(entries_of(folders_.downloads), ElementsAre("1.4.0-windows.zip"));
    const auto log = nginx_->access_log();
    ASSERT_EQ(log.size(), 2u);  // the record's look-up, then the download
    EXPECT_EQ(log[1].range, "bytes=1000000-");
    EXPECT_EQ(log[1].status, 206);
}

TEST_F(ResumedDownload, AnArchiveReplacedOnTheHostIsDownloadedWholeNotSpliced) {
    publish("1.4.0", 3'000'000);
    start_nginx();
    const std::string first = read_file(archive_source("1.4.0"));
    write_partial("1.4.0", first.substr(0, 1'000'000));
    write_record("1.4.0", record_of("1.4.0"));
    // Published again under the same version, as a host that was rebuilt:
    // another archive, another validator.
    fs::remove_all(www_.path() / "1.4.0");
    publish("1.4.0", 2'500'000);
    const std::string second = read_file(archive_source("1.4.0"));
    // nginx builds its ETag from the file's time and size. The two archives may be written within
    // the same second, so it is the different size that makes sure the validators differ.
    ASSERT_NE(first.size(), second.size());

    ASSERT_EQ(outcome(install("1.4.0", nginx_host())), "ok");
    EXPECT_EQ(read_file(folders_.game / "data" / "version.txt"), "release 1.4.0");
    const auto log = nginx_->access_log();
    // The look-up and one download: the answer of 200 is used as it is, without asking again.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].range, "bytes=1000000-");
    EXPECT_EQ(log[1].status, 200) << "If-Range with the old validator asks for the whole archive";
    EXPECT_EQ(log[1].body_bytes_sent, second.size());
}

// Hosts that answer a resumed request with a 206 of something else than the
// rest of the archive the partial file began: the download starts over from
// its first byte, and the Play does not fail.
struct OtherPart {
    const char* label;
    // The Content-Range of the 206, given the size of the partial file and
    // the archive's.
    std::string (*content_range)(std::size_t kept, std::size_t size);
    // The ETag the 206 names (a host that ignores If-Range).
    const char* etag = "\"v1\"";
};

class ResumedDownloadOtherPart : public ResumedDownload,
                                 public testing::WithParamInterface<OtherPart> {};

// The first request, with a Range, gets the misleading 206; the second, without one, gets the
// whole archive. The install succeeds only if the wrong part is noticed before it is joined to the
// partial file, since the result would not unpack or would belong to another archive.
TEST_P(ResumedDownloadOtherPart, StartsOverFromTheFirstByte) {
    publish("1.4.0", 200'000);
    const std::string source = read_file(archive_source("1.4.0"));
    const std::size_t kept = source.size() / 3;
    write_partial("1.4.0", source.substr(0, kept));
    write_record("1.4.0", {source.size(), "\"v1\""});
    ScriptedServer server([&](const ScriptedRequest& request, fixtures::Connection& connection) {
        if (!request.header("Range")) {
            connection.respond(200, {{"ETag", "\"v1\""}}, source);
            return;
        }
        const std::string range = GetParam().content_range(kept, source.size());
        // Takes the limits out of the header, so that the body is just the bytes it names. In
        // "bytes 100-299/300", stoull reads from index 6 and stops at the dash, giving 100, then
        // reads 299 after the dash and stops at the slash: 200 bytes from offset 100.
        const auto first = std::stoull(range.substr(6));
        const auto last = std::stoull(range.substr(range.find('-') + 1));
        connection.respond(206, {{"ETag", GetParam().etag}, {"Content-Range", range}},
                           source.substr(first, last - first + 1));
    });
    ASSERT_EQ(outcome(install("1.4.0", {"", server.url("")})), "ok");
    EXPECT_EQ(read_file(folders_.game / "data" / "version.txt"), "release 1.4.0");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(kept) + "-");
    // The validator from the record is sent along, so a host that follows If-Range would send the
    // whole archive if its own had changed.
    EXPECT_EQ(requests[0].header("If-Range"), "\"v1\"");
    EXPECT_FALSE(requests[1].header("Range"));
}

std::string bytes(std::size_t first, std::size_t last, std::size_t total) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           std::to_string(total);
}

// With 100 of 300 bytes kept, the right answer is "bytes 100-299/300" under "v1". The cases send
// 0-299/300, 100-298/300, 100-299/301, and the right range under "v2". Each differs in one thing,
// the start, the end, the total or the validator, so each check is needed.
const OtherPart OTHER_PARTS[] = {
    {"FromTheStart", [](std::size_t, std::size_t size) { return bytes(0, size - 1, size); }},
    {"ShortOfTheEnd",
     [](std::size_t kept, std::size_t size) { return bytes(kept, size - 2, size); }},
    {"OfAnArchiveOfAnotherSize",
     [](std::size_t kept, std::size_t size) { return bytes(kept, size - 1, size + 1); }},
    {"OfAnotherArchiveOfTheSameSize",
     [](std::size_t kept, std::size_t size) { return bytes(kept, size - 1, size); }, "\"v2\""},
};

INSTANTIATE_TEST_SUITE_P(Hosts, ResumedDownloadOtherPart, testing::ValuesIn(OTHER_PARTS),
                         [](const auto& test) { return std::string(test.param.label); });

// The record tells the archive's size, so a partial file of that size is known to be finished.
// Without the record the same file leads to a request past the end and is discarded on the 416.
TEST_F(ResumedDownload, APartialFileAsLargeAsItsRecordIsCompleteWithoutARequest) {
    publish("1.4.0", 100'000);
    start_nginx();
    const std::string source = read_file(archive_source("1.4.0"));
    write_partial("1.4.0", source);
    write_record("1.4.0", record_of("1.4.0"));
    ASSERT_EQ(outcome(install("1.4.0", nginx_host())), "ok");
    EXPECT_EQ(nginx_->access_log().size(), 1u) << "only the record's look-up";
    EXPECT_TRUE(entries_of(folders_.downloads).empty());
}

TEST_F(ResumedDownload, ADownloadCutShortKeepsTheRecordOfItsArchive) {
    const std::string body(50'000, 'r');
    ScriptedServer server([&](const ScriptedRequest&, fixtures::Connection& connection) {
        // Announces twice what it sends. The record must hold the announced 100,000 and not the
        // 50,000 received, or the next run would take the half for a complete archive.
        connection.send_head(200, {{"Content-Length", "100000"}, {"ETag", "\"cut\""}});
        connection.send(body);
    });
    EXPECT_EQ(outcome(download("1.4.0", {"", server.url("")})),
              outcome(PlayError::download("the download ended early")));
    EXPECT_EQ(fs::file_size(folders_.downloads / "1.4.0-windows.zip.part"), body.size());
    EXPECT_EQ(read_partial_record(ReleaseFiles::of(folders_, {"", server.url("")}, "1.4.0")),
              (PartialRecord{100'000, "\"cut\""}));
}

// Rejected are text that is no JSON, missing keys, a negative size, an empty validator or one that
// is not a string, an unknown key, and an array. A record that cannot be read gives no value, so
// nothing is resumed on the strength of a half-understood one.
TEST(PartialRecord, ReadsWhatItWritesAndNothingElse) {
    const PartialRecord record{12'345, "\"abc\""};
    EXPECT_EQ(parse_partial_record(partial_record_text(record)), record);
    for (const std::string_view text :
         {"", "{}", R"({"size":1})", R"({"size":-1,"validator":"\"a\""})",
          R"({"size":1,"validator":""})", R"({"size":1,"validator":2})",
          R"({"size":1,"validator":"\"a\"","more":0})", "[1]"}) {
        EXPECT_FALSE(parse_partial_record(text)) << text;
    }
}

}  // namespace
}  // namespace larkspur::game

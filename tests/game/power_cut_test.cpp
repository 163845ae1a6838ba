// A power cut at the worst moments of an install, on a real ext4 disk (an
// image of the test's own, stopped as a power cut stops it and mounted
// again): whatever the disk holds once its journal has replayed, the next
// Play finishes the install without downloading again what had come, and
// `game` is always one release whole. The moment of a cut is chosen by the
// play driver's progress lines, so it is never exact: each case asserts only
// what holds whatever the moment. Every case runs with ext4's default mount
// options and with noauto_da_alloc, under which ext4 no longer flushes a
// file renamed over another.
#include "support/power_cut.hpp"

#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "game/folders.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/game_record.hpp"
#include "support/nginx_server.hpp"
#include "support/release_archive.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::game {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::AccessLogEntry;
using fixtures::ChildProcess;
using fixtures::FileTree;
using fixtures::read_file;
using testing::ElementsAre;
using testing::EndsWith;
using testing::IsEmpty;

// ext4 commits its journal every 5 s. A cut sooner after an install loses
// what it did since its last flush, names and all, so the next Play finds
// the state before it; once the names are committed, only the files that
// were flushed have their bytes: a game.json never flushed comes back
// empty from a cut 7 s after an install.
constexpr auto JOURNAL_COMMIT = 7s;

// The first Play of the mid-download case gets the archive from /slow/ at
// this rate, so that a cut finds it half-way.
constexpr const char* SLOW_LOCATION_RATE = "300k";

// The release of each version: the stand-in game, a large file, one that
// every version changes and enough small files that unpacking them takes a
// while. An update changes a few files, so it is a patch.
FileTree release_files(const std::string& version) {
    FileTree files{
        {"Brindlemoor.exe", read_file(LARKSPUR_FAKE_GAME)},
        {"data/version.txt", "release " + version},
        {"data/large.bin", fixtures::noise(2'500'000, 1)},
        {"data/changes.bin", fixtures::noise(300'000, version == "1.0.0" ? 2 : 3)},
    };
    for (int i = 0; i < 1500; ++i) {
        files["data/assets/" + std::to_string(i) + ".txt"] =
            std::string(300, static_cast<char>('a' + i % 26));
    }
    if (version != "1.0.0") files["data/added.txt"] = "new in " + version;
    return files;
}

std::string record_of(const std::string& version) {
    return R"({"version":")" + version + R"("})";
}

// The offset a request resumes from ("bytes=N-"), 0 for one from the start.
std::uint64_t resumed_from(const AccessLogEntry& request) {
    if (!request.range || !request.range->starts_with("bytes=")) return 0;
    return std::stoull(request.range->substr(6));
}

// Whether a progress message of the play driver is the moment of a cut.
using Wanted = std::function<bool(const nlohmann::json&)>;

class PowerCut : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        auto disk = fixtures::PowerCutDisk::make({.noauto_da_alloc = GetParam()});
        if (!disk) GTEST_SKIP() << disk.error();
        disk_ = std::move(*disk);
        data_ = disk_->folder() / "com.brindlemoor.launcher";
        folders_ = GameFolders::under(data_);
        ::setenv("LARKSPUR_TEST_RECORD", game_record_.c_str(), 1);
        ::unsetenv("LARKSPUR_TEST_SLEEP_MS");
        ASSERT_NO_FATAL_FAILURE(publish("1.0.0"));
        auto nginx = fixtures::NginxServer::start(
            www_.path(), "location /slow/ { alias " + www_.path().string() + "/; limit_rate " +
                             SLOW_LOCATION_RATE + "; }");
        ASSERT_TRUE(nginx) << nginx.error();
        nginx_.emplace(std::move(*nginx));
    }

    void publish(const std::string& version) {
        std::vector<fixtures::ArchiveEntry> extra;
        for (const auto& [name, bytes] : release_files(version)) {
            if (name != "Brindlemoor.exe" && name != "data/version.txt")
                extra.push_back({name, bytes});
        }
        const auto published =
            fixtures::publish_release(www_.path(), version, "release " + version, 0, extra);
        ASSERT_TRUE(published) << published.error();
    }

    fs::path archive_of(const std::string& version) const {
        return www_.path() / version / "windows.zip";
    }

    // The play driver on the disk, with the release from `base` on nginx.
    std::vector<std::string> play_command(const std::string& base, bool offline = false) const {
        std::vector<std::string> command{LARKSPUR_PLAY_DRIVER, data_.string(),
                                         nginx_->url("/VERSION"), nginx_->url(base)};
        if (offline) command.push_back("--offline");
        return command;
    }
    // One whole Play; its output, which ends with "result ok" when it
    // started the game.
    std::string play(bool offline = false) const {
        fs::remove(game_record_);
        return fixtures::run_to_end(play_command("", offline), {}, 120s).output;
    }

    // Reads the driver's progress until a message is `wanted`; false when
    // the Play ended first.
    static bool wait_for(ChildProcess& driver, const Wanted& wanted) {
        while (auto line = driver.read_line(60s)) {
            if (line->starts_with("result")) return false;
            const auto message = nlohmann::json::parse(*line, nullptr, false);
            if (!message.is_discarded() && wanted(message)) return true;
        }
        return false;
    }

    // 1.0.0 installed and on the disk, as a release installed long ago is.
    void install_the_first_release() {
        ASSERT_THAT(play(), EndsWith("result ok\n"));
        const auto settled = disk_->settle();
        ASSERT_TRUE(settled) << settled.error();
    }

    // Starts a Play from `base` and cuts the power at its first message
    // that is `wanted`.
    void cut_during_a_play(const std::string& base, const Wanted& wanted) {
        auto driver = ChildProcess::start(play_command(base));
        ASSERT_TRUE(driver) << driver.error();
        ASSERT_TRUE(wait_for(*driver, wanted)) << "the Play ended before the moment of the cut";
        ASSERT_NO_FATAL_FAILURE(cut(&*driver));
    }

    void cut(ChildProcess* driver = nullptr) {
        const auto cut = disk_->cut(driver);
        ASSERT_TRUE(cut) << cut.error();
        after_the_cut_ = what_is_in(data_);
        // Where the cut landed, for a report of a run that passed too.
        RecordProperty("after_the_cut", after_the_cut_);
    }

    // The data folder's entries and the files in downloads, with their
    // sizes: what a failure after a cut is judged against.
    static std::string what_is_in(const fs::path& data) {
        if (!fs::exists(data)) return " no data folder";
        std::string found;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(data, error)) {
            found += " " + entry.path().filename().string();
            if (entry.is_regular_file()) {
                found += " (" + std::to_string(entry.file_size()) + " bytes)";
            } else if (entry.path().filename() != "downloads") {
                const auto files = std::ranges::distance(fs::recursive_directory_iterator(entry));
                found += " (" + std::to_string(files) + " entries)";
            } else {
                for (const auto& download : fs::directory_iterator(entry, error))
                    found += " [" + download.path().filename().string() + " " +
                             std::to_string(download.file_size()) + " bytes]";
            }
        }
        return error ? error.message() : found;
    }

    // The requests nginx logged from the `from`th on.
    std::vector<AccessLogEntry> requests_from(std::size_t from) const {
        const auto log = nginx_->access_log();
        return {log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end()};
    }
    static std::vector<std::string> uris(const std::vector<AccessLogEntry>& requests) {
        std::vector<std::string> found;
        for (const auto& request : requests)
            found.push_back(request.uri);
        return found;
    }

    void expect_the_game_started() const {
        const auto record = fixtures::read_game_record(game_record_);
        ASSERT_TRUE(record) << "the game did not start";
        EXPECT_EQ(record->working_folder, folders_.game.string());
    }
    // The next Play, which installs `version` exactly and starts it; the
    // requests it made.
    std::vector<AccessLogEntry> next_play_installs(const std::string& version) const {
        const auto seen = nginx_->access_log().size();
        EXPECT_THAT(play(), EndsWith("result ok\n"));
        expect_the_game_started();
        expect_installed(version);
        return requests_from(seen);
    }
    void expect_the_next_play_to_download_nothing(const std::string& version) const {
        EXPECT_THAT(uris(next_play_installs(version)), ElementsAre("/VERSION"));
    }
    void expect_installed(const std::string& version) const {
        EXPECT_THAT(fixtures::tree_differences(folders_.game, release_files(version)), IsEmpty());
        EXPECT_EQ(read_file(folders_.record), record_of(version));
    }

    fixtures::TempDir www_{"larkspur-power-cut-www"};
    fixtures::TempDir scratch_{"larkspur-power-cut"};
    fs::path game_record_ = scratch_.path() / "game-record.txt";
    std::optional<fixtures::NginxServer> nginx_;
    std::unique_ptr<fixtures::PowerCutDisk> disk_;
    fs::path data_;
    GameFolders folders_;
    std::string after_the_cut_;
};

TEST_P(PowerCut, RightAfterAnInstallTheNextPlayDownloadsNothing) {
    ASSERT_THAT(play(), EndsWith("result ok\n"));
    ASSERT_NO_FATAL_FAILURE(cut());
    SCOPED_TRACE("after the cut:" + after_the_cut_);

    expect_the_next_play_to_download_nothing("1.0.0");
}

TEST_P(PowerCut, AfterASettledInstallTheNextPlayDownloadsNothing) {
    ASSERT_THAT(play(), EndsWith("result ok\n"));
    std::this_thread::sleep_for(JOURNAL_COMMIT);
    ASSERT_NO_FATAL_FAILURE(cut());
    SCOPED_TRACE("after the cut:" + after_the_cut_);

    expect_the_next_play_to_download_nothing("1.0.0");
}

TEST_P(PowerCut, AfterASettledPatchTheNextPlayDownloadsNothing) {
    ASSERT_NO_FATAL_FAILURE(install_the_first_release());
    ASSERT_NO_FATAL_FAILURE(publish("1.0.1"));
    const auto before_the_patch = nginx_->access_log().size();
    ASSERT_THAT(play(), EndsWith("result ok\n"));
    for (const auto& request : requests_from(before_the_patch)) {
        ASSERT_FALSE(request.uri.ends_with(".zip") && fixtures::asks_for_the_rest(request))
            << "the update was to be a patch: " << testing::PrintToString(request);
    }
    std::this_thread::sleep_for(JOURNAL_COMMIT);
    ASSERT_NO_FATAL_FAILURE(cut());
    SCOPED_TRACE("after the cut:" + after_the_cut_);

    expect_the_next_play_to_download_nothing("1.0.1");
}

TEST_P(PowerCut, MidDownloadTheNextPlayResumesAndInstallsExactly) {
    // Half-way, with seconds of the download behind.
    ASSERT_NO_FATAL_FAILURE(cut_during_a_play("/slow", [](const nlohmann::json& message) {
        return message["event"] == "download" && message["percent"].get<double>() >= 50.0;
    }));
    SCOPED_TRACE("after the cut:" + after_the_cut_);

    // The cut request from /slow/ may be logged late, among these.
    std::vector<AccessLogEntry> archive_requests;
    for (const auto& request : next_play_installs("1.0.0")) {
        if (request.uri.ends_with(".zip") && !request.uri.starts_with("/slow/"))
            archive_requests.push_back(request);
    }
    ASSERT_EQ(archive_requests.size(), 1u) << testing::PrintToString(archive_requests);
    const auto& resumed = archive_requests.front();
    EXPECT_GT(resumed_from(resumed), 0u)
        << "what had come before the cut is downloaded again: " << testing::PrintToString(resumed);
    EXPECT_EQ(resumed.status, 206);
    EXPECT_EQ(resumed_from(resumed) + resumed.body_bytes_sent, fs::file_size(archive_of("1.0.0")));
}

TEST_P(PowerCut, JustAfterTheDownloadTheArchiveIsNotFetchedAgain) {
    // The partial file has become the archive, which is being unpacked.
    ASSERT_NO_FATAL_FAILURE(cut_during_a_play(
        "", [](const nlohmann::json& message) { return message["event"] == "extract"; }));
    SCOPED_TRACE("after the cut:" + after_the_cut_);

    for (const auto& request : next_play_installs("1.0.0")) {
        if (request.uri.ends_with(".zip")) {
            EXPECT_GT(resumed_from(request), 0u)
                << "the archive is downloaded again from its start: "
                << testing::PrintToString(request);
        }
    }
}

TEST_P(PowerCut, DuringTheSwapGameHoldsOneReleaseWhole) {
    ASSERT_NO_FATAL_FAILURE(install_the_first_release());
    ASSERT_NO_FATAL_FAILURE(publish("1.0.1"));
    // The last entry is being unpacked: next come the flush, the two
    // renames and the record.
    ASSERT_NO_FATAL_FAILURE(cut_during_a_play("", [](const nlohmann::json& message) {
        return message["event"] == "extract" &&
               message["file"].get<std::uint64_t>() + 1 == message["count"].get<std::uint64_t>();
    }));
    SCOPED_TRACE("after the cut:" + after_the_cut_);

    // Offline, the next Play starts what is installed.
    EXPECT_THAT(play(true), EndsWith("result ok\n"));
    expect_the_game_started();
    const auto against_old = fixtures::tree_differences(folders_.game, release_files("1.0.0"));
    const auto against_new = fixtures::tree_differences(folders_.game, release_files("1.0.1"));
    EXPECT_TRUE(against_old.empty() || against_new.empty())
        << "game holds neither release whole; against 1.0.0: "
        << testing::PrintToString(against_old)
        << ", against 1.0.1: " << testing::PrintToString(against_new);
    // The record names the release in game, or still the one before it
    // when the cut came between the swap and the record.
    const std::string record = read_file(folders_.record);
    if (against_new.empty()) {
        EXPECT_THAT(record, testing::AnyOf(record_of("1.0.0"), record_of("1.0.1")));
    } else {
        EXPECT_EQ(record, record_of("1.0.0"));
    }

    next_play_installs("1.0.1");
}

INSTANTIATE_TEST_SUITE_P(MountOptions, PowerCut, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& mount) {
                             return mount.param ? "noauto_da_alloc" : "defaults";
                         });

}  // namespace
}  // namespace larkspur::game

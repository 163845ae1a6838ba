#include "game/play.hpp"

#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "game/folders.hpp"
#include "support/game_record.hpp"
#include "support/nginx_server.hpp"
#include "support/play_outcome.hpp"
#include "support/recording_channel.hpp"
#include "support/recording_window.hpp"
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

// Compared as a whole string, so the key order and the decimal in 100.0 are part of what the tests
// fix.
constexpr std::string_view STARTING = R"({"event":"status","text":"Starting...","percent":100.0})";

// Drives `play` without a window: a recording channel and window, the two
// shared states, nginx as the release host, and the stand-in game, which
// writes what it saw to `game_record_`.
class Play : public testing::Test {
protected:
    // The environment belongs to the whole process and outlives a test. Clearing the sleep and the
    // token here keeps one test's settings, such as the 1000 ms of the two-call test, out of the
    // next.
    void SetUp() override {
        ::setenv("LARKSPUR_TEST_RECORD", game_record_.c_str(), 1);
        ::unsetenv("LARKSPUR_TEST_SLEEP_MS");
        ::unsetenv("LARKSPUR_PLAYTOKEN");
    }

    // Publishes the release and makes it the current one.
    void publish(const std::string& version) {
        const auto published =
            fixtures::publish_release(www_.path(), version, "release " + version);
        ASSERT_TRUE(published) << published.error();
    }
    // Names a release that was never published.
    void make_current(const std::string& version) {
        // Only the VERSION file is written, so the lookup succeeds and the request for the archive
        // is what fails.
        std::ofstream(www_.path() / "VERSION") << version << "\n";
    }
    void start_nginx() {
        auto nginx = fixtures::NginxServer::start(www_.path());
        ASSERT_TRUE(nginx) << nginx.error();
        nginx_.emplace(std::move(*nginx));
        // Replaces the address where nothing listens. A context built before this call would carry
        // the old one, which is why play_now builds its context afresh.
        host_ = {nginx_->url("/VERSION"), nginx_->url("")};
    }
    // An installed copy as a successful install leaves it.
    void install_directly(const std::string& version) {
        // The marker text has the same form as the one publish passes on, so installed_marker
        // tells which release is in the game folder, whichever way it came.
        fs::create_directories(folders_.game / "data");
        fs::copy_file(LARKSPUR_FAKE_GAME, folders_.game / "Brindlemoor.exe");
        std::ofstream(folders_.game / "data" / "version.txt") << "release " + version;
        ASSERT_TRUE(write_installed_record(folders_.record, version));
    }

    PlayContext context() {
        return {runtime_,
                busy_,
                play_request_,
                window_,
                channel_,
                [folder = data_folder_]() -> std::expected<fs::path, std::string> { return folder; },
                host_};
    }
    // The outer value() unwraps what the task delivered; what remains is play's own result, with
    // its PlayError when it failed.
    std::expected<void, PlayError> play_now(bool offline) {
        return fixtures::run_task(runtime_, play(context(), offline)).value();
    }

    std::vector<std::string> archive_requests() const {
        std::vector<std::string> uris;
        for (const auto& entry : nginx_->access_log()) {
            // Leaves out the version lookup and whatever else is not a .zip, and keeps the log's
            // order and its repeats, so a second download would show up as a second entry.
            if (entry.uri.ends_with(".zip")) uris.push_back(entry.uri);
        }
        return uris;
    }
    // Empty when no game has written its record, which is how the tests tell that nothing was
    // started.
    std::optional<fixtures::GameRecord> game_run() const {
        return fixtures::read_game_record(game_record_);
    }
    std::string installed_marker() const {
        return read_file(folders_.game / "data" / "version.txt");
    }

    // Order matters here: the paths below are initialised from data_, so it must be declared
    // before them. Destruction runs in reverse, so nginx_ and runtime_ go before the folders they
    // work with.
    fixtures::TempDir www_;
    fixtures::TempDir data_;
    fs::path data_folder_ = data_.path() / "com.brindlemoor.launcher";
    GameFolders folders_ = GameFolders::under(data_folder_);
    fs::path game_record_ = data_.path() / "game-record.txt";
    platform::Runtime runtime_;
    Busy busy_;
    PlayRequest play_request_;
    std::shared_ptr<fixtures::RecordingWindow> window_ =
        std::make_shared<fixtures::RecordingWindow>();
    std::shared_ptr<fixtures::RecordingChannel> channel_ =
        std::make_shared<fixtures::RecordingChannel>();
    std::optional<fixtures::NginxServer> nginx_;
    // Nothing listens here until a test starts nginx.
    ReleaseHost host_{"http://127.0.0.1:9/releases/main/VERSION", "http://127.0.0.1:9"};
};

TEST_F(Play, OfflineStartsTheInstalledCopyWithoutAnyNetworkAccess) {
    install_directly("1.3.0");
    // A different release is on offer, so a Play that ignored the offline flag would show up both
    // in the access log and in the marker.
    publish("1.4.0");
    start_nginx();
    ASSERT_EQ(outcome(play_now(true)), "ok");
    EXPECT_EQ(channel_->messages(), std::vector<std::string>{std::string(STARTING)});
    EXPECT_TRUE(nginx_->access_log().empty());
    EXPECT_TRUE(game_run());
    EXPECT_EQ(installed_marker(), "release 1.3.0");
    // The order counts: the window is hidden once for the game, then shown again and only then
    // given the focus.
    EXPECT_EQ(window_->operations(), (std::vector<std::string>{"hide", "show", "set_focus"}));
    EXPECT_FALSE(busy_.is_set());
}

TEST_F(Play, OfflineWithNothingInstalledIsNotInstalledAndSaysNothing) {
    EXPECT_EQ(outcome(play_now(true)), outcome(PlayError::not_installed()));
    EXPECT_TRUE(channel_->messages().empty());
    EXPECT_FALSE(fs::exists(data_folder_)) << "nothing is created on disk";
    EXPECT_FALSE(busy_.is_set());
}

TEST_F(Play, AFailedLookupIsOfflineAndStartsNothing) {
    // A playable copy is in place, which shows that a failed lookup is reported and not quietly
    // turned into an offline start.
    install_directly("1.4.0");
    play_request_.replace({"tok", MonotonicClock::now()});
    const auto played = play_now(false);
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().kind, PlayError::Kind::offline);
    EXPECT_THAT(played.error().message,
                testing::StartsWith("Failed to connect to 127.0.0.1 port 9"));
    EXPECT_FALSE(game_run());
    EXPECT_TRUE(play_request_.is_pending()) << "only a call that reaches the start takes the token";
    EXPECT_FALSE(busy_.is_set());
}

TEST_F(Play, ACurrentCopyStartsWithoutADownload) {
    install_directly("1.4.0");
    publish("1.4.0");
    start_nginx();
    ASSERT_EQ(outcome(play_now(false)), "ok");
    EXPECT_EQ(channel_->messages(), std::vector<std::string>{std::string(STARTING)});
    EXPECT_TRUE(archive_requests().empty());
    // The single request is the version lookup, which an online Play makes even when the copy
    // turns out to be current.
    EXPECT_EQ(nginx_->access_log().size(), 1u);
    EXPECT_TRUE(game_run());
}

struct UpdateCase {
    const char* name;
    const char* installed;
    const char* current;
};

// Versions are told apart by being different, not by being newer: 1.3.9 replaces 1.4.0, and
// 1.4.0-rc replaces 1.4.0-RC although only the case differs.
class PlayUpdates : public Play, public testing::WithParamInterface<UpdateCase> {};

TEST_P(PlayUpdates, AnyOtherVersionIsInstalledThenStarted) {
    install_directly(GetParam().installed);
    publish(GetParam().current);
    start_nginx();
    ASSERT_EQ(outcome(play_now(false)), "ok");
    EXPECT_EQ(installed_marker(), std::string("release ") + GetParam().current);
    // The raw string ends after the quote that opens the value, and the last piece closes it: for
    // 1.4.1 the whole is {"version":"1.4.1"}.
    EXPECT_EQ(read_file(folders_.record),
              std::string(R"({"version":")") + GetParam().current + "\"}");
    EXPECT_EQ(archive_requests(),
              std::vector<std::string>{std::string("/") + GetParam().current + "/windows.zip"});
    const auto messages = channel_->messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), STARTING);
    EXPECT_TRUE(game_run());
    EXPECT_FALSE(fs::exists(folders_.game_old));
    EXPECT_FALSE(fs::exists(folders_.game_new));
}

INSTANTIATE_TEST_SUITE_P(Versions, PlayUpdates,
                         testing::Values(UpdateCase{"Newer", "1.4.0", "1.4.1"},
                                         UpdateCase{"Older", "1.4.0", "1.3.9"},
                                         UpdateCase{"CaseDiffers", "1.4.0-RC", "1.4.0-rc"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Play, AFreshInstallLeavesExactlyTheGameTheRecordAndEmptyDownloads) {
    publish("1.4.0");
    start_nginx();
    ASSERT_EQ(outcome(play_now(false)), "ok");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_folder_)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives no fixed order, so the names are matched in any order, but none
    // may be missing or extra: game.new and game.old must be gone.
    EXPECT_THAT(names, testing::UnorderedElementsAre("game", "game.json", "downloads"));
    EXPECT_TRUE(fs::is_empty(folders_.downloads));
    const auto messages = channel_->messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.back(), STARTING);
    // Brindlemoor.exe, data/ and data/version.txt: the first and the last,
    // and the one between when it was not unpacked as the archive arrived.
    std::vector<std::string> extracting;
    for (const auto& message : messages)
        if (message.starts_with(R"({"event":"extract")")) extracting.push_back(message);
    ASSERT_GE(extracting.size(), 2u);
    // The file number counts from zero, so with three entries the last message says 2.
    EXPECT_EQ(extracting.front(), R"({"event":"extract","file":0,"count":3})");
    EXPECT_EQ(extracting.back(), R"({"event":"extract","file":2,"count":3})");
    EXPECT_LE(extracting.size(), 3u);
}

// The damage is done to a finished install, after install_directly and before the Play that has to
// notice it.
struct BrokenCopyCase {
    const char* name;
    std::function<void(const GameFolders&)> damage;
};

class PlayRepairs : public Play, public testing::WithParamInterface<BrokenCopyCase> {};

TEST_P(PlayRepairs, AnIncompleteCopyIsInstalledAgain) {
    install_directly("1.4.0");
    GetParam().damage(folders_);
    publish("1.4.0");
    start_nginx();
    ASSERT_EQ(outcome(play_now(false)), "ok");
    // The installed and the published version are the same, so the marker could not show a
    // reinstall. The archive request does, and only the damage can have caused it.
    EXPECT_EQ(archive_requests(), std::vector<std::string>{"/1.4.0/windows.zip"});
    EXPECT_EQ(read_file(folders_.record), R"({"version":"1.4.0"})");
}

// Truncation makes the text the whole file. With an empty text the record still exists but has no
// bytes, a different case from RecordMissing.
void write_record(const GameFolders& folders, const char* text) {
    std::ofstream(folders.record, std::ios::trunc) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Damage, PlayRepairs,
    testing::Values(
        BrokenCopyCase{"ExecutableDeleted",
                       [](const GameFolders& f) { fs::remove(f.game / "Brindlemoor.exe"); }},
        BrokenCopyCase{"RecordMissing", [](const GameFolders& f) { fs::remove(f.record); }},
        BrokenCopyCase{"RecordEmpty", [](const GameFolders& f) { write_record(f, ""); }},
        BrokenCopyCase{"RecordNotJson", [](const GameFolders& f) { write_record(f, "1.4.0"); }},
        BrokenCopyCase{"RecordWithoutVersion",
                       [](const GameFolders& f) { write_record(f, R"({"v":"1.4.0"})"); }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Play, AFailedInstallIsItsErrorAndStartsNothing) {
    install_directly("1.3.0");
    make_current("1.4.0");
    start_nginx();
    play_request_.replace({"tok", MonotonicClock::now()});
    const auto played = play_now(false);
    ASSERT_FALSE(played);
    // The kind separates this from a failed lookup, which is offline: here the version was learned
    // and the archive could not be had.
    EXPECT_EQ(played.error().kind, PlayError::Kind::download);
    EXPECT_FALSE(game_run());
    EXPECT_EQ(installed_marker(), "release 1.3.0");
    EXPECT_TRUE(play_request_.is_pending())
        << "a failed download leaves the token for the next Play";
    EXPECT_FALSE(busy_.is_set());
}

TEST_F(Play, AnInterruptedSwapIsRepairedFirstEvenOffline) {
    install_directly("1.4.0");
    // Recreates the state between the swap's two renames, with the release only in game.old.
    // Offline nothing can be fetched, so the Play succeeds only if the repair comes before the
    // check for an installed copy.
    fs::rename(folders_.game, folders_.game_old);
    ASSERT_EQ(outcome(play_now(true)), "ok");
    EXPECT_TRUE(fs::exists(folders_.game / "Brindlemoor.exe"));
    EXPECT_FALSE(fs::exists(folders_.game_old));
    EXPECT_TRUE(game_run());
}

TEST_F(Play, AGameThatCannotStartIsALaunchErrorAndTheTokenIsGone) {
    fs::create_directories(folders_.game);
    std::ofstream(folders_.game / "Brindlemoor.exe") << "MZ not a program";
    // With the execute permission set, the start fails on the file's content and gives "Exec
    // format error"; without it the system would refuse with a permission error instead.
    fs::permissions(folders_.game / "Brindlemoor.exe", fs::perms::owner_all);
    play_request_.replace({"tok", MonotonicClock::now()});
    EXPECT_EQ(outcome(play_now(true)), outcome(PlayError::launch("Exec format error")));
    // The token is taken on the way to the start, so a failed launch uses it up, unlike a failed
    // lookup or download.
    EXPECT_FALSE(play_request_.is_pending());
    // The window is not hidden until the game has started, so after a failed launch there is
    // nothing to bring back.
    EXPECT_TRUE(window_->operations().empty());
    EXPECT_FALSE(busy_.is_set());
}

// An empty `seen` means that the game must not find the variable at all.
struct TokenAgeCase {
    std::chrono::seconds age;
    std::optional<std::string> seen;
};

class PlayToken : public Play, public testing::WithParamInterface<TokenAgeCase> {};

TEST_P(PlayToken, IsHandedOverOnlyWhileFreshAndIsTakenEitherWay) {
    install_directly("1.4.0");
    // These ages are set back from the real clock, which runs on until the token is judged, so
    // each is slightly older by then. A stale token does not fail the Play; the game just starts
    // without it.
    play_request_.replace({"Fresh-Token_1", MonotonicClock::now() - GetParam().age});
    ASSERT_EQ(outcome(play_now(true)), "ok");
    const auto game = game_run();
    ASSERT_TRUE(game);
    EXPECT_EQ(game->variable("LARKSPUR_PLAYTOKEN"), GetParam().seen);
    EXPECT_FALSE(play_request_.is_pending());
}

INSTANTIATE_TEST_SUITE_P(Ages, PlayToken,
                         testing::Values(TokenAgeCase{0s, "Fresh-Token_1"},
                                         TokenAgeCase{119s, "Fresh-Token_1"},
                                         TokenAgeCase{120s, std::nullopt},
                                         TokenAgeCase{600s, std::nullopt}));

// The game sleeps for a second so that the winning call is still running when the other arrives.
// Both contexts share the fixture's busy flag, but each has its own channel.
TEST_F(Play, OfTwoCallsAtOnceExactlyOneIsBusy) {
    install_directly("1.4.0");
    ::setenv("LARKSPUR_TEST_SLEEP_MS", "1000", 1);
    std::promise<std::expected<void, PlayError>> first_done;
    std::promise<std::expected<void, PlayError>> second_done;
    auto first_channel = std::make_shared<fixtures::RecordingChannel>();
    auto second_channel = std::make_shared<fixtures::RecordingChannel>();
    auto first = context();
    first.progress = first_channel;
    auto second = context();
    second.progress = second_channel;
    runtime_.spawn<std::expected<void, PlayError>>(
        play(first, true), [&](auto result) { first_done.set_value(std::move(result).value()); });
    runtime_.spawn<std::expected<void, PlayError>>(
        play(second, true), [&](auto result) { second_done.set_value(std::move(result).value()); });
    // Waiting for both results also keeps the promises alive until the callbacks, which hold them
    // by reference, have delivered.
    const std::string a = outcome(first_done.get_future().get());
    const std::string b = outcome(second_done.get_future().get());
    const std::string busy = outcome(PlayError::busy());
    // Which call wins is up to the runtime's scheduling, so either order is accepted, but not two
    // successes or two refusals.
    EXPECT_TRUE((a == "ok" && b == busy) || (a == busy && b == "ok")) << a << " / " << b;
    EXPECT_EQ(first_channel->messages().size() + second_channel->messages().size(), 1u)
        << "the busy call sends nothing";
    EXPECT_FALSE(busy_.is_set());
    EXPECT_EQ(outcome(play_now(true)), "ok") << "once the game has exited, Play works again";
}

TEST_F(Play, TheDataFolderThatCannotBeNamedIsAnInstallError) {
    auto broken = context();
    broken.data_folder = []() -> std::expected<fs::path, std::string> {
        return std::unexpected("the user's home folder is unknown");
    };
    // The callback's text must come through unchanged as the message of an install error, and the
    // busy flag must be clear afterwards even though the Play got no further than this.
    EXPECT_EQ(outcome(fixtures::run_task(runtime_, play(broken, true)).value()),
              outcome(PlayError::install("the user's home folder is unknown")));
    EXPECT_FALSE(busy_.is_set());
}

}  // namespace
}  // namespace larkspur::game

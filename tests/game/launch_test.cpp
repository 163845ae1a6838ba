/*
 * Checks how the game executable is found, which environment it is given and how launch_game runs
 * it behind a hidden launcher window. A launching test usually copies a fake game into a temporary
 * folder, starts it as a real process and steers it through LARKSPUR_TEST_ variables. The game
 * leaves a record of its environment, folder, arguments and descriptors, which the test reads
 * back. The window only records its calls, so their order can be compared as a list. Two tests use
 * a runtime of their own because they shut it down.
 */
#include "game/launch.hpp"

#include <array>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/game_record.hpp"
#include "support/processes.hpp"
#include "support/recording_window.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::game {
namespace {

namespace fs = std::filesystem;
using fixtures::read_game_record;
using fixtures::RecordingWindow;
using fixtures::run_task;

// copy_file carries the permission bits over, so the copy can be executed like the original.
// Overwriting allows a repeated install to the same path.
void install_fake_game(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::copy_file(LARKSPUR_FAKE_GAME, path, fs::copy_options::overwrite_existing);
}

TEST(FindGameExecutable, PrefersTheRootThenBin) {
    // One folder is built up step by step, with the answer checked after each: nothing, then
    // "bin", then a folder at the root, then a file at the root.
    fixtures::TempDir dir;
    EXPECT_EQ(find_game_executable(dir.path()), std::nullopt);

    install_fake_game(dir.path() / "bin" / "Brindlemoor.exe");
    EXPECT_EQ(find_game_executable(dir.path()), dir.path() / "bin/Brindlemoor.exe");

    fs::create_directories(dir.path() / "Brindlemoor.exe");
    EXPECT_EQ(find_game_executable(dir.path()), dir.path() / "bin/Brindlemoor.exe")
        << "a folder named like the executable is not the executable";

    // Removes the folder, which is empty, because a file cannot be copied over a folder of that
    // name.
    fs::remove(dir.path() / "Brindlemoor.exe");
    install_fake_game(dir.path() / "Brindlemoor.exe");
    EXPECT_EQ(find_game_executable(dir.path()), dir.path() / "Brindlemoor.exe");
}

TEST(FindGameExecutable, FollowsLinksToFilesButNotToFolders) {
    fixtures::TempDir dir;
    install_fake_game(dir.path() / "real" / "game");
    fs::create_directories(dir.path() / "release" / "bin");
    // The root name leads to a folder and is passed over, while the link under "bin" leads to a
    // file and is accepted. The result is the path of the link, not that of its target.
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "release" / "Brindlemoor.exe");
    fs::create_symlink(dir.path() / "real" / "game",
                       dir.path() / "release" / "bin" / "Brindlemoor.exe");
    EXPECT_EQ(find_game_executable(dir.path() / "release"),
              dir.path() / "release" / "bin/Brindlemoor.exe");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    // The old link has to be removed first, since create_symlink fails when the name exists.
    fs::remove(dir.path() / "release" / "bin" / "Brindlemoor.exe");
    // Now the root leads to a folder and "bin" to nothing, so no candidate is left.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "release" / "bin" / "Brindlemoor.exe");
    EXPECT_EQ(find_game_executable(dir.path() / "release"), std::nullopt);
}

struct EnvironmentCase {
    const char* name;
    // Entries have the form NAME=value, as in a process environment.
    std::vector<std::string> inherited;
    // Empty when the game is started without a token, in which case the inherited list must come
    // back as it was.
    std::optional<std::string> token;
    std::vector<std::string> expected;
};

class GameEnvironment : public testing::TestWithParam<EnvironmentCase> {};

// With a token, entries named LARKSPUR_PLAYTOKEN in upper, lower or mixed case are dropped, the
// others keep their order and the new one goes to the end. The whole name is compared, so
// LARKSPUR_PLAYTOKENS stays. The lists are compared in order.
TEST_P(GameEnvironment, ReplacesEverySpellingOfTheTokenVariableOnlyWithAToken) {
    EXPECT_EQ(game_environment(GetParam().inherited, GetParam().token), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GameEnvironment,
    testing::Values(
        EnvironmentCase{"TokenAdded", {"A=1"}, "tok", {"A=1", "LARKSPUR_PLAYTOKEN=tok"}},
        EnvironmentCase{"EverySpellingReplaced",
                        {"larkspur_playtoken=old", "A=1", "LARKSPUR_PLAYTOKEN=old2",
                         "Larkspur_PlayToken=old3", "LARKSPUR_PLAYTOKENS=keep"},
                        "new",
                        {"A=1", "LARKSPUR_PLAYTOKENS=keep", "LARKSPUR_PLAYTOKEN=new"}},
        EnvironmentCase{"NoTokenChangesNothing",
                        {"larkspur_playtoken=inherited", "A=1"},
                        std::nullopt,
                        {"larkspur_playtoken=inherited", "A=1"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class LaunchGame : public testing::Test {
protected:
    // Tests in one process share its environment, so values left by an earlier test are cleared
    // here. LARKSPUR_TEST_SLEEP_MS is not among them: a test that sets it has to unset it itself.
    void SetUp() override {
        ::setenv("LARKSPUR_TEST_RECORD", record_.c_str(), 1);
        ::unsetenv("LARKSPUR_TEST_EXIT_CODE");
        ::unsetenv("LARKSPUR_PLAYTOKEN");
        ::unsetenv("larkspur_playtoken");
    }

    // Waits until the launch has finished. The default environment is read anew at each call, so
    // it includes what the test has just set with setenv.
    std::expected<void, std::string> launch(
        const fs::path& executable, std::optional<std::string> token,
        std::vector<std::string> environment = platform::current_environment()) {
        return run_task(runtime_, launch_game(runtime_, executable, std::move(token),
                                              std::move(environment), window_))
            .value();
    }

    fixtures::TempDir dir_;
    fs::path record_ = dir_.path() / "record.txt";
    platform::Runtime runtime_;
    RecordingWindow window_;
};

TEST_F(LaunchGame, HandsTheTokenToTheGameAndBringsTheWindowBack) {
    ::setenv("larkspur_playtoken", "inherited-other-case", 1);
    const auto game = dir_.path() / "game";
    install_fake_game(game / "Brindlemoor.exe");
    install_fake_game(game / "bin" / "Brindlemoor.exe");

    // Both copies exist and the root one is preferred, which is why the working folder below is
    // "game" and not "game/bin".
    ASSERT_TRUE(launch(*find_game_executable(game), "Tok-en_123"));
    const auto seen = read_game_record(record_);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->variable("LARKSPUR_PLAYTOKEN"), "Tok-en_123");
    // The spelling in lower case was inherited and must be gone, or the game would see two tokens.
    EXPECT_EQ(seen->variable("larkspur_playtoken"), std::nullopt);
    EXPECT_EQ(seen->working_folder, game.string());
    EXPECT_TRUE(seen->arguments.empty());
    EXPECT_EQ(window_.operations(), (std::vector<std::string>{"hide", "show", "set_focus"}));
}

TEST_F(LaunchGame, WithoutATokenTheInheritedVariablePassesUnchanged) {
    ::setenv("LARKSPUR_PLAYTOKEN", "from-the-launchers-own-environment", 1);
    const auto game = dir_.path() / "game";
    install_fake_game(game / "bin" / "Brindlemoor.exe");

    ASSERT_TRUE(launch(*find_game_executable(game), std::nullopt));
    const auto seen = read_game_record(record_);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->variable("LARKSPUR_PLAYTOKEN"), "from-the-launchers-own-environment");
    // The game starts in the folder that holds its executable, here "bin", and not in the root of
    // the release.
    EXPECT_EQ(seen->working_folder, (game / "bin").string());
}

TEST_F(LaunchGame, ANonZeroExitStillSucceeds) {
    ::setenv("LARKSPUR_TEST_EXIT_CODE", "42", 1);
    install_fake_game(dir_.path() / "Brindlemoor.exe");
    // Success means that the game was started and waited for; its exit code of 42 is not reported
    // as an error.
    EXPECT_TRUE(launch(dir_.path() / "Brindlemoor.exe", "t"));
    EXPECT_EQ(window_.operations(), (std::vector<std::string>{"hide", "show", "set_focus"}));
}

TEST_F(LaunchGame, AFileThatIsNotAProgramFailsBeforeTheWindowIsTouched) {
    const auto fake = dir_.path() / "Brindlemoor.exe";
    // The unnamed stream is closed at the end of this statement. That matters, because Linux
    // refuses to execute a file that is still open for writing, and the error would be a different
    // one.
    std::ofstream(fake) << "MZ\x90";
    // Without the execute permission the start would fail with a permission error before the
    // format was looked at.
    fs::permissions(fake, fs::perms::owner_all);
    const auto launched = launch(fake, "t");
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), "Exec format error");
    EXPECT_TRUE(window_.operations().empty());
}

TEST_F(LaunchGame, TheWindowStaysHiddenWhileTheGameRuns) {
    ::setenv("LARKSPUR_TEST_SLEEP_MS", "1500", 1);
    install_fake_game(dir_.path() / "Brindlemoor.exe");
    std::promise<std::expected<void, std::string>> done;
    auto finished = done.get_future();
    // Spawned directly because the launch helper would block until the game has ended, leaving no
    // moment to look at the window.
    runtime_.spawn<std::expected<void, std::string>>(
        launch_game(runtime_, dir_.path() / "Brindlemoor.exe", "t", platform::current_environment(),
                    window_),
        [&done](auto outcome) { done.set_value(std::move(outcome).value()); });
    // The game sleeps for 1500 ms, so after 700 ms it should have about 800 ms left.
    ASSERT_EQ(finished.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout)
        << "the call must stay pending while the game runs";
    EXPECT_EQ(window_.operations(), std::vector<std::string>{"hide"});
    EXPECT_TRUE(finished.get());
    EXPECT_EQ(window_.operations(), (std::vector<std::string>{"hide", "show", "set_focus"}));
    ::unsetenv("LARKSPUR_TEST_SLEEP_MS");
}

TEST_F(LaunchGame, TheGameStartsFromTheEnvironmentItIsGivenWithTheTokenRule) {
    install_fake_game(dir_.path() / "Brindlemoor.exe");
    // The record's path has to be passed along here, since the given list replaces the launcher's
    // environment entirely.
    ASSERT_TRUE(launch(
        dir_.path() / "Brindlemoor.exe", "tok",
        {"LARKSPUR_TEST_RECORD=" + record_.string(), "PLAYER_SET=1", "Larkspur_PlayToken=stale"}));
    const auto seen = read_game_record(record_);
    ASSERT_TRUE(seen);
    // The match is exact, so a variable that leaked in from the test's own environment would fail
    // it. Order is left open.
    EXPECT_THAT(seen->environment,
                testing::UnorderedElementsAre("LARKSPUR_TEST_RECORD=" + record_.string(),
                                              "PLAYER_SET=1", "LARKSPUR_PLAYTOKEN=tok"));
}

// Descriptors the launcher holds without close-on-exec (as libraries leave
// some) stay with the launcher: the game gets the standard streams only.
TEST_F(LaunchGame, TheGameInheritsOnlyTheStandardStreams) {
    install_fake_game(dir_.path() / "Brindlemoor.exe");
    // Opened without O_CLOEXEC on purpose, and pipe() below sets no such flag either, so three
    // descriptors would pass to a child unless the launch prevents it.
    const int inheritable = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(inheritable, 0);
    std::array<int, 2> pipe_ends{};
    ASSERT_EQ(::pipe(pipe_ends.data()), 0);
    // The descriptors must stay open until the game has started, so they are closed only after
    // this call.
    const auto launched = launch(dir_.path() / "Brindlemoor.exe", "t");
    ::close(inheritable);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    ASSERT_TRUE(launched) << launched.error();
    const auto seen = read_game_record(record_);
    ASSERT_TRUE(seen);
    EXPECT_THAT(seen->descriptors, testing::UnorderedElementsAre(0, 1, 2));
}

// The launcher closes while the game runs: the wait ends at once and the game
// goes on to its end.
TEST_F(LaunchGame, AShutdownEndsTheWaitAndLeavesTheGameRunning) {
    ::setenv("LARKSPUR_TEST_SLEEP_MS", "3000", 1);
    install_fake_game(dir_.path() / "Brindlemoor.exe");
    auto runtime = std::make_unique<platform::Runtime>();
    std::promise<std::expected<void, std::string>> done;
    auto finished = done.get_future();
    // The environment is read while the arguments are evaluated, so the sleep variable can be
    // unset right after this call without changing what the game gets.
    runtime->spawn<std::expected<void, std::string>>(
        launch_game(*runtime, dir_.path() / "Brindlemoor.exe", "t", platform::current_environment(),
                    window_),
        [&done](auto outcome) { done.set_value(std::move(outcome).value()); });
    ::unsetenv("LARKSPUR_TEST_SLEEP_MS");
    // The record shows that the game is running. A shutdown before that point could keep it from
    // starting at all.
    ASSERT_TRUE(fixtures::eventually([&] { return fs::exists(record_); }));
    const auto started = std::chrono::steady_clock::now();
    runtime->shut_down();
    // The game sleeps for 3000 ms, so returning within 500 ms means that the shutdown did not wait
    // for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    // A wait of zero seconds: the outcome must already have been delivered when shut_down returns.
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(window_.operations().front(), "hide");

    // Still running: it has not yet reached its exit, and nobody reaped it.
    EXPECT_EQ(fixtures::processes_of(dir_.path() / "Brindlemoor.exe").size(), 1u)
        << "the game was ended with the launcher";
}

// A Play whose game would start just as the launcher closes starts nothing.
TEST_F(LaunchGame, NothingStartsOnceTheShutdownHasBegun) {
    install_fake_game(dir_.path() / "Brindlemoor.exe");
    platform::Runtime runtime;
    // Holds the task back until the shutdown has begun, so the order of the two does not depend on
    // timing.
    std::latch go_on(1);
    std::promise<std::expected<void, std::string>> done;
    auto finished = done.get_future();
    // The values come in as parameters, which the coroutine keeps in its own frame; captures would
    // belong to the lambda object instead.
    auto late_launch =
        [](platform::Runtime& on, std::latch& gate, fs::path program,
           RecordingWindow& window) -> platform::Task<std::expected<void, std::string>> {
        auto waited = co_await platform::run_blocking(on, [&gate] {
            gate.wait();
            return 0;
        });
        // The result of the wait does not matter: the launch is attempted either way.
        static_cast<void>(waited);
        co_return co_await launch_game(on, program, "t", platform::current_environment(), window);
    };
    runtime.spawn<std::expected<void, std::string>>(
        late_launch(runtime, go_on, dir_.path() / "Brindlemoor.exe", window_),
        [&done](auto outcome) { done.set_value(std::move(outcome).value()); });
    // Runs on a second thread so that this one is free to watch for the stop and then open the
    // gate. It is declared after the runtime and so joined before that is destroyed.
    std::jthread closing([&runtime] { runtime.shut_down(); });
    while (!runtime.stop_token().stop_requested())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Opened only once the stop is visible, so launch_game is certain to meet a shutdown in
    // progress.
    go_on.count_down();
    const auto launched = finished.get();
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), platform::SHUTTING_DOWN_TEXT);
    EXPECT_FALSE(fs::exists(record_)) << "the game was started";
    // The refusal comes before the window is hidden, so nothing has to be shown again.
    EXPECT_TRUE(window_.operations().empty());
}

}  // namespace
}  // namespace larkspur::game

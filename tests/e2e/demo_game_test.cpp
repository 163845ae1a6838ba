// The demo game that the run command publishes: it tells which release runs
// and that a play token arrived without showing the token whole, and ends
// when its window is closed.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/display.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using larkspur::fixtures::ChildProcess;

// Its lines on standard output, started without a display.
std::vector<std::string> lines_without_display(const std::string& program,
                                               std::vector<std::string> environment) {
    environment.push_back("DISPLAY=");
    environment.push_back("WAYLAND_DISPLAY=");
    auto game = ChildProcess::start({program}, environment);
    // A failed start comes back as the only line, so the caller's comparison fails and prints the
    // reason.
    if (!game) return {game.error()};
    std::vector<std::string> lines;
    // Each line gets its own 30 seconds. Reading goes on until no line comes, before the wait
    // below, so the game can't block on a full pipe.
    while (auto line = game->read_line(30s))
        lines.push_back(*line);
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which this function
    // can't do.
    EXPECT_EQ(game->wait(10s), 0);
    return lines;
}

struct TokenCase {
    // Becomes the end of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    std::optional<std::string> token;
    std::string shown;
};

class DemoGameToken : public testing::TestWithParam<TokenCase> {};

TEST_P(DemoGameToken, ShowsOnlyTheTokensLengthAndTail) {
    // A case without a token and one with an empty token give the game the same thing: the
    // variable set to nothing.
    std::vector<std::string> environment{"LARKSPUR_PLAYTOKEN="};
    if (GetParam().token) environment = {"LARKSPUR_PLAYTOKEN=" + *GetParam().token};
    const auto lines = lines_without_display(LARKSPUR_DEMO_GAME, environment);
    // The whole output is compared, so a token printed on any further line fails the test too.
    EXPECT_EQ(lines, (std::vector<std::string>{"Brindlemoor demo", GetParam().shown}));
}

// Twelve characters is the shortest token here whose last four are shown; eleven shows the length
// alone. The tab case has 15 characters and its last four are the tab and "mno", so no tail
// appears. The literals are split after the ellipsis bytes because a hex escape would swallow the
// digits of "9a17" or "1234".
INSTANTIATE_TEST_SUITE_P(
    Tokens, DemoGameToken,
    testing::Values(TokenCase{"Long", "8f14e45f-ceea-467f-a0e6-2b1d0c5e9a17",
                              "Play token received: \xE2\x80\xA6"
                              "9a17 (36 characters)"},
                    TokenCase{"TwelveCharacters", "abcdefgh1234",
                              "Play token received: \xE2\x80\xA6"
                              "1234 (12 characters)"},
                    TokenCase{"ShortIsNotShownAtAll", "abcdefgh123",
                              "Play token received: \xE2\x80\xA6 (11 characters)"},
                    TokenCase{"UnprintableTailIsNotShown", "abcdefghijk\tmno",
                              "Play token received: \xE2\x80\xA6 (15 characters)"},
                    TokenCase{"Empty", "", "No play token"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(DemoGame, NamesTheReleaseFromTheVersionFileBesideIt) {
    larkspur::fixtures::TempDir game;
    fs::copy_file(LARKSPUR_DEMO_GAME, game.path() / "Brindlemoor.exe");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // game starts.
    std::ofstream(game.path() / "version.txt") << "1.1.0\n";
    const auto lines =
        lines_without_display((game.path() / "Brindlemoor.exe").string(), {"LARKSPUR_PLAYTOKEN="});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Brindlemoor demo, release 1.1.0");
}

TEST(DemoGame, WithADisplayItRunsUntilItsWindowIsClosed) {
    auto display = larkspur::fixtures::VirtualDisplay::start(false);
    ASSERT_TRUE(display) << display.error();
    auto game = ChildProcess::start({LARKSPUR_DEMO_GAME},
                                    {"DISPLAY=" + display->name(), "LARKSPUR_PLAYTOKEN=abc",
                                     // GTK keeps some memory to the end on purpose.
                                     "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(game) << game.error();

    const auto window = larkspur::fixtures::find_window(
        *display, "^Brindlemoor$", larkspur::fixtures::WindowState::visible, 15s);
    ASSERT_FALSE(window.empty()) << "no window";
    // An exit with any status, even 0, counts as a failure here: only a game still running gives
    // no result.
    EXPECT_FALSE(game->wait(500ms)) << "the game ended on its own";

    // The Quit button spans the bottom of the window.
    const auto geometry = larkspur::fixtures::run_on_display(
        *display, {"/usr/bin/xdotool", "getwindowgeometry", "--shell", window});
    ASSERT_TRUE(geometry);
    // Reads one number from the NAME=value lines: for "WIDTH=640" it skips six characters, and
    // stoi stops at the line's end.
    const auto value = [&](const std::string& name) {
        const auto at = geometry->find(name + "=");
        return std::stoi(geometry->substr(at + name.size() + 1));
    };
    // Coordinates count from the window's own corner, so its place on the screen doesn't matter: a
    // 640 by 400 window is clicked at 320, 360.
    ASSERT_TRUE(larkspur::fixtures::run_on_display(
        *display,
        {"/usr/bin/xdotool", "mousemove", "--window", window, std::to_string(value("WIDTH") / 2),
         std::to_string(value("HEIGHT") - 40), "click", "1"}));
    EXPECT_EQ(game->wait(10s), 0);
}

}  // namespace

// One Play through the Windows launcher's own window and shell under Wine: a
// play link starts it, its scripted page (launcher-scripted-page.exe, the
// launcher with a page in place of the WebView2 engine) presses Play as the
// real page does, the release comes from nginx on the address the
// windows-tests build was made for, and the window hides while the Windows
// stand-in game runs and comes back when it ends.
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/game_record.hpp"
#include "support/nginx_server.hpp"
#include "support/release_archive.hpp"
#include "support/temp_dir.hpp"
#include "support/wine_desktop.hpp"

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

const fs::path WINDOWS_BUILD = LARKSPUR_WINDOWS_TESTS_DIR;
const fs::path SCRIPTED_LAUNCHER = WINDOWS_BUILD / "tests/windows/launcher-scripted-page.exe";
const fs::path STAND_IN_GAME = WINDOWS_BUILD / "tests/windows/stand-in-game.exe";
constexpr std::uint16_t RELEASE_HOST_PORT = LARKSPUR_WINDOWS_RELEASE_HOST_PORT;
const std::string TITLE = "Larkspur Launcher";

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream text(fixtures::read_file(file));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

TEST(WindowsLauncherPlay, ALinkPlaysTheGameWhileTheWindowHidesAndComesBack) {
    ASSERT_TRUE(fs::exists(SCRIPTED_LAUNCHER))
        << SCRIPTED_LAUNCHER << " is missing: build the windows-tests preset first";
    fixtures::TempDir www("larkspur-windows-www");
    fixtures::TempDir scratch("larkspur-windows-launcher");
    const auto published =
        fixtures::publish_release(www.path(), "1.4.0", "release 1.4.0", 0, {}, STAND_IN_GAME);
    ASSERT_TRUE(published) << published.error();
    auto nginx = fixtures::NginxServer::start(www.path(), {}, RELEASE_HOST_PORT);
    ASSERT_TRUE(nginx) << nginx.error();

    auto desktop = fixtures::WineDesktop::start(true, fixtures::WineDesktop::RELEASE_HOST_PREFIX);
    ASSERT_TRUE(desktop) << desktop.error();
    const fs::path data_folder =
        fixtures::wine_local_app_data(desktop->prefix()) / "com.brindlemoor.launcher";
    fs::remove_all(data_folder);
    const fs::path log = scratch.path() / "page.log";
    const fs::path record = scratch.path() / "game-record.txt";

    auto launcher = desktop->start_program(
        SCRIPTED_LAUNCHER, {"quellan://play?token=from-the-web-site"},
        {"LARKSPUR_TEST_PAGE_LOG=" + fixtures::windows_path(log), "LARKSPUR_TEST_PAGE_PLAY=1",
         "LARKSPUR_TEST_RECORD=" + fixtures::windows_path(record), "LARKSPUR_TEST_SLEEP_MS=6000"});
    ASSERT_TRUE(launcher) << launcher.error();
    ASSERT_TRUE(desktop->wait_for_window(TITLE));

    // While the game runs the window is hidden, not closed.
    ASSERT_TRUE(fixtures::eventually([&] { return fs::exists(record); }, 60s))
        << ::testing::PrintToString(lines_of(log));
    EXPECT_EQ(desktop->probe({"wait", TITLE, "0"}).status, 1) << "the window must hide";
    EXPECT_EQ(launcher->wait(0ms), std::nullopt);

    // Once it has ended, the window is back in front and Play has answered.
    const auto back = desktop->wait_for_window(TITLE, 30s);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(fixtures::eventually(
        [&] {
            auto now = desktop->wait_for_window(TITLE, 5s);
            return now && (*now)["foreground"] == true;
        },
        10s));
    ASSERT_TRUE(fixtures::eventually([&] {
        const auto lines = lines_of(log);
        return !lines.empty() && lines.back().ends_with(R"(,"ok":true,"value":null})");
    })) << ::testing::PrintToString(lines_of(log));
    const auto lines = lines_of(log);
    EXPECT_THAT(lines, ::testing::Not(Contains(HasSubstr("busy"))));
    EXPECT_THAT(lines, Contains(HasSubstr(R"({"channel":1,"message":{"event":"extract",)")));
    EXPECT_THAT(lines, Contains(HasSubstr(R"({"event":"status","text":"Starting...")")));

    const auto game = fixtures::read_game_record(record);
    ASSERT_TRUE(game);
    EXPECT_THAT(game->environment, Contains("LARKSPUR_PLAYTOKEN=from-the-web-site"));
    EXPECT_EQ(fixtures::read_file(data_folder / "game.json"), R"({"version":"1.4.0"})");

    ASSERT_EQ(desktop->probe({"close", TITLE}).status, 0);
    EXPECT_EQ(launcher->wait(20s), 0);
    fs::remove_all(data_folder);
}

}  // namespace
}  // namespace larkspur

// The tooling for Windows windows under Wine (support/wine_desktop.hpp and
// window-probe.exe), checked on a small Windows program of its own,
// window-fixture-app.exe: a resizable "Probe Window" of 800x600 that refuses
// to be smaller, and a message box like the launcher's last word before it
// gives up. Both programs come from the windows-tests build.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/wine_desktop.hpp"

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::ProbeAnswer;
using fixtures::WineDesktop;
using nlohmann::json;
using ::testing::HasSubstr;

const fs::path WINDOWS_BUILD = LARKSPUR_WINDOWS_TESTS_DIR;
const fs::path FIXTURE_APP = WINDOWS_BUILD / "tests/windows/window-fixture-app.exe";
const fs::path ARTIFACTS = LARKSPUR_WINE_ARTIFACTS;
const std::string TITLE = "Probe Window";
const std::string CLASS = "LarkspurWindowFixture";

json size(int width, int height) {
    return {{"width", width}, {"height", height}};
}
json size_of(json rect) {
    return size(rect["width"], rect["height"]);
}

class WineWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(FIXTURE_APP))
            << FIXTURE_APP << " is missing: build the windows-tests preset first";
        auto desktop = WineDesktop::start(window_manager());
        ASSERT_TRUE(desktop) << desktop.error();
        desktop_.emplace(std::move(*desktop));
    }

    virtual bool window_manager() const { return true; }

    // Starts the fixture program and waits for what it shows.
    json start_app(std::vector<std::string> arguments = {}, const std::string& title = TITLE) {
        auto app = desktop_->start_program(FIXTURE_APP, std::move(arguments));
        EXPECT_TRUE(app) << app.error();
        if (!app) return nullptr;
        app_.emplace(std::move(*app));
        auto window = desktop_->wait_for_window(title);
        EXPECT_TRUE(window) << window.error();
        return window ? *window : nullptr;
    }

    ProbeAnswer probe(std::vector<std::string> arguments) const {
        return desktop_->probe(std::move(arguments));
    }

    // Declared before the program so that the program is killed, if still
    // running, before Wine is stopped.
    std::optional<WineDesktop> desktop_;
    std::optional<fixtures::ChildProcess> app_;
};

class WineWindowWithManager : public WineWindow, public ::testing::WithParamInterface<bool> {
protected:
    bool window_manager() const override { return GetParam(); }
};

TEST_P(WineWindowWithManager, TheProbeSeesTheWindowItsSizeAndItsStyle) {
    json window = start_app();
    ASSERT_TRUE(window.is_object());
    EXPECT_EQ(window["title"], TITLE);
    EXPECT_EQ(window["class"], CLASS);
    EXPECT_GT(window["pid"].get<int>(), 0);
    EXPECT_EQ(size_of(window["window"]), size(800, 600));
    // The client area is the window less its frame and title bar.
    EXPECT_GT(window["client"]["width"].get<int>(), 700);
    EXPECT_LT(window["client"]["width"].get<int>(), 800);
    EXPECT_GT(window["client"]["height"].get<int>(), 500);
    EXPECT_LT(window["client"]["height"].get<int>(), 600);
    for (const char* flag : {"visible", "resizable", "maximize_box", "minimize_box"})
        EXPECT_EQ(window[flag], true) << flag;
    for (const char* flag : {"minimized", "maximized"})
        EXPECT_EQ(window[flag], false) << flag;
    // A window manager activates a new window once it has mapped it.
    EXPECT_TRUE(fixtures::eventually(
        [&] {
            return probe({"wait", TITLE}).answer["foreground"] == true;
        },
        10s));
    EXPECT_NE(desktop_->x_window(TITLE), "");
}

INSTANTIATE_TEST_SUITE_P(WindowManager, WineWindowWithManager, ::testing::Bool(),
                         [](const auto& instance) { return instance.param ? "openbox" : "none"; });

TEST_F(WineWindow, TheProbeFindsAWindowOnlyByItsExactTitleClassAndProcess) {
    json window = start_app();
    ASSERT_TRUE(window.is_object());
    const std::string pid = std::to_string(window["pid"].get<int>());
    const std::string other_pid = std::to_string(window["pid"].get<int>() + 4);
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    const Case cases[] = {
        {{"--pid=" + pid, "wait", TITLE, "0"}, 0},
        {{"--class=" + CLASS, "wait", TITLE, "0"}, 0},
        {{"--pid=" + pid, "--class=" + CLASS, "wait", TITLE, "0"}, 0},
        {{"--pid=" + other_pid, "wait", TITLE, "0"}, 1},
        {{"--class=Static", "wait", TITLE, "0"}, 1},
        {{"wait", "Probe", "0"}, 1},
        {{"wait", "probe window", "0"}, 1},
        {{"wait", TITLE + " ", "0"}, 1},
    };
    for (const auto& [arguments, status] : cases) {
        auto answer = probe(arguments);
        EXPECT_EQ(answer.status, status) << ::testing::PrintToString(arguments) << answer.output;
        if (status == 0) {
            EXPECT_EQ(answer.answer["pid"], window["pid"]);
        } else {
            EXPECT_THAT(answer.answer["error"].dump(), HasSubstr("no visible window"));
        }
    }
}

TEST_F(WineWindow, TheProbeRefusesWrongUsageWithStatusTwo) {
    const std::vector<std::string> cases[] = {
        {},
        {"frobnicate", TITLE},
        {"wait"},
        {"resize", TITLE, "wide", "300"},
        {"resize", TITLE, "300"},
        {"press", TITLE},
        {"--pid=seven", "wait", TITLE},
        {"--colour=red", "list"},
    };
    for (const auto& arguments : cases) {
        auto answer = probe(arguments);
        EXPECT_EQ(answer.status, 2) << ::testing::PrintToString(arguments) << answer.output;
        EXPECT_TRUE(answer.answer.contains("error")) << answer.output;
    }
}

// Two ways to resize the window: SetWindowPos from the probe, which sizes the
// outer rectangle, and xdotool from the X side, which sizes the X window (the
// client area) as a window manager does when the user drags a border. Wine
// asks the program's WM_GETMINMAXINFO on both ways (the X window itself stays
// as small as it was made: only the Windows rectangle keeps the minimum).
struct ResizeRoute {
    const char* name;
    std::function<void(const WineDesktop&, int width, int height)> resize;
    const char* sized;  // the rectangle the route sets: "window" or "client"
};

class WineWindowResize : public WineWindow, public ::testing::WithParamInterface<ResizeRoute> {
protected:
    // The window once its size has changed from `before`, or as it is at the
    // end of the wait.
    json window_after(json before) {
        json now = before;
        fixtures::eventually(
            [&] {
                auto window = desktop_->wait_for_window(TITLE, 0ms);
                if (window) now = *window;
                return window && (*window)["window"] != before["window"];
            },
            10s);
        return now;
    }
};

TEST_P(WineWindowResize, TheWindowGrowsButNotBelowItsMinimum) {
    json shown = start_app();
    ASSERT_TRUE(shown.is_object());
    const ResizeRoute& route = GetParam();

    route.resize(*desktop_, 1000, 700);
    json grown = window_after(shown);
    EXPECT_EQ(size_of(grown[route.sized]), size(1000, 700)) << grown;

    route.resize(*desktop_, 400, 300);
    json shrunk = window_after(grown);
    EXPECT_EQ(size_of(shrunk["window"]), size(800, 600)) << shrunk;
}

INSTANTIATE_TEST_SUITE_P(
    Routes, WineWindowResize,
    ::testing::Values(ResizeRoute{"SetWindowPos",
                                  [](const WineDesktop& desktop, int width, int height) {
                                      const auto answer =
                                          desktop.probe({"resize", TITLE, std::to_string(width),
                                                         std::to_string(height)});
                                      EXPECT_EQ(answer.status, 0) << answer.output;
                                  },
                                  "window"},
                      ResizeRoute{"XWindowSize",
                                  [](const WineDesktop& desktop, int width, int height) {
                                      const auto done = desktop.resize_from_x(TITLE, width, height);
                                      EXPECT_TRUE(done) << done.error();
                                  },
                                  "client"}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST_F(WineWindow, MinimizeAndRestoreActAsTheTitleBarButtons) {
    ASSERT_TRUE(start_app().is_object());

    auto minimized = probe({"minimize", TITLE});
    ASSERT_EQ(minimized.status, 0) << minimized.output;
    EXPECT_EQ(minimized.answer["minimized"], true);

    auto restored = probe({"restore", TITLE});
    ASSERT_EQ(restored.status, 0) << restored.output;
    EXPECT_EQ(restored.answer["minimized"], false);
    EXPECT_EQ(size_of(restored.answer["window"]), size(800, 600));
}

TEST_F(WineWindow, ClosingTheWindowEndsTheProgramWithStatusZero) {
    ASSERT_TRUE(start_app().is_object());

    auto closed = probe({"close", TITLE});
    EXPECT_EQ(closed.status, 0) << closed.output;
    EXPECT_EQ(closed.answer["gone"], true);
    EXPECT_EQ(app_->wait(10s), 0);
    EXPECT_EQ(probe({"wait", TITLE, "0"}).status, 1);
}

TEST_F(WineWindow, TheMessageBoxShowsItsTextAndPressingOkEndsTheProgramWithStatusOne) {
    const std::string box_title = "Larkspur Launcher";
    const std::string text = "The WebView2 runtime is missing.\nInstall it and start again.";
    ASSERT_TRUE(start_app({"--message-box", box_title, text}, box_title).is_object());

    auto dialog = probe({"dialog", box_title});
    ASSERT_EQ(dialog.status, 0) << dialog.output;
    EXPECT_EQ(dialog.answer["class"], "#32770");
    EXPECT_EQ(dialog.answer["text"], text);
    EXPECT_EQ(dialog.answer["buttons"], json::array({"OK"}));
    const auto screenshot = desktop_->screenshot(ARTIFACTS / "message-box.png");
    EXPECT_TRUE(screenshot) << screenshot.error();

    auto wrong = probe({"press", box_title, "Cancel"});
    EXPECT_EQ(wrong.status, 1) << wrong.output;
    EXPECT_EQ(app_->wait(0ms), std::nullopt);

    auto pressed = probe({"press", box_title, "OK"});
    EXPECT_EQ(pressed.status, 0) << pressed.output;
    EXPECT_EQ(app_->wait(10s), 1);
}

TEST_F(WineWindow, ForegroundBringsAWindowBeforeAnother) {
    ASSERT_TRUE(start_app().is_object());
    // A second program's message box takes the foreground when it shows
    // (once the window manager has activated it).
    auto box = desktop_->start_program(FIXTURE_APP, {"--message-box", "Second", "In front"});
    ASSERT_TRUE(box) << box.error();
    const auto in_front = [&](std::vector<std::string> arguments) {
        return fixtures::eventually([&] { return probe(arguments).answer["foreground"] == true; },
                                    10s);
    };
    ASSERT_TRUE(in_front({"dialog", "Second"}));
    EXPECT_EQ(probe({"wait", TITLE}).answer["foreground"], false);

    auto brought = probe({"foreground", TITLE});
    ASSERT_EQ(brought.status, 0) << brought.output;
    EXPECT_EQ(brought.answer["foreground"], true);
    EXPECT_EQ(probe({"dialog", "Second"}).answer["foreground"], false);
}

}  // namespace
}  // namespace larkspur

#pragma once

// Windows programs with windows, under Wine on a virtual X display, for the
// Linux suite: the tests start the program under test here and look at its
// window through window-probe.exe (tests/windows/window_probe.cpp), which
// runs in the same Wine prefix and display and so sees the same desktop.
//
//   auto desktop = WineDesktop::start();
//   auto app = desktop->start_program(WINDOWS_BUILD / "larkspur-launcher.exe");
//   auto window = desktop->wait_for_window("Larkspur Launcher");
//   EXPECT_EQ((*window)["client"]["width"], 1024);
//   desktop->probe({"close", "Larkspur Launcher"});
//   EXPECT_EQ(app->wait(10s), 0);
//
// The prefix is one of the project's GUI prefixes, kept between runs under
// ~/.cache/larkspur/<name> ($LARKSPUR_CACHE instead of ~/.cache/larkspur
// when set): made once (about ten seconds), then brought up on a new display
// in about a second. Wine's desktop process keeps the display it started
// with, so a desktop holds its prefix alone, from start to end (a lock that
// other test processes wait for), and stops every Wine process of the prefix
// when it ends. Tests of another prefix run beside it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/display.hpp"
#include "support/wine_paths.hpp"

namespace larkspur::fixtures {

// What one run of window-probe.exe answered: its exit status (0 done, 1 not
// found or refused, 2 wrong usage; nothing when it did not end), its line of
// JSON (null when it printed none), and all it printed, for messages.
struct ProbeAnswer {
    std::optional<int> status;
    nlohmann::json answer;
    std::string output;
};

class WineDesktop {
public:
    // Starts a virtual display, with openbox unless told otherwise, takes the
    // prefix and starts Wine's server and desktop on that display. Without a
    // window manager Wine waits two seconds for one each time a window is
    // hidden or destroyed (DestroyWindow, a close, a hide).
    static std::expected<WineDesktop, std::string> start(
        bool window_manager = true, std::string_view prefix_name = DEFAULT_PREFIX);

    // The prefix of the tests that share the Wine desktop lock.
    static constexpr std::string_view DEFAULT_PREFIX = "wine-desktop";
    // The prefix of the tests that play against the Windows builds' release
    // host (its port is theirs alone), beside the others.
    static constexpr std::string_view RELEASE_HOST_PREFIX = "wine-release-host";

    WineDesktop(WineDesktop&& other) noexcept;
    WineDesktop& operator=(WineDesktop&&) = delete;
    WineDesktop(const WineDesktop&) = delete;
    WineDesktop& operator=(const WineDesktop&) = delete;
    // Ends every Wine process of the prefix (wineserver -k), then the display.
    ~WineDesktop();

    const VirtualDisplay& display() const { return *display_; }
    const std::filesystem::path& prefix() const { return prefix_; }

    // The environment scripts/wine.sh needs to run a program here, plus
    // `extra` ("NAME=value").
    std::vector<std::string> environment(std::vector<std::string> extra = {}) const;

    // Starts a Windows program (a path of this machine) here; its standard
    // output is the ChildProcess's, and it is killed with the ChildProcess.
    std::expected<ChildProcess, std::string> start_program(
        const std::filesystem::path& program, std::vector<std::string> arguments = {},
        std::vector<std::string> extra_environment = {}) const;

    // Runs window-probe.exe with these arguments to its end, e.g.
    // {"resize", "Probe Window", "640", "480"} or {"--pid=32", "wait", "Title"}.
    ProbeAnswer probe(std::vector<std::string> arguments) const;

    // The visible window with exactly this title, as the probe describes it
    // (title, class, pid, window and client rectangles, flags), once it is
    // there; why not, when it is not within `timeout`.
    std::expected<nlohmann::json, std::string> wait_for_window(
        const std::string& title,
        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // The id of the visible X window Wine made for the window with exactly
    // this title (for xdotool, xwininfo, import); empty when none turns up.
    std::string x_window(const std::string& title,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // Resizes that X window from the X side (xdotool windowsize), as a
    // window manager does when the user drags a border; Wine then resizes
    // the Windows window as it does for a drag, within the program's
    // WM_GETMINMAXINFO limits. The X window keeps the size it was given even
    // below them (Wine gives a window manager no minimum size for a
    // resizable window): the probe's rectangles show the limits, the screen
    // does not.
    std::expected<void, std::string> resize_from_x(const std::string& title, int width,
                                                   int height) const;

    // Writes a PNG of the whole screen (ImageMagick's import).
    std::expected<void, std::string> screenshot(const std::filesystem::path& png) const;

private:
    WineDesktop(std::filesystem::path prefix, int lock, VirtualDisplay display)
        : prefix_(std::move(prefix)), lock_(lock), display_(std::move(display)) {}

    std::filesystem::path prefix_;
    int lock_ = -1;
    std::optional<VirtualDisplay> display_;
};

}  // namespace larkspur::fixtures

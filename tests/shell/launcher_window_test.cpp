// The launcher's shell in a real window on a virtual display: the page API,
// channels, events, window operations, the size limits a window manager
// enforces, and play links handed over by a second process.
#include <thread>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "support/child_process.hpp"
#include "support/display.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::shell {
namespace {

using namespace std::chrono_literals;
using fixtures::ChildProcess;
using nlohmann::json;

// The anchors make the pattern match the whole title, so a window that merely contains these words
// is not taken for the launcher's.
constexpr const char* WINDOW_TITLE = "^Larkspur Launcher$";

// Each test gets a fresh fixture, so folders and display are never shared between tests, while all
// launchers started within one test share them. A test calls `start_display` first, because
// `start_app` and the window helpers dereference `display_`.
class LauncherWindow : public testing::Test {
protected:
    // Returns void because ASSERT_TRUE leaves a failed function with a plain return. The runtime
    // folder is narrowed to 0700, as XDG_RUNTIME_DIR must be accessible to its owner only.
    void start_display(bool window_manager) {
        auto display = fixtures::VirtualDisplay::start(window_manager);
        ASSERT_TRUE(display) << display.error();
        display_.emplace(std::move(*display));
        ::chmod(runtime_.path().c_str(), 0700);
    }

    // `arguments` holds only what follows the program name. With `idle_page` false the page is
    // loaded without its `?idle` query, which the test of the page API needs for its series of
    // reports. A second call in the same test reuses the runtime folder, and so meets the launcher
    // already running there.
    ChildProcess start_app(std::vector<std::string> arguments = {}, bool idle_page = true) {
        arguments.insert(arguments.begin(), LARKSPUR_TEST_APP);
        auto app = ChildProcess::start(
            arguments,
            {"DISPLAY=" + display_->name(), "XDG_RUNTIME_DIR=" + runtime_.path().string(),
             "XDG_DATA_HOME=" + data_.path().string(),
             // GTK keeps some memory to the end on purpose.
             "ASAN_OPTIONS=detect_leaks=0",
             std::string("LARKSPUR_TEST_PAGE=") + (idle_page ? "index.html?idle" : "index.html")});
        EXPECT_TRUE(app) << app.error();
        return std::move(*app);
    }

    // The next line of the app that is a report, as {name, value}; other
    // lines (window steps) are kept in `states_`.
    std::optional<json> next_report(ChildProcess& app, std::chrono::milliseconds timeout) {
        // The timeout counts for each line, not for the whole search: every line that arrives
        // starts it anew.
        while (auto line = app.read_line(timeout)) {
            // 7 is the length of "REPORT " with its space, so the parser gets the text from the
            // opening brace on.
            if (line->starts_with("REPORT ")) return json::parse(line->substr(7));
            states_.push_back(*line);
        }
        return std::nullopt;
    }

    // The next window step line, whether it came before a report read since.
    std::optional<std::string> next_state(ChildProcess& app, std::chrono::milliseconds timeout) {
        // Lines set aside by `next_report` come first, oldest first. Only when none are left is
        // the app read directly, and then the line may be of any kind: a report read here is used
        // up and `report_named` will not find it later.
        if (!states_.empty()) {
            std::string state = states_.front();
            states_.erase(states_.begin());
            return state;
        }
        return app.read_line(timeout);
    }

    // Reports with another name are thrown away on the way, so a test must ask for them in the
    // order the page sends them. If none comes, the test is marked failed but goes on with a null
    // value.
    json report_named(ChildProcess& app, const std::string& name,
                      std::chrono::milliseconds timeout = 60s) {
        while (auto report = next_report(app, timeout)) {
            if ((*report)["name"] == name) return (*report)["value"];
        }
        ADD_FAILURE() << "no report " << name;
        return json();
    }

    bool window_visible() const {
        return !fixtures::find_window(*display_, WINDOW_TITLE, fixtures::WindowState::visible)
                    .empty();
    }

    std::string window_id() const { return fixtures::find_window(*display_, WINDOW_TITLE); }

    // Gives {0, 0} when the command fails or its output has no geometry, which no expected size
    // matches. From "Geometry: 800x600" it gives {800, 600}.
    std::pair<int, int> window_size() const {
        const auto geometry = fixtures::run_on_display(
            *display_, {"/usr/bin/xdotool", "getwindowgeometry", window_id()});
        int width = 0;
        int height = 0;
        if (geometry) {
            const auto at = geometry->find("Geometry: ");
            if (at != std::string::npos) {
                // Scanning starts at the word found, since xdotool prints the window's number and
                // position before it.
                std::sscanf(geometry->c_str() + at, "Geometry: %dx%d", &width, &height);
            }
        }
        return {width, height};
    }

    // Waits until the window is (or is not) shown, a little at a time.
    bool wait_until_visible(bool visible, std::chrono::milliseconds timeout = 10s) const {
        // The steady clock is used because a change of the system time cannot shorten or stretch
        // the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (window_visible() == visible) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    fixtures::TempDir runtime_;
    fixtures::TempDir data_;
    // Empty until `start_display`, as each test chooses whether it wants a window manager.
    std::optional<fixtures::VirtualDisplay> display_;
    std::vector<std::string> states_;
};

TEST_F(LauncherWindow, ThePageTalksToTheLauncherThroughItsApi) {
    start_display(false);
    auto app = start_app({}, /*idle_page=*/false);
    const auto loaded = report_named(app, "loaded");
    EXPECT_EQ(loaded["inlineScriptRan"], false) << "the page's policy refuses inline scripts";
    EXPECT_EQ(loaded["pending"], false);

    // The checks follow the order of the page's reports. Asking for "fail" before "echo" would
    // discard the echo report and then wait for it in vain.
    EXPECT_EQ(report_named(app, "echo"),
              json::parse(R"({"resolved":{"a":1,"b":[true,null,"x"]}})"));
    EXPECT_EQ(report_named(app, "fail"),
              json::parse(R"({"rejected":{"kind":"offline","message":"m"}})"));
    // A command's own error reaches the page as the object it was rejected with, as in "fail"
    // above; the refusal of an unknown command is plain text.
    EXPECT_EQ(report_named(app, "unknown"),
              json::parse(R"({"rejected":"command no_such_command not found"})"));
    for (const char* refusal :
         {"bad-offline", "missing-offline", "bad-channel", "forged-channel"}) {
        const auto refused = report_named(app, refusal);
        ASSERT_TRUE(refused.contains("rejected")) << refusal;
        // Only the kind of value is fixed here, a string; the wording is free to change.
        EXPECT_TRUE(refused["rejected"].is_string()) << refusal << ": " << refused;
    }
    EXPECT_EQ(report_named(app, "busy-after-refusals"), false);
    EXPECT_EQ(report_named(app, "channel"), json::parse(R"({"count":1000,"inOrder":true})"));
    EXPECT_EQ(report_named(app, "test-event"), json::parse(R"({"answer":42})"));

    // Hide and show, asked for from a worker thread, take effect on screen.
    bool hidden_seen = false;
    // Both flags start false, so a step line that never arrives fails the test just as a window
    // that does not change.
    bool shown_seen = false;
    // Step lines that came between the earlier reports are taken from `states_` first. Each wait
    // below is 4 s, shorter than the 5 s a state lasts, so it ends before the next change could
    // confuse it.
    while (auto line = next_state(app, 30s)) {
        // The window stays hidden, then shown, for 5 s each.
        if (*line == "STATE hide-requested") hidden_seen = wait_until_visible(false, 4s);
        if (*line == "STATE show-requested") {
            shown_seen = wait_until_visible(true, 4s);
            break;
        }
    }
    EXPECT_TRUE(hidden_seen);
    EXPECT_TRUE(shown_seen);
    EXPECT_EQ(report_named(app, "window"), "done");
    EXPECT_EQ(report_named(app, "outside-fetch"), false) << "nothing loads from outside the app";
    EXPECT_EQ(report_named(app, "done"), true);
}

TEST_F(LauncherWindow, OpensAt800By600AndAWindowManagerCannotMakeItSmaller) {
    // A window manager is needed because it is what applies a window's minimum size; a bare X
    // server does not.
    start_display(true);
    auto app = start_app();
    report_named(app, "loaded");
    EXPECT_EQ(window_size(), std::make_pair(800, 600));
    fixtures::run_on_display(*display_,
                             {"/usr/bin/xdotool", "windowsize", window_id(), "400", "300"});
    // xdotool returns once the request is sent, so the window manager gets a moment to act on it.
    std::this_thread::sleep_for(500ms);
    const auto [width, height] = window_size();
    EXPECT_GE(width, 800);
    EXPECT_GE(height, 600);
    // Growing must work, which shows that the request above was held back by the limit and not by
    // a window that ignores resizing.
    fixtures::run_on_display(*display_,
                             {"/usr/bin/xdotool", "windowsize", window_id(), "1000", "700"});
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(window_size(), std::make_pair(1000, 700));
}

TEST_F(LauncherWindow, ASecondProcessHandsOverAPlayLinkAndTheWindowComesBack) {
    start_display(false);
    auto first = start_app();
    report_named(first, "loaded");
    fixtures::run_on_display(*display_, {"/usr/bin/xdotool", "windowunmap", window_id()});
    // The window must be seen hidden first, or the last check would pass without the launcher
    // having done anything.
    ASSERT_TRUE(wait_until_visible(false));

    const auto started = std::chrono::steady_clock::now();
    auto second = start_app({"quellan://play?token=Abc-123_x"});
    EXPECT_EQ(second.wait(20s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    const auto requested = report_named(first, "play-requested", 20s);
    // The event carries no token, just a null payload; `pending` is what tells that a link is
    // waiting.
    EXPECT_EQ(requested["pending"], true);
    EXPECT_TRUE(requested["payload"].is_null());
    EXPECT_TRUE(wait_until_visible(true));
}

TEST_F(LauncherWindow, TwoArgumentsRaiseNoLinkButTheWindowStillComesBack) {
    start_display(false);
    auto first = start_app();
    report_named(first, "loaded");
    fixtures::run_on_display(*display_, {"/usr/bin/xdotool", "windowunmap", window_id()});
    ASSERT_TRUE(wait_until_visible(false));

    auto second = start_app({"quellan://play?token=abc", "--extra"});
    EXPECT_EQ(second.wait(20s), 0);
    EXPECT_TRUE(wait_until_visible(true));
    // `next_report` is called directly because silence is the good result here, and `report_named`
    // would count it as a failure. Any report within the 2 s fails the test, whatever its name.
    EXPECT_FALSE(next_report(first, 2s)) << "no play-requested event";
}

// Whatever its command line, a first launcher starts; a second one hands over
// what fits (no link, as the list is cut short) and the window comes back.
TEST_F(LauncherWindow, HugeCommandLinesStartAFirstAndBringItBackFromASecond) {
    start_display(false);
    // Twelve arguments of 100 KB, more than a hand-over carries.
    std::vector<std::string> huge;
    // The fillers are 'a' to 'l', 12 x 102,400 = 1,228,800 bytes together. Each stays below the
    // 128 KiB Linux allows for a single argument, so the program can still be started.
    for (char filler = 'a'; filler < 'a' + 12; ++filler)
        huge.push_back(std::string(100 * 1024, filler));
    auto first = start_app(huge);
    report_named(first, "loaded");
    fixtures::run_on_display(*display_, {"/usr/bin/xdotool", "windowunmap", window_id()});
    ASSERT_TRUE(wait_until_visible(false));

    // The link goes in front, where cutting the list from its end would leave it; even so no event
    // may follow.
    huge.insert(huge.begin(), "quellan://play?token=abc");
    auto second = start_app(huge);
    EXPECT_EQ(second.wait(20s), 0);
    EXPECT_TRUE(wait_until_visible(true));
    EXPECT_FALSE(next_report(first, 2s)) << "no play-requested event";
}

TEST_F(LauncherWindow, StartedWithALinkTheTokenIsStoredBeforeThePageLoads) {
    start_display(false);
    auto app = start_app({"quellan://play?token=cold_start"});
    // No second process is involved: the first report of the page already says true, where a start
    // without a link says false.
    EXPECT_EQ(report_named(app, "loaded")["pending"], true);
}

TEST_F(LauncherWindow, AKilledLauncherDoesNotKeepTheNextOneFromStarting) {
    start_display(false);
    {
        auto first = start_app();
        report_named(first, "loaded");
        // SIGKILL cannot be caught, so the launcher has no chance to tidy up the runtime folder
        // that the next one uses.
        first.kill_group(SIGKILL);
        // A death by signal is reported the way a shell does it, here 128 + 9 = 137.
        EXPECT_EQ(first.wait(10s), 128 + SIGKILL);
    }
    auto next = start_app();
    EXPECT_EQ(report_named(next, "loaded")["pending"], false);
}

// "--self-check" alone is answered before anything of the launcher starts: no
// lock (a running launcher holds it here), no display, no window.
TEST(LauncherStart, TheSelfCheckPrintsTheVersionAndStartsNothing) {
    fixtures::TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    // O_CLOEXEC keeps the descriptor out of the started program, which would otherwise share this
    // lock through it.
    const int lock = ::open((runtime.path() / "com.brindlemoor.launcher.lock").c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    // The empty DISPLAY together with the x11 backend leaves GTK no display to open, not even a
    // Wayland one.
    const std::vector<std::string> environment{"DISPLAY=", "GDK_BACKEND=x11",
                                               "ASAN_OPTIONS=detect_leaks=0",
                                               "XDG_RUNTIME_DIR=" + runtime.path().string()};
    const auto checked =
        fixtures::run_to_end({LARKSPUR_LAUNCHER, "--self-check"}, environment, 10s);
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.output, std::string(LARKSPUR_LAUNCHER_VERSION) + "\n");
    ::close(lock);

    // Anything more is an ordinary start, which here has no display.
    const auto started =
        fixtures::run_to_end({LARKSPUR_LAUNCHER, "--self-check", "x"}, environment, 30s);
    EXPECT_EQ(started.status, 1);
    // The version is printed only when the flag stands alone.
    EXPECT_EQ(started.output, "");
}

TEST(LauncherStart, WhenTheApplicationCannotBeBuiltItSaysWhyAndFails) {
    fixtures::TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    // The shell joins standard error to the output that `read_line` reads, and `exec` puts the app
    // in the shell's place, so the status below is the app's own.
    auto app = ChildProcess::start({"/bin/sh", "-c", "exec \"$0\" 2>&1", LARKSPUR_TEST_APP},
                                   {"DISPLAY=", "GDK_BACKEND=x11", "ASAN_OPTIONS=detect_leaks=0",
                                    "XDG_RUNTIME_DIR=" + runtime.path().string()});
    ASSERT_TRUE(app) << app.error();
    std::string output;
    while (auto line = app->read_line(30s))
        output += *line + "\n";
    EXPECT_EQ(app->wait(10s), 1);
    // A substring is enough, as other lines may surround the message.
    EXPECT_THAT(output,
                testing::HasSubstr("error while running the launcher: cannot open the display\n"));
}

}  // namespace
}  // namespace larkspur::shell

// The Windows launcher with its real page, end to end under Wine: the
// launcher as built (the windows-tests build, and the release build made for
// this machine's release host), on a Wine desktop, with the stand-in WebView2
// runtime installed where the Evergreen runtime goes, drawing the page in a
// real Chromium (tests/windows/webview2_runtime/), against nginx here. The
// page's own script runs the start, presses Play, shows the progress; what it
// shows is read from the document, what the launcher asks of the runtime from
// the stand-in's reports.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/updater/minisign_tool.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/game_record.hpp"
#include "support/nginx_server.hpp"
#include "support/release_archive.hpp"
#include "support/temp_dir.hpp"
#include "support/text_lines.hpp"
#include "support/webview2_stand_in.hpp"
#include "support/wine_desktop.hpp"

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::ChildProcess;
using nlohmann::json;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const fs::path WINDOWS_TESTS_BUILD = LARKSPUR_WINDOWS_TESTS_DIR;
const fs::path WINDOWS_RELEASE_BUILD = LARKSPUR_WINDOWS_RELEASE_DIR;
const fs::path STAND_IN_GAME = WINDOWS_TESTS_BUILD / "tests/windows/stand-in-game.exe";
const fs::path ARTIFACTS = fs::path(LARKSPUR_ARTIFACTS) / "windows-page";
constexpr std::uint16_t RELEASE_HOST_PORT = LARKSPUR_WINDOWS_RELEASE_HOST_PORT;
const std::string TITLE = "Larkspur Launcher";
const std::string ORIGIN = "https://larkspur.localhost";
const std::string START_PAGE = ORIGIN + "/index.html";
const std::string POLICY = "default-src 'self'; img-src 'self'; style-src 'self'; font-src 'self'";
const std::string PLAY_LINK = "quellan://play?token=from-the-web-site";
// Archives come at 4 MB/s, so that a download is seen for a while.
const std::string SLOW_ARCHIVES = R"(location ~ \.zip$ { limit_rate 4m; })";

struct LauncherBuild {
    const char* name;
    fs::path executable;
    // Developer tools and the browser's menu: on in the debug build only.
    bool developer_tools;
};

std::string build_name(const ::testing::TestParamInfo<LauncherBuild>& info) {
    return info.param.name;
}

void PrintTo(const LauncherBuild& build, std::ostream* out) {
    *out << build.executable;
}

bool named(const json& event, std::string_view name) {
    return event.value("event", "") == name;
}

class WindowsPage : public ::testing::TestWithParam<LauncherBuild> {
protected:
    void SetUp() override {
        for (const fs::path& needed : {GetParam().executable, STAND_IN_GAME}) {
            ASSERT_TRUE(fs::exists(needed)) << needed
                                            << " is missing: build the windows-tests "
                                               "and windows-local presets first";
        }
        auto nginx = fixtures::NginxServer::start(www_.path(), SLOW_ARCHIVES, RELEASE_HOST_PORT);
        ASSERT_TRUE(nginx) << nginx.error();
        nginx_.emplace(std::move(*nginx));
        auto desktop =
            fixtures::WineDesktop::start(true, fixtures::WineDesktop::RELEASE_HOST_PREFIX);
        ASSERT_TRUE(desktop) << desktop.error();
        desktop_.emplace(std::move(*desktop));
        data_folder_ =
            fixtures::wine_local_app_data(desktop_->prefix()) / "com.brindlemoor.launcher";
        fs::remove_all(data_folder_);
        auto runtime = fixtures::StandInRuntime::install(*desktop_);
        ASSERT_TRUE(runtime) << runtime.error();
        runtime_ = std::move(*runtime);
        auto driver = fixtures::Webview2Driver::start();
        ASSERT_TRUE(driver) << driver.error();
        driver_ = std::move(*driver);
    }

    void TearDown() override {
        if (launcher_ && !launcher_->wait(0ms)) {
            desktop_->probe({"close", TITLE});
            launcher_->wait(20s);
        }
        fs::remove_all(data_folder_);
    }

    void publish(const std::string& version, std::size_t filler_bytes = 0) {
        const auto published = fixtures::publish_release(www_.path(), version, "release " + version,
                                                         filler_bytes, {}, STAND_IN_GAME);
        ASSERT_TRUE(published) << published.error();
    }

    // Starts a launcher of the build under test, its standard error joined to
    // its output; the stand-in game it starts records itself and runs for
    // `game_ms`.
    ChildProcess start(std::vector<std::string> arguments, int game_ms = 1000) {
        std::vector<std::string> argv = {"/bin/sh", "-c", R"(exec "$0" "$@" 2>&1)", LARKSPUR_WINE,
                                         GetParam().executable.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto launcher = ChildProcess::start(
            std::move(argv),
            desktop_->environment({driver_->environment_entry(),
                                   "LARKSPUR_TEST_RECORD=" + fixtures::windows_path(record_),
                                   "LARKSPUR_TEST_SLEEP_MS=" + std::to_string(game_ms)}));
        EXPECT_TRUE(launcher) << launcher.error();
        return std::move(*launcher);
    }

    // The first launcher: it stays for the test's end.
    void start_first(std::vector<std::string> arguments = {}, int game_ms = 1000) {
        launcher_.emplace(start(std::move(arguments), game_ms));
    }

    // The page's state once `holds` is true of it.
    std::optional<json> page_state(const std::function<bool(const json&)>& holds,
                                   std::chrono::milliseconds timeout = 60s,
                                   std::size_t from = 0) const {
        return driver_->wait_for(
            [&](const json& event) { return named(event, "page_state") && holds(event); }, timeout,
            from);
    }

    // Play shown and enabled, nothing else under way.
    std::optional<json> idle(std::size_t from = 0, const std::string& label = "Play") const {
        return page_state(
            [&](const json& state) {
                return state["button"] == label && state["button_shown"] == true &&
                       state["button_enabled"] == true && state["progress_shown"] == false;
            },
            60s, from);
    }

    std::optional<json> played(std::size_t from = 0) const { return idle(from, "Play Again?"); }

    // The commands the page called, in order.
    std::vector<std::string> page_calls() const {
        std::vector<std::string> commands;
        // The page API posts each call as a string of JSON.
        for (const json& message : driver_->events_named("page_message")) {
            const auto text = json::parse(message.value("json", ""), nullptr, false);
            if (!text.is_string()) continue;
            const auto call = json::parse(text.get<std::string>(), nullptr, false);
            if (call.is_object() && call.contains("command")) commands.push_back(call["command"]);
        }
        return commands;
    }

    std::string output_of(ChildProcess& launcher) const {
        std::string output;
        while (auto line = launcher.read_line(1s))
            output += *line + "\n";
        return output;
    }

    // Closes the window as a player does; the launcher ends with 0, let go of
    // its view outside the runtime's callbacks and freed every text the
    // runtime handed it; the runtime never saw a call it does not know, nor
    // one from another thread, and nothing of the page went to the network.
    void close_and_check() {
        const auto closed = desktop_->probe({"close", TITLE});
        ASSERT_EQ(closed.status, 0) << closed.output;
        EXPECT_EQ(launcher_->wait(20s), 0);
        const auto close = driver_->wait_for_event("close", 10s);
        ASSERT_TRUE(close) << "the view was not closed";
        EXPECT_EQ((*close)["inside_callback"], false);
        const auto strings = driver_->wait_for(
            [](const json& event) { return named(event, "strings") && event["texts"] > 0; }, 10s);
        ASSERT_TRUE(strings);
        const auto last = driver_->events_named("strings").back();
        EXPECT_EQ(last["outstanding"], 0) << last.dump();
        check_runtime_use();
    }

    void check_runtime_use() const {
        EXPECT_THAT(driver_->events_named("missing_slot"), IsEmpty());
        EXPECT_THAT(driver_->events_named("wrong_thread"), IsEmpty());
        for (const json& resource : driver_->events_named("resource")) {
            EXPECT_EQ(resource["by"], "launcher") << resource.dump();
        }
    }

    // Everything the driver reported, a line each, for failure messages.
    std::string all_events() const {
        std::string lines;
        for (const json& event : driver_->events())
            lines += event.dump() + "\n";
        return lines;
    }

    bool window_hidden() const { return desktop_->probe({"wait", TITLE, "0"}).status == 1; }

    fs::path artifact(const std::string& name) const {
        return ARTIFACTS / (std::string(GetParam().name) + "-" + name + ".png");
    }

    fixtures::TempDir www_{"larkspur-windows-page-www"};
    fixtures::TempDir scratch_{"larkspur-windows-page"};
    fs::path record_ = scratch_.path() / "game-record.txt";
    fs::path data_folder_;
    std::optional<fixtures::NginxServer> nginx_;
    std::optional<fixtures::WineDesktop> desktop_;
    std::unique_ptr<fixtures::StandInRuntime> runtime_;
    std::unique_ptr<fixtures::Webview2Driver> driver_;
    std::optional<ChildProcess> launcher_;
};

TEST_P(WindowsPage, AColdLinkPlaysThroughTheRealPage) {
    publish("1.4.0", 6 << 20);
    start_first({PLAY_LINK}, 5000);

    // The engine's profile is the launcher's data folder, not a folder in it.
    const auto hello = driver_->wait_for_event("hello", 60s);
    ASSERT_TRUE(hello) << all_events() << "\n" << desktop_->probe({"dialog", TITLE, "1000"}).output;
    EXPECT_EQ((*hello)["user_data_folder"], "C:\\users\\" + fixtures::wine_user_name() +
                                                "\\AppData\\Local\\com.brindlemoor.launcher");
    EXPECT_TRUE(fs::is_directory(data_folder_ / "EBWebView"));
    EXPECT_FALSE(fs::exists(data_folder_ / "EBWebView" / "EBWebView"));

    // The page shows the download and the extraction.
    EXPECT_TRUE(page_state([](const json& state) {
        return state["progress_shown"] == true &&
               state["progress"].get<std::string>().starts_with("Downloading... ");
    })) << all_events();
    EXPECT_TRUE(page_state([](const json& state) {
        return state["progress"].get<std::string>().starts_with("Extracting file ");
    }));
    driver_->command({{"command", "screenshot"}, {"path", artifact("download").string()}});

    // The game runs with the token in its folder, the window hidden meanwhile.
    ASSERT_TRUE(fixtures::eventually([&] { return fs::exists(record_); }, 60s));
    const auto game = fixtures::read_game_record(record_);
    ASSERT_TRUE(game);
    EXPECT_EQ(game->variable("LARKSPUR_PLAYTOKEN"), "from-the-web-site");
    EXPECT_THAT(game->working_folder, ::testing::EndsWith("\\com.brindlemoor.launcher\\game"));
    EXPECT_TRUE(window_hidden());
    const auto hidden = driver_->wait_for(
        [](const json& event) { return named(event, "visible") && event["visible"] == false; },
        10s);
    EXPECT_TRUE(hidden) << "the view was not told it is hidden";

    // Back with "Play Again?" once it has ended.
    const auto again = played();
    ASSERT_TRUE(again) << all_events();
    EXPECT_TRUE(desktop_->wait_for_window(TITLE, 10s));
    std::vector<bool> visible;
    for (const json& event : driver_->events_named("visible"))
        visible.push_back(event["visible"]);
    EXPECT_THAT(visible, ::testing::Contains(false));
    EXPECT_TRUE(!visible.empty() && visible.back()) << "the view was not told it is shown again";
    EXPECT_THAT(page_calls(),
                ElementsAre("update_launcher", "is_online", "has_play_request", "play"));
    driver_->command({{"command", "screenshot"}, {"path", artifact("play-again").string()}});
    ASSERT_TRUE(driver_->wait_for(
        [](const json& event) {
            return named(event, "screenshot") &&
                   event["path"].get<std::string>().ends_with("play-again.png");
        },
        20s));
    EXPECT_GT(fs::file_size(artifact("play-again")), 10'000u);

    // The page is the application's own, not a browser's.
    std::map<std::string, bool> settings;
    for (const json& setting : driver_->events_named("setting"))
        settings[setting["name"]] = setting["value"];
    const bool tools = GetParam().developer_tools;
    EXPECT_EQ(settings, (std::map<std::string, bool>{{"AreDefaultContextMenusEnabled", tools},
                                                     {"AreDevToolsEnabled", tools},
                                                     {"AreHostObjectsAllowed", false},
                                                     {"IsStatusBarEnabled", false},
                                                     {"IsWebMessageEnabled", true},
                                                     {"IsZoomControlEnabled", false}}));
    close_and_check();
}

TEST_P(WindowsPage, AWarmLinkBringsTheWindowBackWithTheKeyboardInThePage) {
    publish("1.4.0");
    start_first();
    ASSERT_TRUE(idle()) << all_events();
    // The start page has loaded: the view has the keyboard.
    EXPECT_TRUE(driver_->wait_for(
        [](const json& event) { return named(event, "focus_state") && event["focused"] == true; },
        10s));
    const auto minimized = desktop_->probe({"minimize", TITLE});
    ASSERT_EQ(minimized.status, 0) << minimized.output;
    EXPECT_TRUE(driver_->wait_for(
        [](const json& event) { return named(event, "visible") && event["visible"] == false; },
        10s));

    const std::size_t before = driver_->events().size();
    auto second = start({PLAY_LINK});
    EXPECT_EQ(second.wait(30s), 0);

    // Back in front, and the view, not only the window, has the keyboard.
    EXPECT_TRUE(fixtures::eventually(
        [&] {
            const auto window = desktop_->wait_for_window(TITLE, 5s);
            return window && (*window)["minimized"] == false && (*window)["foreground"] == true;
        },
        15s));
    const auto focused = driver_->wait_for(
        [](const json& event) {
            return named(event, "move_focus") && event["parent_active"] == true;
        },
        10s, before);
    EXPECT_TRUE(focused) << all_events();
    EXPECT_TRUE(driver_->wait_for(
        [](const json& event) { return named(event, "focus_state") && event["focused"] == true; },
        10s, before));
    EXPECT_TRUE(driver_->wait_for(
        [](const json& event) { return named(event, "visible") && event["visible"] == true; }, 10s,
        before));

    // The page presses Play for the link.
    ASSERT_TRUE(fixtures::eventually([&] { return fs::exists(record_); }, 60s));
    EXPECT_EQ(fixtures::read_game_record(record_)->variable("LARKSPUR_PLAYTOKEN"),
              "from-the-web-site");
    ASSERT_TRUE(played(before));
    close_and_check();
}

TEST_P(WindowsPage, ThePageStaysOnItsOwnOriginAndEveryFileComesFromTheLauncher) {
    publish("1.4.0");
    start_first();
    ASSERT_TRUE(idle());

    // Navigations away are refused; the page stays.
    for (const std::string away :
         {"https://example.com/", "https://larkspur.localhost.evil.com/"}) {
        const std::size_t before = driver_->events().size();
        ASSERT_TRUE(driver_->eval("location.href = '" + away + "', 'asked'"));
        const auto navigation = driver_->wait_for(
            [&](const json& event) { return named(event, "navigation") && event["uri"] == away; },
            10s, before);
        ASSERT_TRUE(navigation) << away;
        EXPECT_EQ((*navigation)["cancelled"], true) << away;
    }
    EXPECT_EQ(driver_->eval("location.href").value_or(nullptr), START_PAGE);

    // A new window opens nothing.
    ASSERT_TRUE(driver_->eval("window.open('https://example.com/'), 'asked'"));
    const auto window = driver_->wait_for_event("new_window", 10s);
    ASSERT_TRUE(window);
    EXPECT_EQ((*window)["handled"], true);
    EXPECT_EQ((*window)["opened"], false);

    // A file the page does not have is the launcher's 404; every answer
    // carries the page's policy.
    EXPECT_EQ(driver_
                  ->eval("fetch('/missing.txt').then(r => [r.status, "
                         "r.headers.get('content-security-policy')])")
                  .value_or(nullptr),
              json::array({404, POLICY}));
    // An answer the runtime cannot make is a 500, never the network.
    driver_->command({{"command", "fault"},
                      {"refuse_response", {{"uri", ORIGIN + "/css/style.css"}, {"status", 200}}}});
    EXPECT_EQ(driver_->eval("fetch('/css/style.css', {cache: 'no-store'}).then(r => r.status)")
                  .value_or(nullptr),
              500);
    EXPECT_TRUE(driver_->wait_for_event("response_refused", 5s));
    std::vector<std::string> files;
    for (const json& resource : driver_->events_named("resource")) {
        files.push_back(resource["uri"]);
        EXPECT_EQ(resource.value("headers", json::object()).value("Content-Security-Policy", ""),
                  POLICY)
            << resource.dump();
    }
    EXPECT_THAT(files, AllOf(Contains(START_PAGE), Contains(ORIGIN + "/js/index.js"),
                             Contains(ORIGIN + "/img/logo.png"),
                             Contains(ORIGIN + "/css/font/ImpressBT.ttf")));

    // The window moves: the view is told.
    ASSERT_EQ(desktop_->probe({"move", TITLE, "20", "30"}).status, 0);
    EXPECT_TRUE(driver_->wait_for_event("parent_moved", 10s));

    // A reload loads the page again, and Play still answers.
    const std::size_t before = driver_->events().size();
    ASSERT_TRUE(driver_->eval("location.reload(), 'asked'"));
    const auto reloaded = driver_->wait_for(
        [](const json& event) { return named(event, "navigation_completed"); }, 20s, before);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ((*reloaded)["success"], true);
    ASSERT_TRUE(idle(before));
    ASSERT_TRUE(driver_->eval("document.getElementById('playButton').click(), 'pressed'"));
    ASSERT_TRUE(fixtures::eventually([&] { return fs::exists(record_); }, 60s));
    ASSERT_TRUE(played(before));
    close_and_check();
}

TEST_P(WindowsPage, AFailedSelfUpdateComesBackToPlay) {
    publish("1.4.0");
    // A newer launcher whose installer was changed after it was signed, with
    // a key this launcher does not trust.
    const auto key = fixtures::make_minisign_key(scratch_.path() / "key");
    const fs::path installer = www_.path() / "launcher" / "larkspur-launcher-setup-9.9.9.exe";
    fs::create_directories(installer.parent_path());
    fs::copy_file(STAND_IN_GAME, installer);
    const auto signature = fixtures::minisign_sign(key, installer, "larkspur-launcher 9.9.9");
    {
        std::fstream file(installer, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(100);
        file.put('\x5a');
    }
    const json manifest{{"version", "9.9.9"},
                        {"platforms",
                         {{"windows-x86_64",
                           {{"url", nginx_->url("/launcher/larkspur-launcher-setup-9.9.9.exe")},
                            {"signature", fixtures::to_base64(signature)}}}}}};
    fixtures::write_file(www_.path() / "launcher/latest.json", manifest.dump());

    start_first({PLAY_LINK});
    ASSERT_TRUE(fixtures::eventually([&] { return fs::exists(record_); }, 60s)) << all_events();
    ASSERT_TRUE(played());
    close_and_check();
    const std::string output = output_of(*launcher_);
    EXPECT_THAT(output, HasSubstr("launcher update failed: "));
    EXPECT_EQ(std::ranges::count(
                  fixtures::lines_of(output), true,
                  [](const std::string& line) { return line.starts_with("launcher update"); }),
              1)
        << output;
}

TEST_P(WindowsPage, ClosingTheWindowDuringADownloadEndsTheLauncherAndTheNextOneResumes) {
    publish("1.4.0", 24 << 20);
    start_first({PLAY_LINK});
    ASSERT_TRUE(page_state([](const json& state) {
        return state["progress"].get<std::string>().starts_with("Downloading... ");
    }));
    // Some of it is on disk.
    const fs::path downloads = data_folder_ / "downloads";
    ASSERT_TRUE(fixtures::eventually(
        [&] {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(downloads, error)) {
                if (entry.is_regular_file() && entry.file_size() > 0) return true;
            }
            return false;
        },
        20s));

    // Closed as a player closes it: the window manager asks the window.
    const std::string window = desktop_->x_window(TITLE);
    ASSERT_FALSE(window.empty());
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        fixtures::run_on_display(desktop_->display(), {"/usr/bin/wmctrl", "-i", "-c", window}));
    EXPECT_EQ(launcher_->wait(20s), 0);
    const auto gone = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    RecordProperty("gone_after_close_ms", std::to_string(gone.count()));
    std::cout << "gone " << gone.count() << " ms after the close\n";
    EXPECT_LT(gone, 2s);
    EXPECT_FALSE(fs::exists(record_));
    check_runtime_use();

    // The next launcher goes on from there.
    launcher_.emplace(start({PLAY_LINK}));
    ASSERT_TRUE(fixtures::eventually([&] { return fs::exists(record_); }, 60s));
    const auto log = nginx_->access_log();
    EXPECT_TRUE(std::ranges::any_of(log, [](const fixtures::AccessLogEntry& entry) {
        return entry.uri.ends_with(".zip") && entry.status == 206 && entry.range.has_value();
    })) << ::testing::PrintToString(log);
    ASSERT_TRUE(played());
    close_and_check();
}

struct StartFailure {
    // What the driver is told before the launcher starts.
    json command;
    std::string reason;
};

TEST_P(WindowsPage, APageThatCannotStartIsShownToThePlayerAndEndsTheLauncher) {
    const auto on_request = [](const std::string& uri, const std::string& then) {
        return json{{"command", "on_request"}, {"uri", uri}, {"then", then}};
    };
    const StartFailure failures[] = {
        {{{"command", "fail_next_view"}},
         "the page could not be shown: the WebView2 view could not be created: "},
        {on_request(START_PAGE, "abort:connectionreset"),
         "the page could not be shown: the page " + START_PAGE +
             " could not be loaded: the connection was reset (web error status 10)"},
        {on_request(ORIGIN + "/js/index.js", "kill_browser"),
         "the page could not be shown: the WebView2 browser process ended"},
        {on_request(ORIGIN + "/js/index.js", "kill_renderer"),
         "the page could not be shown: the page's render process ended"},
    };
    for (const StartFailure& failure : failures) {
        SCOPED_TRACE(failure.command.dump());
        driver_->command(failure.command);
        const std::size_t before = driver_->events().size();
        auto launcher = start({});
        const auto box = desktop_->probe({"dialog", TITLE, "30000"});
        ASSERT_EQ(box.status, 0) << box.output;
        EXPECT_THAT(box.answer["text"].get<std::string>(), HasSubstr(failure.reason));
        ASSERT_EQ(desktop_->probe({"press", TITLE, "OK"}).status, 0);
        EXPECT_EQ(launcher.wait(20s), 1);
        EXPECT_THAT(output_of(launcher),
                    HasSubstr("error while running the launcher: " + failure.reason));
        // Let go of from the message loop, not from inside the failing event.
        ASSERT_TRUE(driver_->wait_for_event("environment_released", 5s, before));
        const auto events = driver_->events();
        for (std::size_t i = before; i < events.size(); ++i) {
            if (named(events[i], "close") || named(events[i], "environment_released")) {
                EXPECT_EQ(events[i]["inside_callback"], false) << events[i].dump();
            }
            if (named(events[i], "strings")) {
                EXPECT_EQ(events[i]["outstanding"], 0);
            }
        }
    }
    check_runtime_use();
}

TEST_P(WindowsPage, APageProcessThatEndsAfterTheStartIsReloadedOnce) {
    publish("1.4.0");
    start_first();
    ASSERT_TRUE(idle());

    // Killed once: the page comes back by itself.
    std::size_t before = driver_->events().size();
    driver_->command({{"command", "kill_renderer"}});
    ASSERT_TRUE(driver_->wait_for_event("page_crashed", 10s, before));
    ASSERT_TRUE(driver_->wait_for_event("reload", 10s, before));
    ASSERT_TRUE(idle(before)) << all_events();
    const auto reloaded = driver_->wait_for_event("navigation_completed", 30s, before);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ((*reloaded)["success"], true);
    EXPECT_EQ(launcher_->wait(0ms), std::nullopt);

    // Killed again while that reload loads: the player is told.
    before = driver_->events().size();
    driver_->command(
        {{"command", "on_request"}, {"uri", ORIGIN + "/js/index.js"}, {"then", "kill_renderer"}});
    driver_->command({{"command", "kill_renderer"}});
    const auto box = desktop_->probe({"dialog", TITLE, "60000"});
    ASSERT_EQ(box.status, 0) << box.output << "\n" << all_events();
    EXPECT_THAT(box.answer["text"].get<std::string>(),
                HasSubstr("the page stopped: the page's render process ended"));
    EXPECT_EQ(driver_->events_named("reload").size(), 2u);
    ASSERT_EQ(desktop_->probe({"press", TITLE, "OK"}).status, 0);
    EXPECT_EQ(launcher_->wait(20s), 1);
    check_runtime_use();
}

TEST_P(WindowsPage, ABrowserThatEndsAfterTheStartIsShownToThePlayer) {
    publish("1.4.0");
    start_first();
    ASSERT_TRUE(idle());
    driver_->command({{"command", "kill_browser"}});
    const auto box = desktop_->probe({"dialog", TITLE, "30000"});
    ASSERT_EQ(box.status, 0) << box.output;
    const std::string reason = "the page stopped: the WebView2 browser process ended";
    EXPECT_THAT(box.answer["text"].get<std::string>(), HasSubstr(reason));
    ASSERT_EQ(desktop_->probe({"press", TITLE, "OK"}).status, 0);
    EXPECT_EQ(launcher_->wait(20s), 1);
    EXPECT_THAT(output_of(*launcher_), HasSubstr("error while running the launcher: " + reason));
    EXPECT_THAT(driver_->events_named("reload"), IsEmpty());
    check_runtime_use();
}

INSTANTIATE_TEST_SUITE_P(
    Builds, WindowsPage,
    ::testing::Values(
        LauncherBuild{"Debug", WINDOWS_TESTS_BUILD / "src/main/larkspur-launcher.exe", true},
        LauncherBuild{"Release", WINDOWS_RELEASE_BUILD / "src/main/larkspur-launcher.exe", false}),
    build_name);

}  // namespace
}  // namespace larkspur

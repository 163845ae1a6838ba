// The launcher as built, end to end: the real executable in a real window on
// a virtual display, against nginx on the release host address the build
// was configured with, installing a release made by scripts/make-release.sh
// and starting the stand-in game. What the window shows is read through the
// accessibility bus, as a screen reader would read it.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/child_process.hpp"
#include "support/display.hpp"
#include "support/eventually.hpp"
#include "support/game_record.hpp"
#include "support/nginx_server.hpp"
#include "support/processes.hpp"
#include "support/release_archive.hpp"
#include "support/temp_dir.hpp"
#include "support/text_lines.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using larkspur::fixtures::ChildProcess;
using larkspur::fixtures::NginxServer;
using larkspur::fixtures::run_to_end;
using larkspur::fixtures::TempDir;
using larkspur::fixtures::VirtualDisplay;

constexpr std::uint16_t RELEASE_HOST_PORT = LARKSPUR_LOCAL_HOST_PORT;
constexpr const char* WINDOW_TITLE = "Larkspur Launcher";
constexpr const char* PROGRAM_NAME = "larkspur-launcher";
constexpr const char* IDENTIFIER = "com.brindlemoor.launcher";

using larkspur::fixtures::eventually;

std::set<std::string> folder_entries(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

// CPU time a process has used: clock ticks from /proc/<pid>/stat (what
// `top` and `ps` show) and each thread's nanoseconds on a CPU from its
// schedstat, with the thread's name and how often it went to sleep (its
// voluntary context switches: every wake-up ends in one).
struct ThreadTime {
    std::string name;
    long long nanoseconds = 0;
    long long sleeps = 0;
};

struct CpuTime {
    long ticks = 0;
    std::map<int, ThreadTime> threads;
};

// A process's /proc/<pid>/stat: its name, and the fields after the name,
// numbered from 3 (the state) as proc(5) numbers them.
struct ProcessStat {
    std::string name;
    std::vector<std::string> fields;

    long number(std::size_t field) const { return std::stol(fields.at(field - 3)); }
};

std::optional<ProcessStat> process_stat(const fs::path& proc) {
    std::ifstream in(proc / "stat");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The name may hold spaces and parentheses: it ends at the last ')'.
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > text.size())
        return std::nullopt;
    ProcessStat stat{.name = text.substr(open + 1, close - open - 1), .fields = {}};
    std::istringstream fields(text.substr(close + 2));
    for (std::string value; fields >> value;)
        stat.fields.push_back(value);
    return stat;
}

std::optional<CpuTime> cpu_time(int pid) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    const auto stat = process_stat(proc);
    if (!stat || stat->fields.size() < 13) return std::nullopt;
    // utime and stime
    CpuTime time{.ticks = stat->number(14) + stat->number(15), .threads = {}};
    std::error_code error;
    for (const auto& task : fs::directory_iterator(proc / "task", error)) {
        ThreadTime thread;
        if (!(std::ifstream(task.path() / "schedstat") >> thread.nanoseconds)) continue;
        std::getline(std::ifstream(task.path() / "comm"), thread.name);
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:"))
                thread.sleeps = std::stoll(line.substr(line.find(':') + 1));
        time.threads[std::stoi(task.path().filename().string())] = thread;
    }
    return time;
}

// Nanoseconds on a CPU and sleeps between two samples, per thread that ran
// (threads that ended in between are left out: they were idle, waiting to end).
std::map<int, ThreadTime> thread_use(const CpuTime& before, const CpuTime& after) {
    std::map<int, ThreadTime> use;
    for (const auto& [id, thread] : after.threads) {
        const auto earlier = before.threads.find(id);
        const ThreadTime start = earlier == before.threads.end() ? ThreadTime{} : earlier->second;
        const long long used = thread.nanoseconds - start.nanoseconds;
        if (used > 0) use[id] = {thread.name, used, thread.sleeps - start.sleeps};
    }
    return use;
}

long long total_sleeps(const std::map<int, ThreadTime>& use) {
    long long total = 0;
    for (const auto& [id, thread] : use)
        total += thread.sleeps;
    return total;
}

double total_ms(const std::map<int, ThreadTime>& use) {
    long long total = 0;
    for (const auto& [id, thread] : use)
        total += thread.nanoseconds;
    return static_cast<double>(total) / 1e6;
}

// The launcher's WebKit helper processes: its children named WebKit...
std::vector<int> webkit_helpers(int launcher) {
    std::vector<int> helpers;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = process_stat(entry.path());
        if (!stat || stat->fields.size() < 2) continue;
        const long parent = stat->number(4);
        if (parent == launcher && stat->name.starts_with("WebKit"))
            helpers.push_back(std::stoi(name));
    }
    return helpers;
}

// `cmake --install` of this build into `prefix`.
void install_into(const fs::path& prefix) {
    const auto install =
        run_to_end({LARKSPUR_CMAKE, "--install", LARKSPUR_BUILD_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(install.status, 0) << install.output;
}

// Width and height from a PNG file's header.
std::optional<std::pair<int, int>> png_size(const fs::path& file) {
    const auto bytes = larkspur::fixtures::read_file(file);
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return std::nullopt;
    const auto number = [&](std::size_t at) {
        int value = 0;
        for (std::size_t i = at; i < at + 4; ++i)
            value = value << 8 | static_cast<unsigned char>(bytes[i]);
        return value;
    };
    return std::pair{number(16), number(20)};
}

class LauncherEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        auto display = VirtualDisplay::start(false);
        ASSERT_TRUE(display) << display.error();
        display_.emplace(std::move(*display));
        // A session bus of the test's own, for the accessibility bus that
        // GTK and WebKit join when they find one. That bus keeps its socket
        // under the test's own folders: one shared with other tests would be
        // taken over or removed by theirs.
        ::chmod(runtime_.path().c_str(), 0700);
        auto bus = ChildProcess::start(
            {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
            {"DISPLAY=" + display_->name(), "HOME=" + home_.path().string(),
             "XDG_CACHE_HOME=" + (home_.path() / "cache").string(),
             "XDG_RUNTIME_DIR=" + runtime_.path().string()});
        ASSERT_TRUE(bus) << bus.error();
        bus_.emplace(std::move(*bus));
        const auto address = bus_->read_line(10s);
        ASSERT_TRUE(address && address->starts_with("unix:")) << "no session bus address";
        bus_address_ = *address;
        ASSERT_NO_FATAL_FAILURE(start_accessibility());
        fs::create_directories(home_.path() / "data");
        fs::create_directories(www_.path());
    }

    // The accessibility bus and its registry are up before the launcher
    // starts, as in a desktop session, rather than started by whichever of
    // the launcher and the first reading of the page asks first.
    void start_accessibility() {
        const auto accessibility =
            run_to_end({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                        "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
                       environment(), 20s);
        ASSERT_EQ(accessibility.status, 0) << accessibility.output;
        const auto quoted = accessibility.output.find("string \"");
        ASSERT_NE(quoted, std::string::npos) << accessibility.output;
        const auto address_start = quoted + 8;
        const std::string accessibility_bus = accessibility.output.substr(
            address_start, accessibility.output.find('"', address_start) - address_start);
        const auto registry =
            run_to_end({"/usr/bin/dbus-send", "--bus=" + accessibility_bus, "--print-reply",
                        "--dest=org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                        "org.freedesktop.DBus.Peer.Ping"},
                       environment(), 20s);
        ASSERT_EQ(registry.status, 0) << registry.output;
    }

    // The environment with the installed prefix among the desktop's data
    // folders, where xdg-mime and xdg-open look for desktop entries.
    std::vector<std::string> desktop_environment(const fs::path& prefix) const {
        auto env = environment();
        env.push_back("XDG_DATA_DIRS=" + (prefix / "share").string() +
                      ":/usr/local/share:/usr/share");
        return env;
    }

    fs::path data_folder() const { return home_.path() / "data" / IDENTIFIER; }
    fs::path record() const { return home_.path() / "game-record.txt"; }

    void publish_release(const std::string& version) {
        const auto published =
            larkspur::fixtures::publish_release(www_.path(), version, version + "\n");
        ASSERT_TRUE(published) << published.error();
    }

    void start_host() {
        auto nginx = NginxServer::start(www_.path(), {}, RELEASE_HOST_PORT);
        ASSERT_TRUE(nginx) << nginx.error();
        host_.emplace(std::move(*nginx));
    }

    std::vector<std::string> environment() const {
        return {"DISPLAY=" + display_->name(), "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
                "HOME=" + home_.path().string(),
                "XDG_DATA_HOME=" + (home_.path() / "data").string(),
                "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                "XDG_CACHE_HOME=" + (home_.path() / "cache").string(),
                "XDG_RUNTIME_DIR=" + runtime_.path().string(),
                // GTK keeps some memory to the end on purpose.
                "ASAN_OPTIONS=detect_leaks=0",
                // For the stand-in game, which inherits the launcher's environment.
                "LARKSPUR_TEST_RECORD=" + record().string(),
                "LARKSPUR_TEST_SLEEP_MS=" + std::to_string(game_runs_for_.count())};
    }

    ChildProcess start_launcher(std::vector<std::string> arguments = {},
                                std::string program = LARKSPUR_LAUNCHER,
                                std::vector<std::string> extra_environment = {}) {
        arguments.insert(arguments.begin(), std::move(program));
        auto env = environment();
        env.insert(env.end(), extra_environment.begin(), extra_environment.end());
        auto launcher = ChildProcess::start(arguments, env);
        EXPECT_TRUE(launcher) << launcher.error();
        return std::move(*launcher);
    }

    // The lines of text the window's page shows; empty while it has none.
    std::vector<std::string> page_text() const {
        return larkspur::fixtures::lines_of(
            run_to_end({LARKSPUR_PAGE_TEXT, PROGRAM_NAME}, environment(), 10s).output);
    }

    // On failure, says what the page showed last.
    testing::AssertionResult page_shows(const std::string& text,
                                        std::chrono::milliseconds timeout = 60s) const {
        std::vector<std::string> lines;
        if (eventually(
                [&] {
                    lines = page_text();
                    return std::find(lines.begin(), lines.end(), text) != lines.end();
                },
                timeout))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "the page never showed \"" << text
                                           << "\"; it showed: " << testing::PrintToString(lines);
    }

    // Whether the launcher's window is mapped and shows on the screen.
    bool window_shown() const {
        const auto id = larkspur::fixtures::find_window(*display_, WINDOW_TITLE);
        if (id.empty()) return false;
        const auto info =
            larkspur::fixtures::run_on_display(*display_, {"/usr/bin/xwininfo", "-id", id});
        return info && info->find("Map State: IsViewable") != std::string::npos;
    }

    std::optional<larkspur::fixtures::GameRecord> game_started(
        std::chrono::milliseconds timeout = 90s) const {
        if (!eventually([&] { return fs::exists(record()); }, timeout)) return std::nullopt;
        return larkspur::fixtures::read_game_record(record());
    }

    // The start sequence has asked the release host, and nothing plays.
    void wait_until_idle() {
        ASSERT_TRUE(eventually([&] {
            for (const auto& request : host_->access_log())
                if (request.uri == "/VERSION") return true;
            return false;
        }));
        ASSERT_TRUE(page_shows("Play"));
        EXPECT_FALSE(fs::exists(record()));
    }

    // The game was installed and started with `token`, the window hid while
    // it ran and came back with "Play Again?", and the data folder holds the
    // installed release and nothing else.
    void expect_played(const std::string& token, const std::string& version) {
        const auto game = game_started();
        ASSERT_TRUE(game) << "the game never started";
        EXPECT_EQ(game->variable("LARKSPUR_PLAYTOKEN"), token);
        EXPECT_EQ(fs::path(game->working_folder), data_folder() / "game");
        // The launcher asks for the hide right after the start; the main loop
        // carries it out a moment later.
        EXPECT_TRUE(eventually([&] { return !window_shown(); }, game_runs_for_ / 2))
            << "the window stays while the game runs";

        EXPECT_TRUE(eventually([&] { return window_shown(); })) << "the window never came back";
        EXPECT_TRUE(page_shows("Play Again?"));
        EXPECT_EQ(folder_entries(data_folder()),
                  (std::set<std::string>{"downloads", "game", "game.json"}));
        EXPECT_TRUE(folder_entries(data_folder() / "downloads").empty());
        EXPECT_EQ(larkspur::fixtures::read_file(data_folder() / "game.json"),
                  "{\"version\":\"" + version + "\"}");
        EXPECT_EQ(larkspur::fixtures::read_file(data_folder() / "game" / "data" / "version.txt"),
                  version + "\n");
    }

    TempDir home_{"larkspur-e2e-home"};
    TempDir runtime_{"larkspur-e2e-run"};
    TempDir www_{"larkspur-e2e-www"};
    TempDir scratch_{"larkspur-e2e"};
    std::optional<VirtualDisplay> display_;
    std::optional<ChildProcess> bus_;
    std::string bus_address_;
    std::optional<NginxServer> host_;
    std::chrono::milliseconds game_runs_for_ = 3s;
};

TEST_F(LauncherEndToEnd, StartedWithAPlayLinkItInstallsTheReleaseAndStartsTheGameWithTheToken) {
    publish_release("1.0.0");
    start_host();
    auto launcher = start_launcher({"quellan://play?token=cold-start-token"});
    expect_played("cold-start-token", "1.0.0");

    // The game got the launcher's environment as the launcher was started,
    // nothing the launcher set for itself, and only the standard streams.
    const auto game = game_started();
    ASSERT_TRUE(game);
    auto expected = larkspur::fixtures::start_environment(launcher.id());
    ASSERT_FALSE(expected.empty());
    expected.push_back("LARKSPUR_PLAYTOKEN=cold-start-token");
    EXPECT_THAT(game->environment, testing::UnorderedElementsAreArray(expected));
    EXPECT_THAT(game->descriptors, testing::UnorderedElementsAre(0, 1, 2));

    const auto requests = host_->access_log();
    std::vector<std::string> uris;
    for (const auto& request : requests)
        uris.push_back(request.uri);
    EXPECT_EQ(std::count(uris.begin(), uris.end(), "/1.0.0/windows.zip"), 1)
        << testing::PrintToString(uris);
    EXPECT_EQ(std::count(uris.begin(), uris.end(), "/launcher/latest.json"), 1);
}

TEST_F(LauncherEndToEnd, ALinkGivenToASecondProcessPlaysInTheRunningLauncher) {
    publish_release("1.0.0");
    start_host();
    auto launcher = start_launcher();
    wait_until_idle();

    auto second = start_launcher({"quellan://play?token=second-process-token"});
    EXPECT_EQ(second.wait(30s), 0) << "the second process hands its link over and ends";
    expect_played("second-process-token", "1.0.0");
    EXPECT_FALSE(launcher.wait(0ms)) << "the first launcher runs on";
}

// Installed with `cmake --install` and registered with xdg-mime, the launcher
// is what xdg-open runs for a quellan link; that process hands the link to the
// launcher already running.
TEST_F(LauncherEndToEnd, InstalledAndRegisteredItTakesLinksThatXdgOpenOpens) {
    const fs::path prefix = home_.path() / "prefix";
    install_into(prefix);
    const auto env = desktop_environment(prefix);
    const auto registered =
        run_to_end({"/usr/bin/xdg-mime", "default", std::string(IDENTIFIER) + ".desktop",
                    "x-scheme-handler/quellan"},
                   env);
    ASSERT_EQ(registered.status, 0) << registered.output;
    const auto handler =
        run_to_end({"/usr/bin/xdg-mime", "query", "default", "x-scheme-handler/quellan"}, env);
    EXPECT_EQ(handler.output, std::string(IDENTIFIER) + ".desktop\n");

    publish_release("1.0.0");
    start_host();
    auto launcher = start_launcher({}, (prefix / "bin" / PROGRAM_NAME).string(), {env.back()});
    wait_until_idle();
    const auto opened =
        run_to_end({"/usr/bin/xdg-open", "quellan://play?token=xdg-open-token"}, env);
    EXPECT_EQ(opened.status, 0) << opened.output;
    expect_played("xdg-open-token", "1.0.0");
}

TEST_F(LauncherEndToEnd, WithTheHostStoppedAnInstalledGameStartsOffline) {
    publish_release("1.0.0");
    start_host();
    {
        auto launcher = start_launcher({"quellan://play?token=online-token"});
        expect_played("online-token", "1.0.0");
        launcher.kill_group(SIGTERM);
        launcher.wait(10s);
    }
    host_->stop();
    fs::remove(record());

    auto launcher = start_launcher({"quellan://play?token=offline-token"});
    expect_played("offline-token", "1.0.0");
}

TEST_F(LauncherEndToEnd, WithTheHostStoppedAndNoGameThePageSaysNoGameFilesDetected) {
    auto launcher = start_launcher({"quellan://play?token=offline-token"});
    EXPECT_TRUE(page_shows("No game files detected!"));
    EXPECT_TRUE(window_shown());
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_FALSE(fs::exists(data_folder() / "game"));
    EXPECT_FALSE(launcher.wait(0ms)) << "the launcher runs on";
}

// The demo as a newcomer first meets it: its release is a few hundred
// megabytes served at a home connection's speed, so the download shows, with
// its speed and the time left, for several seconds before the demo game
// starts. Run with the demo's own scripts, on this build's release host
// address; a screenshot of the window in the middle of the download is kept
// among the artifacts.
TEST_F(LauncherEndToEnd, TheDemoShowsItsDownloadForSeveralSeconds) {
    const fs::path build = LARKSPUR_BUILD_DIR;
    const auto scripts = fs::path(LARKSPUR_SOURCE_DIR) / "scripts";
    const std::vector<std::string> demo{"LARKSPUR_DEMO_BUILD=" + build.string(),
                                        "LARKSPUR_DEMO_HOST=" + (scratch_.path() / "host").string(),
                                        "LARKSPUR_DEMO_PORT=" + std::to_string(RELEASE_HOST_PORT)};
    const auto published =
        run_to_end({(scripts / "demo-release.sh").string(), "1.0.0"}, demo, 300s);
    ASSERT_EQ(published.status, 0) << published.output;
    const auto host = run_to_end({(scripts / "demo-host.sh").string(), "start"}, demo, 30s);
    ASSERT_EQ(host.status, 0) << host.output;
    struct StopHost {
        std::vector<std::string> environment;
        fs::path script;
        ~StopHost() { run_to_end({script.string(), "stop"}, environment, 30s); }
    } stop_host{demo, scripts / "demo-host.sh"};

    auto launcher = start_launcher({"quellan://play?token=demo-token"});
    const auto artifacts = build / "artifacts" / "e2e";
    fs::create_directories(artifacts);
    std::optional<std::chrono::steady_clock::time_point> first_seen;
    std::chrono::steady_clock::time_point last_seen;
    bool with_speed_and_time_left = false;
    bool screenshot_taken = false;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline &&
           larkspur::fixtures::find_window(*display_, "^Brindlemoor$").empty()) {
        const auto lines = page_text();
        const bool downloading = std::ranges::any_of(
            lines, [](const std::string& line) { return line.starts_with("Downloading..."); });
        if (downloading) {
            const auto now = std::chrono::steady_clock::now();
            if (!first_seen) first_seen = now;
            last_seen = now;
            const bool remaining = std::ranges::any_of(
                lines, [](const std::string& line) { return line.ends_with("s Remaining"); });
            const bool speed = std::ranges::any_of(lines, [](const std::string& line) {
                return line.ends_with("Mb/s") || line.ends_with("kb/s");
            });
            if (remaining && speed) with_speed_and_time_left = true;
            if (remaining && speed && !screenshot_taken) {
                screenshot_taken =
                    larkspur::fixtures::run_on_display(
                        *display_, {"/usr/bin/import", "-window",
                                    larkspur::fixtures::find_window(*display_, WINDOW_TITLE),
                                    "png:" + (artifacts / "demo-download.png").string()})
                        .has_value();
            }
        }
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(first_seen) << "the download never showed";
    EXPECT_GE(last_seen - *first_seen, 3s) << "the download showed for less than three seconds";
    EXPECT_TRUE(with_speed_and_time_left);
    EXPECT_TRUE(screenshot_taken);
    EXPECT_FALSE(larkspur::fixtures::find_window(*display_, "^Brindlemoor$").empty())
        << "the demo game never opened its window";
    launcher.kill_group(SIGTERM);
    launcher.wait(10s);
}

// While the game runs, the launcher waits for it without polling: over ten
// seconds its threads wake only for WebKit's own housekeeping on the main
// loop (a few times, a few milliseconds each), never on a timer of ours. Its
// WebKit helpers' figure is shown beside it.
TEST_F(LauncherEndToEnd, SlowWhileTheGameRunsTheLauncherWaitsWithoutPolling) {
    constexpr auto MEASURED = 10s;
    game_runs_for_ = 15s;
    publish_release("1.0.0");
    start_host();
    auto launcher = start_launcher({"quellan://play?token=cpu-token"});
    ASSERT_TRUE(game_started()) << "the game never started";
    ASSERT_TRUE(eventually([&] { return !window_shown(); }, 10s));
    std::this_thread::sleep_for(1s);

    const auto helpers = webkit_helpers(launcher.id());
    const auto sample = [&] {
        std::vector<std::optional<CpuTime>> times{cpu_time(launcher.id())};
        for (const int helper : helpers)
            times.push_back(cpu_time(helper));
        return times;
    };
    const auto before = sample();
    std::this_thread::sleep_for(MEASURED);
    const auto after = sample();
    ASSERT_FALSE(window_shown()) << "the game ended before the measurement did";
    for (std::size_t i = 0; i < before.size(); ++i)
        ASSERT_TRUE(before[i] && after[i]) << "process " << i << " ended";

    const long ticks = after[0]->ticks - before[0]->ticks;
    const auto launcher_use = thread_use(*before[0], *after[0]);
    const double launcher_ms = total_ms(launcher_use);
    const long long launcher_sleeps = total_sleeps(launcher_use);
    long helper_ticks = 0;
    double helpers_ms = 0;
    for (std::size_t i = 1; i < before.size(); ++i) {
        helper_ticks += after[i]->ticks - before[i]->ticks;
        helpers_ms += total_ms(thread_use(*before[i], *after[i]));
    }
    std::cout << "over " << MEASURED.count() << " s of a running game: launcher " << ticks
              << " clock ticks, " << launcher_ms << " ms on a CPU, " << launcher_sleeps
              << " wake-ups (";
    const char* separator = "";
    for (const auto& [id, thread] : launcher_use) {
        std::cout << separator << "thread " << thread.name << " "
                  << static_cast<double>(thread.nanoseconds) / 1e6 << " ms, " << thread.sleeps
                  << " wake-ups";
        separator = ", ";
    }
    std::cout << "); " << helpers.size() << " WebKit helper processes " << helper_ticks
              << " clock ticks, " << helpers_ms << " ms on a CPU\n";
    RecordProperty("launcher_cpu_ms", std::to_string(launcher_ms));
    RecordProperty("launcher_wake_ups", std::to_string(launcher_sleeps));
    RecordProperty("webkit_helpers_cpu_ms", std::to_string(helpers_ms));
    // Fewer wake-ups than a once-a-second poll would make (WebKit's
    // housekeeping takes about three in ten seconds), and under half a
    // percent of one core (it takes 5 to 15 ms in the sanitizer build,
    // depending on the machine's load).
    ASSERT_FALSE(after[0]->threads.empty()) << "no schedstat times to measure with";
    EXPECT_LT(launcher_sleeps, 10) << "the launcher woke up while the game ran";
    EXPECT_LT(launcher_ms, 50.0) << "the launcher used CPU while the game ran";
    EXPECT_EQ(helpers.size(), 2u) << "the web and network processes";
}

// The executable, the desktop entry that makes it the quellan handler, and
// the icon in every size; the entry names the executable by its installed
// path, in quotes when the path needs them.
TEST(Install, PutsTheLauncherItsDesktopEntryAndItsIconsUnderThePrefix) {
    TempDir prefixes("larkspur-install");
    for (const auto& [folder, exec] :
         {std::pair<std::string, std::string>{"usr", "{prefix}/bin/larkspur-launcher"},
          {"my games", "\"{prefix}/bin/larkspur-launcher\""}}) {
        SCOPED_TRACE(folder);
        const fs::path prefix = prefixes.path() / folder;
        install_into(prefix);
        EXPECT_TRUE(fs::is_regular_file(prefix / "bin/larkspur-launcher"));
        EXPECT_EQ(
            fs::status(prefix / "bin/larkspur-launcher").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);

        const fs::path entry =
            prefix / "share/applications" / (std::string(IDENTIFIER) + ".desktop");
        const auto text = larkspur::fixtures::read_file(entry);
        std::string expected_exec = exec;
        expected_exec.replace(expected_exec.find("{prefix}"), 8, prefix.string());
        EXPECT_NE(text.find("\nExec=" + expected_exec + " %u\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nMimeType=x-scheme-handler/quellan;\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nIcon=" + std::string(IDENTIFIER) + "\n"), std::string::npos) << text;
        const auto validation = run_to_end({"/usr/bin/desktop-file-validate", entry.string()});
        EXPECT_EQ(validation.status, 0) << validation.output;

        for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
            const auto name = std::to_string(size) + "x" + std::to_string(size);
            EXPECT_EQ(png_size(prefix / "share/icons/hicolor" / name / "apps" /
                               (std::string(IDENTIFIER) + ".png")),
                      std::pair(size, size))
                << name;
        }
    }
}

}  // namespace

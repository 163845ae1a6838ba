#include "support/wine_desktop.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace larkspur::fixtures {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* WINESERVER = "/usr/lib/wine/wineserver";
// Another test process may hold the prefix for as long as one test runs.
constexpr auto PREFIX_WAIT = 100s;

fs::path desktop_prefix(std::string_view name) {
    if (const char* cache = std::getenv("LARKSPUR_CACHE"); cache != nullptr && *cache != '\0')
        return fs::path(cache) / name;
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "/tmp") / ".cache/larkspur" / name;
}

// The lock is held by this test process only: it is closed on exec, so
// nothing Wine starts keeps it.
std::expected<int, std::string> lock_prefix(const fs::path& prefix) {
    std::error_code error;
    fs::create_directories(prefix.parent_path(), error);
    const fs::path path = prefix.string() + ".desktop-lock";
    const int lock = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
    const auto deadline = std::chrono::steady_clock::now() + PREFIX_WAIT;
    while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(lock);
            return std::unexpected("the Wine prefix " + prefix.string() +
                                   " stayed in use by another test");
        }
        std::this_thread::sleep_for(100ms);
    }
    return lock;
}

// Ends the prefix's server and every Wine process of it, and waits until
// they are gone. Without a server this does nothing.
void stop_wine(const fs::path& prefix) {
    const std::vector<std::string> environment{"WINEPREFIX=" + prefix.string()};
    run_to_end({WINESERVER, "-k"}, environment, 30s);
    run_to_end({WINESERVER, "-w"}, environment, 30s);
}

std::string regex_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::expected<WineDesktop, std::string> WineDesktop::start(bool window_manager,
                                                           std::string_view prefix_name) {
    const fs::path prefix = desktop_prefix(prefix_name);
    const auto lock = lock_prefix(prefix);
    if (!lock) return std::unexpected(lock.error());
    // A server left by a test that died would still show its old display.
    stop_wine(prefix);
    auto display = VirtualDisplay::start(window_manager);
    if (!display) {
        ::close(*lock);
        return std::unexpected(display.error());
    }
    WineDesktop desktop(prefix, *lock, std::move(*display));
    // wine.sh starts the server and the desktop apart from our streams; the
    // first start of the prefix makes it.
    const auto started =
        run_to_end({LARKSPUR_WINE, "cmd.exe", "/c", "exit"}, desktop.environment(), 120s);
    if (started.status != 0)
        return std::unexpected("Wine did not start in " + prefix.string() + ": " + started.output);
    return desktop;
}

WineDesktop::WineDesktop(WineDesktop&& other) noexcept
    : prefix_(std::move(other.prefix_)),
      lock_(std::exchange(other.lock_, -1)),
      display_(std::exchange(other.display_, std::nullopt)) {}

WineDesktop::~WineDesktop() {
    if (lock_ < 0) return;
    stop_wine(prefix_);
    display_.reset();
    ::close(lock_);
}

std::vector<std::string> WineDesktop::environment(std::vector<std::string> extra) const {
    extra.push_back("WINEPREFIX=" + prefix_.string());
    extra.push_back("LARKSPUR_WINE_DISPLAY=" + display_->name());
    return extra;
}

std::expected<ChildProcess, std::string> WineDesktop::start_program(
    const fs::path& program, std::vector<std::string> arguments,
    std::vector<std::string> extra_environment) const {
    arguments.insert(arguments.begin(), {LARKSPUR_WINE, program.string()});
    return ChildProcess::start(std::move(arguments), environment(std::move(extra_environment)));
}

ProbeAnswer WineDesktop::probe(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {LARKSPUR_WINE, LARKSPUR_WINDOW_PROBE});
    auto finished = run_to_end(std::move(arguments), environment(), 60s);
    ProbeAnswer answer{finished.status, nullptr, std::move(finished.output)};
    // The answer is the last line; Wine may have said something before it.
    std::string_view lines = answer.output;
    while (lines.ends_with('\n'))
        lines.remove_suffix(1);
    const auto start = lines.rfind('\n');
    const auto last = lines.substr(start == std::string_view::npos ? 0 : start + 1);
    auto parsed = nlohmann::json::parse(last, nullptr, false);
    if (!parsed.is_discarded()) answer.answer = std::move(parsed);
    return answer;
}

std::expected<nlohmann::json, std::string> WineDesktop::wait_for_window(
    const std::string& title, std::chrono::milliseconds timeout) const {
    auto found = probe({"wait", title, std::to_string(timeout.count())});
    if (found.status != 0 || !found.answer.is_object())
        return std::unexpected("window \"" + title + "\": " + found.output);
    return std::move(found.answer);
}

std::string WineDesktop::x_window(const std::string& title,
                                  std::chrono::milliseconds timeout) const {
    return find_window(*display_, "^" + regex_escaped(title) + "$", WindowState::visible, timeout);
}

std::expected<void, std::string> WineDesktop::resize_from_x(const std::string& title, int width,
                                                            int height) const {
    const std::string id = x_window(title);
    if (id.empty()) return std::unexpected("no X window titled \"" + title + "\"");
    if (!run_on_display(*display_, {"/usr/bin/xdotool", "windowsize", id, std::to_string(width),
                                    std::to_string(height)}))
        return std::unexpected("xdotool windowsize failed");
    return {};
}

std::expected<void, std::string> WineDesktop::screenshot(const fs::path& png) const {
    std::error_code error;
    fs::create_directories(png.parent_path(), error);
    if (!run_on_display(*display_, {"/usr/bin/import", "-window", "root", png.string()}))
        return std::unexpected("import could not take a screenshot");
    return {};
}

}  // namespace larkspur::fixtures

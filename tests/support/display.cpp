#include "support/display.hpp"

#include <chrono>
#include <thread>

namespace larkspur::fixtures {

using namespace std::chrono_literals;

std::expected<VirtualDisplay, std::string> VirtualDisplay::start(bool window_manager) {
    // -displayfd makes Xvfb pick a free display and write its number once it
    // accepts connections.
    auto server = ChildProcess::start({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                                       "1280x1024x24", "-nolisten", "tcp", "-noreset"});
    if (!server) return std::unexpected("Xvfb: " + server.error());
    const auto number = server->read_line(20s);
    if (!number || number->empty()) return std::unexpected("Xvfb did not start");
    VirtualDisplay display(":" + *number, std::move(*server));
    if (window_manager) {
        auto manager =
            ChildProcess::start({"/usr/bin/openbox", "--sm-disable"}, {"DISPLAY=" + display.name_});
        if (!manager) return std::unexpected("openbox: " + manager.error());
        display.window_manager_.emplace(std::move(*manager));
        // Managing windows begins once openbox has claimed the screen.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto check =
                run_on_display(display, {"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
            if (check && check->find("window id") != std::string::npos) return display;
            std::this_thread::sleep_for(50ms);
        }
        return std::unexpected("openbox did not start");
    }
    return display;
}

std::optional<std::string> run_on_display(const VirtualDisplay& display,
                                          std::vector<std::string> argv) {
    auto finished = run_to_end(std::move(argv), {"DISPLAY=" + display.name()}, 10s);
    if (finished.status != 0) return std::nullopt;
    return std::move(finished.output);
}

std::string find_window(const VirtualDisplay& display, const std::string& name_pattern,
                        WindowState state, std::chrono::milliseconds timeout) {
    std::vector<std::string> search{"/usr/bin/xdotool", "search"};
    if (state == WindowState::visible) search.push_back("--onlyvisible");
    search.insert(search.end(), {"--name", name_pattern});
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto found = run_on_display(display, search);
        if (found && !found->empty()) return found->substr(0, found->find('\n'));
        if (std::chrono::steady_clock::now() >= deadline) return "";
        std::this_thread::sleep_for(100ms);
    }
}

}  // namespace larkspur::fixtures

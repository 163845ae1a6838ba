#pragma once

// The stand-in WebView2 runtime, for the Linux suite's tests of the Windows
// launcher with its real page under Wine (tests/windows/webview2_runtime/):
// its client library installed in the Wine desktop's prefix where the
// Evergreen runtime goes, and its driver, the node program that runs the
// Chromium each view's page is drawn in.
//
//   auto driver = Webview2Driver::start();
//   StandInRuntime runtime(*desktop);
//   auto launcher = desktop->start_program(LAUNCHER, {}, {(*driver)->environment_entry()});
//   auto loaded = (*driver)->wait_for_event("navigation_completed");
//   auto title = (*driver)->eval("document.title");

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/wine_desktop.hpp"

namespace larkspur::fixtures {

class Webview2Driver {
public:
    // Starts the driver and waits until it listens.
    static std::expected<std::unique_ptr<Webview2Driver>, std::string> start();
    // Ends its input, so that it closes its browsers, and then the driver.
    ~Webview2Driver();
    Webview2Driver(const Webview2Driver&) = delete;
    Webview2Driver& operator=(const Webview2Driver&) = delete;

    // "LARKSPUR_WEBVIEW2_DRIVER=127.0.0.1:<port>", for a launcher's
    // environment: where its stand-in runtime finds the driver.
    std::string environment_entry() const;

    // Everything the driver reported so far, oldest first.
    std::vector<nlohmann::json> events() const;
    // The first event at index `from` or later for which `match` holds, once
    // there; nothing when none comes within `timeout`.
    std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                           std::chrono::milliseconds timeout,
                                           std::size_t from = 0) const;
    // The same for the first event named `name`.
    std::optional<nlohmann::json> wait_for_event(std::string_view name,
                                                 std::chrono::milliseconds timeout,
                                                 std::size_t from = 0) const;
    // The events named `name`, in order.
    std::vector<nlohmann::json> events_named(std::string_view name) const;

    // Sends a command (see driver.mjs) for the latest view.
    void command(nlohmann::json command);
    // The value of a script in the latest view's page, or why there is none.
    std::expected<nlohmann::json, std::string> eval(
        const std::string& script, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    explicit Webview2Driver(ChildProcess process);
    void read();

    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<nlohmann::json> events_;
    int next_eval_ = 1;
    bool ended_ = false;
    std::thread reader_;
};

// The stand-in runtime installed in the desktop's prefix for as long as
// this lives (the program webview2-runtime-setup.exe installs it for the
// whole machine, as the Evergreen installer does).
class StandInRuntime {
public:
    static std::expected<std::unique_ptr<StandInRuntime>, std::string> install(
        const WineDesktop& desktop);
    ~StandInRuntime();
    StandInRuntime(const StandInRuntime&) = delete;
    StandInRuntime& operator=(const StandInRuntime&) = delete;

    // Makes sure no runtime is installed in the desktop's prefix.
    static std::expected<void, std::string> remove(const WineDesktop& desktop);

private:
    explicit StandInRuntime(const WineDesktop& desktop) : desktop_(desktop) {}

    const WineDesktop& desktop_;
};

}  // namespace larkspur::fixtures

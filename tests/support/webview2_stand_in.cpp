#include "support/webview2_stand_in.hpp"

#include <csignal>
#include <utility>

namespace larkspur::fixtures {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto START_LIMIT = 30s;
constexpr auto END_LIMIT = 10s;

// Runs the stand-in's setup program in the desktop's prefix to its end.
std::expected<void, std::string> run_setup(const WineDesktop& desktop,
                                           std::vector<std::string> arguments) {
    auto setup = desktop.start_program(LARKSPUR_WEBVIEW2_RUNTIME_SETUP, std::move(arguments));
    if (!setup) return std::unexpected("webview2-runtime-setup.exe: " + setup.error());
    std::string output;
    while (auto line = setup->read_line(60s))
        output += *line + "\n";
    const auto status = setup->wait(60s);
    if (status != 0) {
        return std::unexpected("webview2-runtime-setup.exe ended with " +
                               (status ? std::to_string(*status) : std::string("no status")) +
                               ": " + output);
    }
    return {};
}

}  // namespace

std::expected<std::unique_ptr<Webview2Driver>, std::string> Webview2Driver::start() {
    auto process = ChildProcess::start_with_input({LARKSPUR_NODE, LARKSPUR_WEBVIEW2_DRIVER_SCRIPT});
    if (!process) return std::unexpected("the WebView2 driver did not start: " + process.error());
    const auto first = process->read_line(START_LIMIT);
    const auto listening = json::parse(first.value_or(""), nullptr, false);
    if (!listening.is_object() || listening.value("event", "") != "listening")
        return std::unexpected("the WebView2 driver did not listen: " +
                               first.value_or("(nothing)"));
    std::unique_ptr<Webview2Driver> driver(new Webview2Driver(std::move(*process)));
    driver->port_ = listening.value("port", 0);
    driver->reader_ = std::thread([raw = driver.get()] { raw->read(); });
    return driver;
}

Webview2Driver::Webview2Driver(ChildProcess process)
    : process_(std::make_unique<ChildProcess>(std::move(process))) {}

Webview2Driver::~Webview2Driver() {
    process_->close_input();
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, END_LIMIT, [this] { return ended_; })) {
        lock.unlock();
        process_->kill_group(SIGKILL);
    } else {
        lock.unlock();
    }
    reader_.join();
}

// The lines are read as they come, so that the driver never waits on a full
// pipe while a test looks elsewhere; only this thread waits for its end.
void Webview2Driver::read() {
    while (auto line = process_->read_line(24h)) {
        auto event = json::parse(*line, nullptr, false);
        if (event.is_discarded()) event = json{{"event", "output"}, {"text", *line}};
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    while (!process_->wait(1s)) {
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

std::string Webview2Driver::environment_entry() const {
    return "LARKSPUR_WEBVIEW2_DRIVER=127.0.0.1:" + std::to_string(port_);
}

std::vector<json> Webview2Driver::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::optional<json> Webview2Driver::wait_for(const std::function<bool(const json&)>& match,
                                             std::chrono::milliseconds timeout,
                                             std::size_t from) const {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    changed_.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < events_.size(); ++i) {
            if (match(events_[i])) {
                found = events_[i];
                return true;
            }
        }
        from = events_.size();
        return ended_;
    });
    return found;
}

std::optional<json> Webview2Driver::wait_for_event(std::string_view name,
                                                   std::chrono::milliseconds timeout,
                                                   std::size_t from) const {
    return wait_for([name](const json& event) { return event.value("event", "") == name; }, timeout,
                    from);
}

std::vector<json> Webview2Driver::events_named(std::string_view name) const {
    std::vector<json> named;
    for (json& event : events()) {
        if (event.value("event", "") == name) named.push_back(std::move(event));
    }
    return named;
}

void Webview2Driver::command(json command) {
    process_->write_line(command.dump());
}

std::expected<json, std::string> Webview2Driver::eval(const std::string& script,
                                                      std::chrono::milliseconds timeout) {
    int id = 0;
    {
        std::lock_guard lock(mutex_);
        id = next_eval_++;
    }
    command({{"command", "eval"}, {"id", id}, {"script", script}});
    const auto answer = wait_for(
        [id](const json& event) {
            return event.value("event", "") == "eval" && event.value("id", 0) == id;
        },
        timeout);
    if (!answer) return std::unexpected("no answer to " + script);
    if (answer->contains("error")) return std::unexpected((*answer)["error"].get<std::string>());
    return (*answer)["value"];
}

std::expected<std::unique_ptr<StandInRuntime>, std::string> StandInRuntime::install(
    const WineDesktop& desktop) {
    if (auto installed = run_setup(desktop, {"install", windows_path(LARKSPUR_WEBVIEW2_RUNTIME)});
        !installed)
        return std::unexpected(installed.error());
    return std::unique_ptr<StandInRuntime>(new StandInRuntime(desktop));
}

StandInRuntime::~StandInRuntime() {
    (void)remove(desktop_);
}

std::expected<void, std::string> StandInRuntime::remove(const WineDesktop& desktop) {
    return run_setup(desktop, {"uninstall"});
}

}  // namespace larkspur::fixtures

#pragma once

// The webview application shell: one window whose page is served from files
// built into the executable, commands the page calls by name, progress
// channels and events back to the page, state shared by commands, and
// facilities (single instance, deep links, self-update) started in the order
// they are registered. This header is the same for every backend.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "shell/assets.hpp"
#include "shell/channel.hpp"
#include "shell/single_instance.hpp"
#include "shell/window.hpp"

namespace larkspur::shell {

struct WindowConfig {
    std::string label = "main";
    std::string page = "index.html";
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 800;
    int min_height = 600;
    bool centered = true;
    bool resizable = true;
    bool decorated = true;
    bool visible = true;
    bool focused = true;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    WindowConfig window;
    std::string content_security_policy;
    const AssetBundle* assets = nullptr;
    std::vector<std::string> deep_link_schemes;
    // PNG of the window icon; empty gives a plain placeholder.
    std::span<const unsigned char> icon_png;
};

class AppHandle;

// A part of the shell that starts while the application is built.
class Facility {
public:
    virtual ~Facility() = default;
    // Called in registration order; an error fails the build.
    virtual std::expected<void, std::string> start(AppHandle& app) = 0;
    // Called on the main thread when the application is closing, before its
    // running work is cancelled and awaited: take nothing new from outside.
    // The facility itself is destroyed once that work has ended.
    virtual void stop(AppHandle&) {}
    // Called on the main thread when another process of the application
    // handed over its command line, before the application's own callback.
    virtual void on_second_instance(AppHandle&, const InstanceMessage&) {}
};

// The running application as commands, hooks and facilities see it.
class AppHandle {
public:
    virtual ~AppHandle() = default;

    const AppConfig& config() const { return config_; }
    // The command line the process was started with.
    const std::vector<std::string>& arguments() const { return arguments_; }
    // The environment the process was started with ("NAME=value"), before
    // the shell set anything for its own libraries.
    const std::vector<std::string>& environment() const { return environment_; }
    platform::Runtime& runtime() { return runtime_; }

    // The window with this label, or nothing.
    virtual std::shared_ptr<Window> window(std::string_view label) = 0;

    // Sends an event to every page and every native listener of it. Any
    // thread; never waits.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

    // Calls `listener` on the main thread with each payload of the event.
    void listen(std::string event, std::function<void(const std::string&)> listener);

    // Runs `work` on the main thread, after what was posted before it.
    virtual void post(std::function<void()> work) = 0;

    // The application's own local data folder: the user's data folder joined
    // with the identifier.
    std::expected<std::filesystem::path, std::string> local_data_folder() const;

    // State registered with the builder; the type must have been registered.
    template <typename T>
    T& state() {
        return *static_cast<T*>(states_.at(std::type_index(typeid(T))).get());
    }

    // A registered facility of this type, or nothing.
    template <typename T>
    T* facility() {
        for (const auto& candidate : facilities_) {
            if (auto* found = dynamic_cast<T*>(candidate.get())) return found;
        }
        return nullptr;
    }

    // Ends the event loop; the process then exits with `code`.
    virtual void exit(int code) = 0;

    // Lets every facility look at a command line handed over by another
    // process of the application, in registration order. Main thread.
    void notify_second_instance(const InstanceMessage& message);

protected:
    AppHandle(AppConfig config, std::vector<std::string> arguments,
              std::vector<std::string> environment = platform::current_environment())
        : config_(std::move(config)),
          arguments_(std::move(arguments)),
          environment_(std::move(environment)) {}

    // Native listeners of an event, for the backend's emit.
    void notify_listeners(std::string_view event, const std::string& payload_json);

    // The application's end, in this order: the facilities stop taking work
    // from outside; the running commands are cancelled and their tasks
    // awaited; then the shared states and the facilities are released, the
    // last registered first, so that the single-instance lock goes last. A
    // backend calls it when its event loop has ended and again, first thing,
    // in its destructor (nothing happens the second time).
    void shut_down();

    AppConfig config_;
    std::vector<std::string> arguments_;
    std::vector<std::string> environment_;
    platform::Runtime runtime_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
    std::vector<std::unique_ptr<Facility>> facilities_;
    std::multimap<std::string, std::function<void(const std::string&)>, std::less<>> listeners_;
    bool shut_down_ = false;
};

// How the page's promise for one call is settled; implemented by a backend.
class Responder {
public:
    virtual ~Responder() = default;
    // `json` is the answer's JSON text. Any thread; the first settlement wins.
    virtual void resolve(std::string json) = 0;
    // `json` is the JSON text of the value the promise rejects with.
    virtual void reject(std::string json) = 0;
    // A channel argument made by the page, by its id.
    virtual std::shared_ptr<Channel> channel(std::uint64_t id) = 0;
};

// One command call as the page made it. Cheap to copy into a task.
class Invocation {
public:
    Invocation(std::string command, nlohmann::json arguments, std::shared_ptr<Window> window,
               AppHandle& app, std::shared_ptr<Responder> responder);

    const std::string& command() const { return command_; }
    const nlohmann::json& arguments() const { return *arguments_; }
    const std::shared_ptr<Window>& window() const { return window_; }
    AppHandle& app() const { return *app_; }

    // Argument decoding. The error is the shell's own rejection text.
    std::expected<bool, std::string> boolean(std::string_view name) const;
    std::expected<std::shared_ptr<Channel>, std::string> channel(std::string_view name) const;

    void resolve(std::string json) const { responder_->resolve(std::move(json)); }
    void reject(std::string json) const { responder_->reject(std::move(json)); }
    // Rejects with a plain string, the shell's form for its own refusals.
    void reject_text(std::string_view text) const;

private:
    std::string command_;
    std::shared_ptr<const nlohmann::json> arguments_;
    std::shared_ptr<Window> window_;
    AppHandle* app_;
    std::shared_ptr<Responder> responder_;
};

using CommandHandler = std::function<void(Invocation)>;
using CommandTable = std::map<std::string, CommandHandler, std::less<>>;

// The shell's rejection of a call with a name that is not in the table.
std::string unknown_command_text(std::string_view command);

class App;

class Builder {
public:
    // Notes the process's environment as it is now, before the shell sets
    // anything: make the builder first.
    explicit Builder(std::vector<std::string> arguments);

    Builder& facility(std::unique_ptr<Facility> facility);
    template <typename T>
    Builder& manage(std::shared_ptr<T> state) {
        states_[std::type_index(typeid(T))] = std::move(state);
        return *this;
    }
    // Runs once on the main thread when the event loop has started and the
    // window exists; an error ends the process.
    Builder& setup(std::function<std::expected<void, std::string>(AppHandle&)> hook);
    Builder& commands(CommandTable table);

    // Prepares the backend and starts the facilities in registration order.
    std::expected<std::unique_ptr<App>, std::string> build(AppConfig config);

private:
    std::vector<std::string> arguments_;
    std::vector<std::string> environment_;
    std::vector<std::unique_ptr<Facility>> facilities_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
    std::function<std::expected<void, std::string>(AppHandle&)> setup_;
    CommandTable commands_;
};

// A built application.
class App {
public:
    virtual ~App() = default;
    virtual AppHandle& handle() = 0;
    // Runs the event loop on the calling (main) thread: creates the window,
    // runs the setup hook, loads the page; when the last window is closed or
    // `exit` is called, shuts the application down (see AppHandle) and
    // returns the exit status.
    virtual int run() = 0;
};

}  // namespace larkspur::shell

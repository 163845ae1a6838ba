#pragma once

// The Win32 backend of the shell: one top-level window whose page a PageHost
// draws, the thread's message loop, and work posted to it from any thread.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <windows.h>

#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/page_bridge.hpp"
#include "shell/win32/page_host.hpp"

namespace larkspur::shell::win32 {

// The application's own origin under which the page files are served.
inline constexpr std::string_view PAGE_ORIGIN = "https://larkspur.localhost";

// Makes the engine for a window, given what its page needs; a failure names
// what is missing.
using PageHostFactory =
    std::function<std::expected<std::unique_ptr<PageHost>, std::string>(PageSettings)>;

// Builds the application with `make_host` instead of the WebView2 engine
// (tests use a host without an engine).
std::expected<std::unique_ptr<App>, std::string> build_app(AppParts parts,
                                                           PageHostFactory make_host);

// Shows the player why the launcher cannot start, in a message box of its own.
void show_start_failure(const std::string& title, const std::string& reason);
// Shows the player why the page, once shown, has stopped.
void show_page_failure(const std::string& title, const std::string& reason);

// The launcher window as commands see it. Operations are posted to the main
// thread and dropped once the window is gone.
class PageWindow final : public Window {
public:
    using Post = std::function<void(std::function<void()>)>;

    // `focus_page` gives the page inside the window the keyboard.
    PageWindow(HWND window, Post post, std::function<void()> focus_page)
        : window_(window), post_(std::move(post)), focus_page_(std::move(focus_page)) {}

    void unminimize() override;
    void hide() override;
    void show() override;
    void set_focus() override;

    // The window is destroyed: nothing more is done to it. Main thread.
    void destroyed() { destroyed_ = true; }

private:
    void on_main(std::function<void(HWND)> operation);

    HWND window_;
    Post post_;
    std::function<void()> focus_page_;
    std::atomic<bool> destroyed_{false};
};

class Win32App final : public AppHandle, public App, private PageHostEvents {
public:
    static std::expected<std::unique_ptr<Win32App>, std::string> create(AppParts parts,
                                                                        PageHostFactory make_host);
    ~Win32App() override;

    AppHandle& handle() override { return *this; }
    int run() override;

    std::shared_ptr<Window> window(std::string_view label) override;
    void emit(std::string_view event, std::string payload_json) override;
    void post(std::function<void()> work) override;
    void exit(int code) override;

private:
    explicit Win32App(AppParts& parts);

    std::expected<void, std::string> prepare(PageHostFactory& make_host);
    std::expected<void, std::string> create_main_window();
    enum class Failure { start, page_stopped };
    // Ends the process's work after a failure the player must hear of.
    void fail(const std::string& reason, Failure failure = Failure::start);
    void run_posted();

    static LRESULT CALLBACK message_window_procedure(HWND, UINT, WPARAM, LPARAM);
    static LRESULT CALLBACK main_window_procedure(HWND, UINT, WPARAM, LPARAM);
    LRESULT on_main_window_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    void page_host_ready(std::expected<void, std::string> result) override;
    void page_host_failed(std::string reason) override;
    void page_message(std::string text) override;
    void page_started() override;

    std::function<std::expected<void, std::string>(AppHandle&)> setup_;
    CommandTable commands_;
    std::unique_ptr<PageHost> host_;
    HWND message_window_ = nullptr;
    HWND main_window_ = nullptr;
    std::shared_ptr<PageWindow> page_window_;
    std::shared_ptr<MessageBridge> bridge_;
    std::mutex posted_mutex_;
    std::deque<std::function<void()>> posted_;
    std::atomic<int> exit_code_{0};
};

}  // namespace larkspur::shell::win32

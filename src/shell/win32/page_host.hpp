#pragma once

// What the Win32 window asks of the engine that draws its page. The window
// owns one host; everything here runs on the window's (main) thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <windows.h>

namespace larkspur::shell::win32 {

// One answer to a request for a page file.
struct PageResponse {
    int status = 200;
    std::string reason = "OK";
    std::string content_type;
    std::string body;
};

// What the window hears from its host. Called on the main thread.
class PageHostEvents {
public:
    virtual ~PageHostEvents() = default;
    // The start page has loaded in the window, or the engine could not show
    // it (the text says why).
    virtual void page_host_ready(std::expected<void, std::string> result) = 0;
    // After a successful start: the engine stopped for good (the text says
    // why), and the window shows nothing any more.
    virtual void page_host_failed(std::string reason) = 0;
    // A text the page posted to the application.
    virtual void page_message(std::string text) = 0;
    // A new document began to load; what was meant for the old one is dropped.
    virtual void page_started() = 0;
};

struct PageSettings {
    // The application's own origin, "https://<host>" with no slash at the end;
    // the page never leaves it.
    std::string origin;
    // The page the window starts with, below the origin ("index.html").
    std::string start_page;
    // Run in every document before its own scripts.
    std::string document_start_script;
    // Sent with every page file as its Content-Security-Policy header.
    std::string content_security_policy;
    // Where the engine keeps its profile.
    std::filesystem::path user_data_folder;
    // The engine's developer tools and its context menu (off in release builds).
    bool developer_tools = false;
    // Answers a request for the origin's path (no leading slash, no query).
    std::function<PageResponse(std::string_view path)> serve;
};

class PageHost {
public:
    virtual ~PageHost() = default;
    // Starts the engine inside `window`; the outcome comes through
    // `events.page_host_ready`, after which messages flow both ways. `events`
    // outlives the host.
    virtual void attach(HWND window, PageHostEvents& events) = 0;
    // The window's client area changed.
    virtual void resize(RECT bounds) = 0;
    // Hands a JSON text to the page (dropped while the engine is not ready).
    virtual void post_json(const std::string& json) = 0;
    // The window was hidden or minimized (false), or shown again (true).
    virtual void set_visible(bool visible) = 0;
    // Gives the page the keyboard: the window was activated or focused.
    virtual void focus() = 0;
    // The window moved on the screen.
    virtual void moved() = 0;
};

// The engine of the installed WebView2 runtime. Fails, with a text naming
// what is missing, when no usable runtime is installed.
std::expected<std::unique_ptr<PageHost>, std::string> make_webview2_host(PageSettings settings);

// The engine the executable was linked with: the launcher links WebView2's
// (larkspur_shell_webview2); a test build may link one without an engine.
std::expected<std::unique_ptr<PageHost>, std::string> make_page_host(PageSettings settings);

}  // namespace larkspur::shell::win32

#pragma once

// The GTK 3 + WebKitGTK 4.1 backend of the shell.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app.hpp"
#include "shell/backend.hpp"

namespace larkspur::shell::gtk {

// The scheme under which the built-in page files are served.
inline constexpr std::string_view PAGE_SCHEME = "larkspur";

// Runs `work` on the main thread, after everything posted before it. Every
// hand-over to the main thread goes through here so that order holds.
void post_to_main(std::function<void()> work);

struct GObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

// The launcher window and its webview. Operations may be asked for from any
// thread; they run on the main thread and are dropped once the window is gone.
class WebviewWindow : public Window, public std::enable_shared_from_this<WebviewWindow> {
public:
    WebviewWindow(GtkWindow* window, WebKitWebView* view) : window_(window), view_(view) {}

    void unminimize() override;
    void hide() override;
    void show() override;
    void set_focus() override;

    // Runs a script in the page, fire and forget.
    void evaluate(std::string script);

    GtkWindow* gtk_window() const { return window_; }
    WebKitWebView* view() const { return view_; }

    // Counts page loads, so that messages for a page that is gone are dropped.
    std::uint64_t page_generation() const { return generation_.load(); }
    void page_started() { ++generation_; }
    void destroyed() { destroyed_ = true; }

private:
    void on_main(std::function<void(WebviewWindow&)> operation);

    GtkWindow* window_;
    WebKitWebView* view_;
    std::atomic<bool> destroyed_{false};
    std::atomic<std::uint64_t> generation_{0};
};

class GtkApp final : public AppHandle, public App {
public:
    static std::expected<std::unique_ptr<GtkApp>, std::string> create(AppParts parts);
    ~GtkApp() override;

    AppHandle& handle() override { return *this; }
    int run() override;

    std::shared_ptr<Window> window(std::string_view label) override;
    void emit(std::string_view event, std::string payload_json) override;
    void post(std::function<void()> work) override { post_to_main(std::move(work)); }
    void exit(int code) override;

private:
    explicit GtkApp(AppParts& parts);

    std::expected<void, std::string> prepare_webview();
    void create_main_window();
    void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void serve(WebKitURISchemeRequest* request);

    std::function<std::expected<void, std::string>(AppHandle&)> setup_;
    CommandTable commands_;
    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitUserContentManager> content_;
    std::shared_ptr<WebviewWindow> main_window_;
    GMainLoop* loop_ = nullptr;
    int exit_code_ = 0;
};

}  // namespace larkspur::shell::gtk

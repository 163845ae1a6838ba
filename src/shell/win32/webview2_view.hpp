#pragma once

// The WebView2 view behind the page host (webview2_host.cpp): the engine's
// environment, controller and page, made one completion after the other, and
// the page's events. Used by the host only.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shell/win32/page_host.hpp"
#include "shell/win32/webview2_com.hpp"
#include "shell/win32/webview2_runtime.hpp"

namespace larkspur::shell::win32::webview2 {

// What the host does; shared with the handlers it gives the engine, which
// hold it weakly: a callback that comes after the host is gone does nothing.
// Nothing here is torn down from inside a callback of the engine: a failure
// is reported and the window ends the host from its own message loop.
class View : public std::enable_shared_from_this<View> {
public:
    View(PageSettings settings, CreateEnvironmentEntry create_environment)
        : settings_(std::move(settings)),
          create_environment_(create_environment),
          start_uri_(settings_.origin + "/" + settings_.start_page) {}

    void attach(HWND window, PageHostEvents& events);

    void resize(RECT bounds) {
        if (controller_) controller_->put_Bounds(bounds);
    }

    // A hidden view costs no drawing: the runtime lowers its work and memory.
    void set_visible(bool visible) {
        if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
    }

    void focus() {
        if (controller_) controller_->MoveFocus(MOVE_FOCUS_REASON_PROGRAMMATIC);
    }

    void moved() {
        if (controller_) controller_->NotifyParentWindowPositionChanged();
    }

    void post_json(const std::string& json);

    // Closes the engine's view and lets go of everything; once is enough.
    void close();

private:
    enum class Stage {
        // Environment, view and script are being made.
        starting,
        // The start page is loading; the page may already talk.
        loading,
        // The start page has loaded.
        ready,
        failed,
        closed,
    };

    // A handler of `Interface` that calls `method` while the engine lives.
    template <class Interface, class... Args>
    ComPtr<Interface> bind(HRESULT (View::*method)(Args...)) {
        return make_handler<Interface>([weak = weak_from_this(), method](Args... args) -> HRESULT {
            const std::shared_ptr<View> self = weak.lock();
            if (!self) return S_OK;
            return ((*self).*method)(args...);
        });
    }

    // Ends the engine's work with `outcome` when it is a failure: before the
    // start page has loaded the start fails, afterwards the page is gone.
    void fail(std::expected<void, std::string> outcome);

    bool running() const { return stage_ != Stage::failed && stage_ != Stage::closed; }

    // The start, one step a completion (webview2_host.cpp): the environment,
    // then the view with its settings, events and script, then the start page.
    HRESULT environment_created(HRESULT result, ICoreWebView2Environment* environment);
    HRESULT controller_created(HRESULT result, ICoreWebView2Controller* controller);
    std::expected<void, std::string> apply_settings();
    std::expected<void, std::string> listen();
    HRESULT script_added(HRESULT result, LPCWSTR);

    // What the page does (webview2_view_events.cpp): its requests,
    // navigations, windows, loads, messages and processes.
    HRESULT resource_requested(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args);
    PageResponse answer(ICoreWebView2WebResourceRequestedEventArgs* args) const;

    // The engine's form of `page`; none when it cannot be made.
    ComPtr<ICoreWebView2WebResourceResponse> make_response(const PageResponse& page) const;
    HRESULT navigation_starting(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args);
    HRESULT navigation_completed(ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args);
    HRESULT process_failed(ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args);
    HRESULT new_window_requested(ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args);
    HRESULT content_loading(ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*);
    HRESULT message_received(ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args);

    PageSettings settings_;
    CreateEnvironmentEntry create_environment_;
    std::string start_uri_;
    HWND window_ = nullptr;
    PageHostEvents* events_ = nullptr;
    bool com_joined_ = false;
    Stage stage_ = Stage::starting;
    std::optional<UINT64> start_navigation_;
    bool reloaded_ = false;
    ComPtr<ICoreWebView2Environment> environment_;
    ComPtr<ICoreWebView2Controller> controller_;
    ComPtr<ICoreWebView2> webview_;
};

}  // namespace larkspur::shell::win32::webview2

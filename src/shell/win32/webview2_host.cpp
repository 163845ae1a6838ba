// The page host on the WebView2 runtime: an environment with the launcher's
// profile folder, a controller in the window, page files answered from
// `PageSettings::serve` under the application's origin, and texts both ways
// through the engine's web messages.

#include "shell/win32/webview2_host.hpp"

#include <iterator>
#include <optional>
#include <system_error>

#include <shlwapi.h>

#include "platform/win32/wide.hpp"
#include "shell/win32/webview2_com.hpp"
#include "shell/win32/webview2_page_rules.hpp"
#include "shell/win32/webview2_runtime.hpp"

namespace larkspur::shell::win32 {
namespace {

using namespace webview2;
using platform::win32::narrow;
using platform::win32::widen;

// A text the engine allocated for us; it is ours to free. The getter runs
// first and its result comes in whole: `raw` is only read once it is set.
template <class Getter>
std::optional<std::string> take_text(Getter get) {
    LPWSTR raw = nullptr;
    const HRESULT result = get(&raw);
    std::optional<std::string> text;
    if (SUCCEEDED(result) && raw != nullptr) text = narrow(raw);
    ::CoTaskMemFree(raw);
    return text;
}

std::expected<void, std::string> check(HRESULT result, std::string_view what) {
    if (SUCCEEDED(result)) return {};
    return std::unexpected(std::string(what) + ": " + hresult_text(result));
}

// COREWEBVIEW2_WEB_ERROR_STATUS, in its order.
constexpr std::string_view WEB_ERROR_STATUS[] = {
    "unknown error",
    "the certificate's common name is incorrect",
    "the certificate has expired",
    "the client certificate contains errors",
    "the certificate has been revoked",
    "the certificate is invalid",
    "the server is unreachable",
    "the connection timed out",
    "the server's answer is invalid",
    "the connection was aborted",
    "the connection was reset",
    "the network is disconnected",
    "no connection could be made",
    "the host name could not be resolved",
    "the operation was cancelled",
    "a redirect failed",
    "an unexpected error occurred",
    "credentials are required",
    "proxy credentials are required",
};

std::string web_error_text(int status) {
    std::string text = status >= 0 && static_cast<std::size_t>(status) < std::size(WEB_ERROR_STATUS)
                           ? std::string(WEB_ERROR_STATUS[status])
                           : std::string("unknown error");
    return text + " (web error status " + std::to_string(status) + ")";
}

const PageResponse SERVER_ERROR{500, "Internal Server Error", "text/plain; charset=utf-8",
                                "the page file could not be answered"};
const PageResponse NOT_FOUND{404, "Not Found", "text/plain; charset=utf-8", "not found"};

// What the host does; shared with the handlers it gives the engine, which
// hold it weakly: a callback that comes after the host is gone does nothing.
// Nothing here is torn down from inside a callback of the engine: a failure
// is reported and the window ends the host from its own message loop.
class Engine : public std::enable_shared_from_this<Engine> {
public:
    Engine(PageSettings settings, CreateEnvironmentEntry create_environment)
        : settings_(std::move(settings)),
          create_environment_(create_environment),
          start_uri_(settings_.origin + "/" + settings_.start_page) {}

    void attach(HWND window, PageHostEvents& events) {
        if (events_ != nullptr) return;
        window_ = window;
        events_ = &events;
        // The engine's objects belong to a single-threaded apartment.
        const HRESULT joined = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (FAILED(joined)) return fail(check(joined, "COM is not available on this thread"));
        com_joined_ = true;
        std::error_code error;
        std::filesystem::create_directories(settings_.user_data_folder, error);
        if (error) {
            return fail(std::unexpected("cannot create the WebView2 profile folder " +
                                        narrow(settings_.user_data_folder.wstring()) + ": " +
                                        error.message()));
        }
        const auto created = bind<EnvironmentCompletedHandler>(&Engine::environment_created);
        fail(check(create_environment_(TRUE, INSTALLED_RUNTIME_KIND,
                                       settings_.user_data_folder.wstring().c_str(), nullptr,
                                       created.get()),
                   "the WebView2 environment could not be created"));
    }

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

    void post_json(const std::string& json) {
        if (stage_ == Stage::loading || stage_ == Stage::ready)
            webview_->PostWebMessageAsJson(widen(json).c_str());
    }

    // Closes the engine's view and lets go of everything; once is enough.
    void close() {
        stage_ = Stage::closed;
        if (controller_) controller_->Close();
        webview_.reset();
        controller_.reset();
        environment_.reset();
        if (std::exchange(com_joined_, false)) ::CoUninitialize();
    }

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
    ComPtr<Interface> bind(HRESULT (Engine::*method)(Args...)) {
        return make_handler<Interface>([weak = weak_from_this(), method](Args... args) -> HRESULT {
            const std::shared_ptr<Engine> self = weak.lock();
            if (!self) return S_OK;
            return ((*self).*method)(args...);
        });
    }

    // Ends the engine's work with `outcome` when it is a failure: before the
    // start page has loaded the start fails, afterwards the page is gone.
    void fail(std::expected<void, std::string> outcome) {
        if (outcome || stage_ == Stage::failed || stage_ == Stage::closed) return;
        const bool started = stage_ == Stage::ready;
        stage_ = Stage::failed;
        if (started) {
            events_->page_host_failed(std::move(outcome.error()));
        } else {
            events_->page_host_ready(std::move(outcome));
        }
    }

    bool running() const { return stage_ != Stage::failed && stage_ != Stage::closed; }

    HRESULT environment_created(HRESULT result, ICoreWebView2Environment* environment) {
        if (!running()) return S_OK;
        auto started = [&]() -> std::expected<void, std::string> {
            if (auto created = check(result, "the WebView2 environment could not be created");
                !created)
                return created;
            if (environment == nullptr)
                return check(E_POINTER, "the WebView2 runtime gave no environment");
            // The runtime must speak the interface we were built for.
            if (auto spoken =
                    check(environment->QueryInterface(IID_Environment,
                                                      reinterpret_cast<void**>(environment_.put())),
                          "the WebView2 runtime does not offer its environment");
                !spoken)
                return spoken;
            const auto created = bind<ControllerCompletedHandler>(&Engine::controller_created);
            return check(environment_->CreateCoreWebView2Controller(window_, created.get()),
                         "the WebView2 view could not be created");
        };
        fail(started());
        return S_OK;
    }

    HRESULT controller_created(HRESULT result, ICoreWebView2Controller* controller) {
        if (!running()) return S_OK;
        auto configured = [&]() -> std::expected<void, std::string> {
            if (auto created = check(result, "the WebView2 view could not be created"); !created)
                return created;
            if (controller == nullptr) return check(E_POINTER, "the WebView2 runtime gave no view");
            if (auto spoken =
                    check(controller->QueryInterface(IID_Controller,
                                                     reinterpret_cast<void**>(controller_.put())),
                          "the WebView2 runtime does not offer its view");
                !spoken)
                return spoken;
            if (auto view = check(controller_->get_CoreWebView2(webview_.put()),
                                  "the WebView2 view has no page");
                !view)
                return view;
            RECT client{};
            ::GetClientRect(window_, &client);
            if (auto sized =
                    check(controller_->put_Bounds(client), "the WebView2 view cannot be sized");
                !sized)
                return sized;
            if (auto set = apply_settings(); !set) return set;
            if (auto listening = listen(); !listening) return listening;
            const auto added = bind<AddScriptCompletedHandler>(&Engine::script_added);
            return check(webview_->AddScriptToExecuteOnDocumentCreated(
                             widen(settings_.document_start_script).c_str(), added.get()),
                         "the page's script could not be added");
        };
        fail(configured());
        return S_OK;
    }

    std::expected<void, std::string> apply_settings() {
        ComPtr<ICoreWebView2Settings> settings;
        if (auto got = check(webview_->get_Settings(settings.put()),
                             "the WebView2 settings are not available");
            !got)
            return got;
        const BOOL tools = settings_.developer_tools ? TRUE : FALSE;
        // The page is the application's own: no browser menu, developer tools
        // only when asked for, no status bar with link targets, no zoom by
        // Ctrl and the wheel (the layout is made for its window), texts as
        // the only way between page and application.
        for (const HRESULT result :
             {settings->put_IsWebMessageEnabled(TRUE),
              settings->put_AreDefaultContextMenusEnabled(tools),
              settings->put_AreDevToolsEnabled(tools), settings->put_IsStatusBarEnabled(FALSE),
              settings->put_IsZoomControlEnabled(FALSE),
              settings->put_AreHostObjectsAllowed(FALSE)}) {
            if (auto set = check(result, "a WebView2 setting was refused"); !set) return set;
        }
        return {};
    }

    std::expected<void, std::string> listen() {
        EventToken token{};
        const std::wstring filter = widen(settings_.origin + "/*");
        for (const HRESULT result : {
                 webview_->AddWebResourceRequestedFilter(filter.c_str(), RESOURCE_CONTEXT_ALL),
                 webview_->add_WebResourceRequested(
                     bind<WebResourceRequestedEventHandler>(&Engine::resource_requested).get(),
                     &token),
                 webview_->add_NavigationStarting(
                     bind<NavigationStartingEventHandler>(&Engine::navigation_starting).get(),
                     &token),
                 webview_->add_NavigationCompleted(
                     bind<NavigationCompletedEventHandler>(&Engine::navigation_completed).get(),
                     &token),
                 webview_->add_NewWindowRequested(
                     bind<NewWindowRequestedEventHandler>(&Engine::new_window_requested).get(),
                     &token),
                 webview_->add_ContentLoading(
                     bind<ContentLoadingEventHandler>(&Engine::content_loading).get(), &token),
                 webview_->add_WebMessageReceived(
                     bind<WebMessageReceivedEventHandler>(&Engine::message_received).get(), &token),
                 webview_->add_ProcessFailed(
                     bind<ProcessFailedEventHandler>(&Engine::process_failed).get(), &token),
             }) {
            if (auto added = check(result, "the WebView2 events cannot be followed"); !added)
                return added;
        }
        return {};
    }

    HRESULT script_added(HRESULT result, LPCWSTR) {
        if (!running()) return S_OK;
        // The script is in every document from now on; only then the first one loads.
        auto opened = check(result, "the page's script could not be added");
        if (opened) stage_ = Stage::loading;
        if (opened) {
            opened = check(webview_->Navigate(widen(start_uri_).c_str()),
                           "the page " + start_uri_ + " could not be opened");
        }
        fail(std::move(opened));
        return S_OK;
    }

    HRESULT resource_requested(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        // Every request is answered here: one left unanswered would go to the
        // network, where *.localhost is this machine.
        if (auto response = make_response(answer(args))) return args->put_Response(response.get());
        if (auto response = make_response(SERVER_ERROR)) return args->put_Response(response.get());
        return E_OUTOFMEMORY;
    }

    PageResponse answer(ICoreWebView2WebResourceRequestedEventArgs* args) const {
        ComPtr<ICoreWebView2WebResourceRequest> request;
        if (FAILED(args->get_Request(request.put())) || !request) return SERVER_ERROR;
        const auto uri = take_text([&](LPWSTR* raw) { return request->get_Uri(raw); });
        if (!uri) return SERVER_ERROR;
        const auto path = page_file_path(settings_.origin, *uri);
        if (!path) return NOT_FOUND;
        return settings_.serve(*path);
    }

    // The engine's form of `page`; none when it cannot be made.
    ComPtr<ICoreWebView2WebResourceResponse> make_response(const PageResponse& page) const {
        ComPtr<ICoreWebView2WebResourceResponse> response;
        if (!environment_) return response;
        // The stream holds its own copy of the body.
        const ComPtr<IStream> body = ComPtr<IStream>::adopt(::SHCreateMemStream(
            reinterpret_cast<const BYTE*>(page.body.data()), static_cast<UINT>(page.body.size())));
        if (!body) return response;
        const std::wstring headers =
            widen(response_headers(page.content_type, settings_.content_security_policy));
        if (FAILED(environment_->CreateWebResourceResponse(body.get(), page.status,
                                                           widen(page.reason).c_str(),
                                                           headers.c_str(), response.put())))
            response.reset();
        return response;
    }

    HRESULT navigation_starting(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        const auto uri = take_text([&](LPWSTR* raw) { return args->get_Uri(raw); });
        if (!uri || !navigation_allowed(settings_.origin, *uri)) return args->put_Cancel(TRUE);
        // The first navigation after the host's own is the start page's.
        UINT64 id = 0;
        if (stage_ == Stage::loading && !start_navigation_ &&
            SUCCEEDED(args->get_NavigationId(&id)))
            start_navigation_ = id;
        return S_OK;
    }

    HRESULT navigation_completed(ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
        UINT64 id = 0;
        BOOL success = FALSE;
        if (FAILED(args->get_NavigationId(&id)) || FAILED(args->get_IsSuccess(&success)))
            return S_OK;
        if (stage_ == Stage::loading && start_navigation_ == id) {
            if (!success) {
                int status = 0;
                args->get_WebErrorStatus(&status);
                fail(std::unexpected("the page " + start_uri_ +
                                     " could not be loaded: " + web_error_text(status)));
                return S_OK;
            }
            stage_ = Stage::ready;
            events_->page_host_ready({});
            focus();
        } else if (stage_ == Stage::ready && success) {
            // A page that has loaded again may be reloaded after its next crash.
            reloaded_ = false;
        }
        return S_OK;
    }

    HRESULT process_failed(ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        int kind = -1;
        if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
        if (kind == PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
            fail(std::unexpected(std::string("the WebView2 browser process ended")));
        } else if (kind == PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
            // Once the page has been shown, its render process is started
            // again by a reload; a page that dies before it loads is not.
            if (stage_ == Stage::ready && !std::exchange(reloaded_, true)) {
                fail(check(webview_->Reload(), "the page could not be reloaded"));
            } else {
                fail(std::unexpected(std::string("the page's render process ended")));
            }
        }
        return S_OK;
    }

    HRESULT new_window_requested(ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        // Handled without a new view: nothing opens.
        return args->put_Handled(TRUE);
    }

    HRESULT content_loading(ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
        if (stage_ == Stage::loading || stage_ == Stage::ready) events_->page_started();
        return S_OK;
    }

    HRESULT message_received(ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        if (stage_ != Stage::loading && stage_ != Stage::ready) return S_OK;
        const auto source = take_text([&](LPWSTR* raw) { return args->get_Source(raw); });
        if (!source || !same_origin(settings_.origin, *source)) return S_OK;
        // Anything but a string fails here and is not for us.
        if (auto text = take_text([&](LPWSTR* raw) { return args->TryGetWebMessageAsString(raw); }))
            events_->page_message(std::move(*text));
        return S_OK;
    }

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

class Webview2Host final : public PageHost {
public:
    explicit Webview2Host(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
    ~Webview2Host() override { engine_->close(); }

    void attach(HWND window, PageHostEvents& events) override { engine_->attach(window, events); }
    void resize(RECT bounds) override { engine_->resize(bounds); }
    void post_json(const std::string& json) override { engine_->post_json(json); }
    void set_visible(bool visible) override { engine_->set_visible(visible); }
    void focus() override { engine_->focus(); }
    void moved() override { engine_->moved(); }

private:
    std::shared_ptr<Engine> engine_;
};

}  // namespace

std::expected<std::unique_ptr<PageHost>, std::string> make_webview2_host(
    PageSettings settings, std::span<const RuntimeKey> keys) {
    auto runtime = find_runtime(keys);
    if (!runtime) return std::unexpected(std::move(runtime.error()));
    auto create_environment = load_runtime(runtime->client_library);
    if (!create_environment) return std::unexpected(std::move(create_environment.error()));
    return std::make_unique<Webview2Host>(
        std::make_shared<Engine>(std::move(settings), *create_environment));
}

std::expected<std::unique_ptr<PageHost>, std::string> make_webview2_host(PageSettings settings) {
    const std::vector<RuntimeKey> keys = installed_runtime_keys();
    return make_webview2_host(std::move(settings), keys);
}

}  // namespace larkspur::shell::win32

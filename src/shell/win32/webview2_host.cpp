// The page host on the WebView2 runtime: an environment with the launcher's
// profile folder, a controller in the window, page files answered from
// `PageSettings::serve` under the application's origin, and texts both ways
// through the engine's web messages.

#include "shell/win32/webview2_host.hpp"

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

// A text the engine allocated for us; it is ours to free.
std::optional<std::string> take_text(HRESULT result, LPWSTR text) {
    if (FAILED(result) || text == nullptr) return std::nullopt;
    std::string utf8 = narrow(text);
    ::CoTaskMemFree(text);
    return utf8;
}

std::expected<void, std::string> check(HRESULT result, std::string_view what) {
    if (SUCCEEDED(result)) return {};
    return std::unexpected(std::string(what) + ": " + hresult_text(result));
}

// What the host does; shared with the handlers it gives the engine, which
// hold it weakly: a callback that comes after the host is gone does nothing.
class Engine : public std::enable_shared_from_this<Engine> {
public:
    Engine(PageSettings settings, CreateEnvironmentEntry create_environment)
        : settings_(std::move(settings)), create_environment_(create_environment) {}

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

    void post_json(const std::string& json) {
        if (ready_) webview_->PostWebMessageAsJson(widen(json).c_str());
    }

    // Closes the engine's view and lets go of everything; once is enough.
    void close() {
        ready_ = false;
        if (controller_) controller_->Close();
        webview_.reset();
        controller_.reset();
        environment_.reset();
        if (std::exchange(com_joined_, false)) ::CoUninitialize();
    }

private:
    // A handler of `Interface` that calls `method` while the engine lives.
    template <class Interface, class... Args>
    ComPtr<Interface> bind(HRESULT (Engine::*method)(Args...)) {
        return make_handler<Interface>([weak = weak_from_this(), method](Args... args) -> HRESULT {
            const std::shared_ptr<Engine> self = weak.lock();
            if (!self) return S_OK;
            return ((*self).*method)(args...);
        });
    }

    // Ends the start with `outcome` when it is a failure.
    void fail(std::expected<void, std::string> outcome) {
        if (outcome || failed_) return;
        failed_ = true;
        close();
        events_->page_host_ready(std::move(outcome));
    }

    HRESULT environment_created(HRESULT result, ICoreWebView2Environment* environment) {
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
                 webview_->add_NewWindowRequested(
                     bind<NewWindowRequestedEventHandler>(&Engine::new_window_requested).get(),
                     &token),
                 webview_->add_ContentLoading(
                     bind<ContentLoadingEventHandler>(&Engine::content_loading).get(), &token),
                 webview_->add_WebMessageReceived(
                     bind<WebMessageReceivedEventHandler>(&Engine::message_received).get(), &token),
             }) {
            if (auto added = check(result, "the WebView2 events cannot be followed"); !added)
                return added;
        }
        return {};
    }

    HRESULT script_added(HRESULT result, LPCWSTR) {
        // The script is in every document from now on; only then the first one loads.
        const std::string start = settings_.origin + "/" + settings_.start_page;
        auto opened = check(result, "the page's script could not be added");
        if (opened) {
            opened = check(webview_->Navigate(widen(start).c_str()),
                           "the page " + start + " could not be opened");
        }
        if (!opened) {
            fail(std::move(opened));
            return S_OK;
        }
        ready_ = true;
        events_->page_host_ready({});
        return S_OK;
    }

    HRESULT resource_requested(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        ComPtr<ICoreWebView2WebResourceRequest> request;
        if (FAILED(args->get_Request(request.put()))) return S_OK;
        LPWSTR raw_uri = nullptr;
        const auto uri = take_text(request->get_Uri(&raw_uri), raw_uri);
        const auto path = uri ? page_file_path(settings_.origin, *uri) : std::nullopt;
        const PageResponse page =
            path ? settings_.serve(*path)
                 : PageResponse{404, "Not Found", "text/plain; charset=utf-8", "not found"};

        // The stream holds its own copy of the body.
        ComPtr<IStream> body = ComPtr<IStream>::adopt(::SHCreateMemStream(
            reinterpret_cast<const BYTE*>(page.body.data()), static_cast<UINT>(page.body.size())));
        if (!body) return E_OUTOFMEMORY;
        ComPtr<ICoreWebView2WebResourceResponse> response;
        const std::wstring headers =
            widen(response_headers(page.content_type, settings_.content_security_policy));
        if (const HRESULT made = environment_->CreateWebResourceResponse(
                body.get(), page.status, widen(page.reason).c_str(), headers.c_str(),
                response.put());
            FAILED(made))
            return made;
        return args->put_Response(response.get());
    }

    HRESULT navigation_starting(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR raw_uri = nullptr;
        const auto uri = take_text(args->get_Uri(&raw_uri), raw_uri);
        if (!uri || !navigation_allowed(settings_.origin, *uri)) args->put_Cancel(TRUE);
        return S_OK;
    }

    HRESULT new_window_requested(ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        // Handled without a new view: nothing opens.
        return args->put_Handled(TRUE);
    }

    HRESULT content_loading(ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
        if (ready_) events_->page_started();
        return S_OK;
    }

    HRESULT message_received(ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        if (!ready_) return S_OK;
        LPWSTR raw_source = nullptr;
        const auto source = take_text(args->get_Source(&raw_source), raw_source);
        if (!source || !navigation_allowed(settings_.origin, *source)) return S_OK;
        LPWSTR raw_text = nullptr;
        // Anything but a string fails here and is not for us.
        if (auto text = take_text(args->TryGetWebMessageAsString(&raw_text), raw_text))
            events_->page_message(std::move(*text));
        return S_OK;
    }

    PageSettings settings_;
    CreateEnvironmentEntry create_environment_;
    HWND window_ = nullptr;
    PageHostEvents* events_ = nullptr;
    bool com_joined_ = false;
    bool failed_ = false;
    bool ready_ = false;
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

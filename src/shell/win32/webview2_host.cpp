// The page host on the WebView2 runtime: an environment with the launcher's
// profile folder, a controller in the window, page files answered from
// `PageSettings::serve` under the application's origin, and texts both ways
// through the engine's web messages.

#include "shell/win32/webview2_host.hpp"

#include <system_error>

#include "platform/win32/wide.hpp"
#include "shell/win32/webview2_view.hpp"

namespace larkspur::shell::win32 {
namespace webview2 {

using platform::win32::narrow;
using platform::win32::widen;

// Starting is a chain of callbacks: this call asks for the environment, `environment_created` asks
// for the controller, `controller_created` prepares the page and adds the script, and
// `script_added` opens the first document. Each step hands its outcome to `fail`, which ignores a
// success. A second call returns at once because `events_` is already set; it is set before the
// first step that can fail, since `fail` reports through it.
void View::attach(HWND window, PageHostEvents& events) {
    if (events_ != nullptr) return;
    window_ = window;
    events_ = &events;
    // The engine's objects belong to a single-threaded apartment.
    const HRESULT joined = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // CoInitializeEx also succeeds, with S_FALSE, when the thread has already joined such an
    // apartment, and that success needs its own CoUninitialize too. After a failure `com_joined_`
    // is not set, so `close` does not undo a join that never happened.
    if (FAILED(joined)) return fail(check(joined, "COM is not available on this thread"));
    com_joined_ = true;
    std::error_code error;
    std::filesystem::create_directories(settings_.user_data_folder, error);
    // A folder that already exists leaves `error` clear, so later starts with the same profile
    // pass here.
    if (error) {
        return fail(std::unexpected("cannot create the WebView2 profile folder " +
                                    narrow(settings_.user_data_folder.wstring()) + ": " +
                                    error.message()));
    }
    const auto created = bind<EnvironmentCompletedHandler>(&View::environment_created);
    // A success here only means that the request was taken; the environment itself, or the reason
    // there is none, arrives in `environment_created`.
    fail(check(
        create_environment_(TRUE, INSTALLED_RUNTIME_KIND,
                            settings_.user_data_folder.wstring().c_str(), nullptr, created.get()),
        "the WebView2 environment could not be created"));
}

// In any other stage the text is dropped, neither queued nor reported. `script_added` sets
// `loading` after `controller_created` has filled `webview_`, so the pointer can be used in both
// stages accepted here.
void View::post_json(const std::string& json) {
    if (stage_ == Stage::loading || stage_ == Stage::ready)
        webview_->PostWebMessageAsJson(widen(json).c_str());
}

// The order matters: the stage changes first, so that a failure arriving during or after the
// shutdown is not reported, then the controller is closed while it is still held, and the
// references go before COM does. Releasing them after CoUninitialize would call into objects whose
// apartment may be gone. A second call finds empty pointers and `com_joined_` false, and so does
// nothing more.
void View::close() {
    stage_ = Stage::closed;
    if (controller_) controller_->Close();
    webview_.reset();
    controller_.reset();
    environment_.reset();
    if (std::exchange(com_joined_, false)) ::CoUninitialize();
}

// Takes the outcome of any step and reports at most the first failure. Before `ready` the error
// goes out as the result of starting, through `page_host_ready`; from `ready` on it is a breakdown
// and goes to `page_host_failed`.
void View::fail(std::expected<void, std::string> outcome) {
    if (outcome || stage_ == Stage::failed || stage_ == Stage::closed) return;
    const bool started = stage_ == Stage::ready;
    // Set before the events are called, so a further failure raised from inside them returns at
    // the test above. The old stage is kept in `started` because the choice below depends on it.
    stage_ = Stage::failed;
    if (started) {
        events_->page_host_failed(std::move(outcome.error()));
    } else {
        events_->page_host_ready(std::move(outcome));
    }
}

HRESULT View::environment_created(HRESULT result, ICoreWebView2Environment* environment) {
    if (!running()) return S_OK;
    // The lambda lets each check leave early while all outcomes still meet in the single `fail`
    // below. The engine gets S_OK in either case, since the error is told to the owner through the
    // events.
    auto started = [&]() -> std::expected<void, std::string> {
        if (auto created = check(result, "the WebView2 environment could not be created"); !created)
            return created;
        if (environment == nullptr)
            return check(E_POINTER, "the WebView2 runtime gave no environment");
        // The runtime must speak the interface we were built for.
        if (auto spoken = check(environment->QueryInterface(
                                    IID_Environment, reinterpret_cast<void**>(environment_.put())),
                                "the WebView2 runtime does not offer its environment");
            !spoken)
            return spoken;
        const auto created = bind<ControllerCompletedHandler>(&View::controller_created);
        return check(environment_->CreateCoreWebView2Controller(window_, created.get()),
                     "the WebView2 view could not be created");
    };
    fail(started());
    return S_OK;
}

HRESULT View::controller_created(HRESULT result, ICoreWebView2Controller* controller) {
    if (!running()) return S_OK;
    // Everything the first document depends on is set up here in order: controller, page, size,
    // settings, events, script. Nothing is opened yet; the first failing step ends the sequence
    // and is the one reported.
    auto configured = [&]() -> std::expected<void, std::string> {
        if (auto created = check(result, "the WebView2 view could not be created"); !created)
            return created;
        if (controller == nullptr) return check(E_POINTER, "the WebView2 runtime gave no view");
        if (auto spoken = check(controller->QueryInterface(
                                    IID_Controller, reinterpret_cast<void**>(controller_.put())),
                                "the WebView2 runtime does not offer its view");
            !spoken)
            return spoken;
        if (auto view = check(controller_->get_CoreWebView2(webview_.put()),
                              "the WebView2 view has no page");
            !view)
            return view;
        // The controller does not take its size from the window, so it is given the present client
        // area here; later changes come through `resize`.
        RECT client{};
        ::GetClientRect(window_, &client);
        if (auto sized =
                check(controller_->put_Bounds(client), "the WebView2 view cannot be sized");
            !sized)
            return sized;
        // Settings and event handlers must be in place before `script_added` navigates: the page's
        // files are answered by a handler, and a changed setting takes effect only with a later
        // navigation.
        if (auto set = apply_settings(); !set) return set;
        if (auto listening = listen(); !listening) return listening;
        // Adding the script is asynchronous too, so navigating right after this call could load a
        // document without it. The chain goes on in `script_added` instead.
        const auto added = bind<AddScriptCompletedHandler>(&View::script_added);
        return check(webview_->AddScriptToExecuteOnDocumentCreated(
                         widen(settings_.document_start_script).c_str(), added.get()),
                     "the page's script could not be added");
    };
    fail(configured());
    return S_OK;
}

std::expected<void, std::string> View::apply_settings() {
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
          settings->put_IsZoomControlEnabled(FALSE), settings->put_AreHostObjectsAllowed(FALSE)}) {
        // The braced list is evaluated whole before the loop starts, so a refused setting does not
        // keep the later ones from being applied. The loop only looks for the first failure in
        // list order.
        if (auto set = check(result, "a WebView2 setting was refused"); !set) return set;
    }
    return {};
}

std::expected<void, std::string> View::listen() {
    // Each registration overwrites the same token. Tokens serve to remove single handlers, which
    // is not done here.
    EventToken token{};
    const std::wstring filter = widen(settings_.origin + "/*");
    for (const HRESULT result : {
             webview_->AddWebResourceRequestedFilter(filter.c_str(), RESOURCE_CONTEXT_ALL),
             webview_->add_WebResourceRequested(
                 bind<WebResourceRequestedEventHandler>(&View::resource_requested).get(), &token),
             webview_->add_NavigationStarting(
                 bind<NavigationStartingEventHandler>(&View::navigation_starting).get(), &token),
             webview_->add_NavigationCompleted(
                 bind<NavigationCompletedEventHandler>(&View::navigation_completed).get(), &token),
             webview_->add_NewWindowRequested(
                 bind<NewWindowRequestedEventHandler>(&View::new_window_requested).get(), &token),
             webview_->add_ContentLoading(
                 bind<ContentLoadingEventHandler>(&View::content_loading).get(), &token),
             webview_->add_WebMessageReceived(
                 bind<WebMessageReceivedEventHandler>(&View::message_received).get(), &token),
             webview_->add_ProcessFailed(
                 bind<ProcessFailedEventHandler>(&View::process_failed).get(), &token),
         }) {
        // As with the settings, all registrations have been tried by now, and the first that
        // failed stops the start.
        if (auto added = check(result, "the WebView2 events cannot be followed"); !added)
            return added;
    }
    return {};
}

HRESULT View::script_added(HRESULT result, LPCWSTR) {
    if (!running()) return S_OK;
    // The script is in every document from now on; only then the first one loads.
    auto opened = check(result, "the page's script could not be added");
    // The stage changes before Navigate, so events raised by the navigation already find
    // `loading`. If Navigate fails, the stage is not yet `ready` and `fail` reports the error as a
    // failed start.
    if (opened) stage_ = Stage::loading;
    if (opened) {
        opened = check(webview_->Navigate(widen(start_uri_).c_str()),
                       "the page " + start_uri_ + " could not be opened");
    }
    fail(std::move(opened));
    return S_OK;
}

}  // namespace webview2

namespace {

using webview2::RuntimeKey;
using webview2::View;

// Owns the view through a shared pointer and forwards each call to it. Other holders of that
// pointer could keep the view alive longer than the host, so the destructor closes it explicitly
// and does not rely on the last reference going.
class Webview2Host final : public PageHost {
public:
    explicit Webview2Host(std::shared_ptr<View> view) : view_(std::move(view)) {}
    ~Webview2Host() override { view_->close(); }

    void attach(HWND window, PageHostEvents& events) override { view_->attach(window, events); }
    void resize(RECT bounds) override { view_->resize(bounds); }
    void post_json(const std::string& json) override { view_->post_json(json); }
    void set_visible(bool visible) override { view_->set_visible(visible); }
    void focus() override { view_->focus(); }
    void moved() override { view_->moved(); }

private:
    std::shared_ptr<View> view_;
};

}  // namespace

// Finds and loads the runtime before any view exists, so a missing or unusable installation comes
// back as the error of this call. Later failures, from `attach` on, go through the events. `keys`
// is only read during the call.
std::expected<std::unique_ptr<PageHost>, std::string> make_webview2_host(
    PageSettings settings, std::span<const RuntimeKey> keys) {
    auto runtime = webview2::find_runtime(keys);
    if (!runtime) return std::unexpected(std::move(runtime.error()));
    auto create_environment = webview2::load_runtime(runtime->client_library);
    if (!create_environment) return std::unexpected(std::move(create_environment.error()));
    return std::make_unique<Webview2Host>(
        std::make_shared<View>(std::move(settings), *create_environment));
}

std::expected<std::unique_ptr<PageHost>, std::string> make_webview2_host(PageSettings settings) {
    // The vector needs a name here: the other overload takes a span, which does not keep the keys
    // alive.
    const std::vector<RuntimeKey> keys = webview2::installed_runtime_keys();
    return make_webview2_host(std::move(settings), keys);
}

}  // namespace larkspur::shell::win32

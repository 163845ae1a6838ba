// The stand-in WebView2 runtime's client library, EmbeddedBrowserWebView.dll:
// the entry point the launcher loads, the environment, the view (controller
// and ICoreWebView2) and its settings. The page itself is drawn by a real
// Chromium that the driver (driver.mjs) runs on the test machine: the view
// tells the driver what the host asks for (navigate, scripts, messages,
// bounds, visibility, focus) and turns what the browser does into the
// runtime's events, raised on the host's thread from its message loop.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base64.hpp"
#include "platform/win32/wide.hpp"
#include "windows/webview2_runtime/driver_link.hpp"
#include "windows/webview2_runtime/event_args.hpp"
#include "windows/webview2_runtime/interfaces.hpp"
#include "windows/webview2_runtime/strings.hpp"

namespace larkspur::stand_in {
namespace {

using nlohmann::json;
using platform::win32::narrow;
using platform::win32::widen;

// Handed to the host as it stands by environment_get_version; nothing else here reads it.
constexpr wchar_t BROWSER_VERSION[] = L"120.0.2210.91";
constexpr wchar_t VIEW_CLASS[] = L"LarkspurStandInView";

// COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED.
constexpr int BROWSER_PROCESS_EXITED = 0;

// Each value is an index into WebView::handlers and the template argument that gives an event its
// own add and remove functions. EVENT_COUNT sizes that array, so it has to stay last; a new event
// also needs its two slots in webview_table before a host can register for it.
enum Event : std::size_t {
    NAVIGATION_STARTING,
    CONTENT_LOADING,
    NAVIGATION_COMPLETED,
    PROCESS_FAILED,
    WEB_MESSAGE_RECEIVED,
    NEW_WINDOW_REQUESTED,
    WEB_RESOURCE_REQUESTED,
    EVENT_COUNT,
};

// The token is what the host passes back to remove the handler. The held reference keeps the
// handler alive until it is removed or the view is closed.
struct Registration {
    std::int64_t token;
    Held<IUnknown> handler;
};

// ICoreWebView2Settings: nine flags, each a get and a put.
constexpr std::array<const char*, 9> SETTING_NAMES = {
    "IsScriptEnabled",       "IsWebMessageEnabled",  "AreDefaultScriptDialogsEnabled",
    "IsStatusBarEnabled",    "AreDevToolsEnabled",   "AreDefaultContextMenusEnabled",
    "AreHostObjectsAllowed", "IsZoomControlEnabled", "IsBuiltInErrorPageEnabled",
};
// The place of IsWebMessageEnabled in SETTING_NAMES, and so in Settings::flags; it must move if
// the names are reordered.
constexpr std::size_t WEB_MESSAGE_ENABLED = 1;

// Flag i belongs to the name at i in SETTING_NAMES. The array grows with the names, but an element
// without an initialiser would start as FALSE, so a new name needs its own TRUE here.
struct Settings : ComObject {
    std::array<BOOL, SETTING_NAMES.size()> flags{TRUE, TRUE, TRUE, TRUE, TRUE,
                                                 TRUE, TRUE, TRUE, TRUE};
};

// Owned by the controller and without a pointer back to it, so the two form no reference cycle. A
// host that keeps its own reference can hold the view longer than the controller.
struct WebView : ComObject {
    Held<Settings> settings;
    std::array<std::vector<Registration>, EVENT_COUNT> handlers;
    // Shared by all events, so a token is unique within the view. Counting starts at 1, which
    // leaves 0 free to mean no registration on the host's side.
    std::int64_t next_token = 1;
    // Follows the page, not the request: content_loading sets it, while webview_navigate leaves it
    // alone.
    std::wstring source = L"about:blank";
    int next_script = 1;
    // Completion handlers waiting for the driver's script_added, by script id. An entry leaves
    // when its answer comes or the view closes; a script added without a handler has none.
    std::map<int, Held<IUnknown>> scripts_added;
    std::uint32_t browser_process = 0;
};

// Reference chain: the controller holds the view and the view holds the settings.
// Runtime::controller points here without a reference of its own once the host has been given the
// controller.
struct Controller : ComObject {
    ~Controller();

    Held<WebView> webview;
    HWND parent = nullptr;
    // Null until view_ready makes the window, and null again once the window is destroyed, so
    // users of it check first.
    HWND view = nullptr;
    RECT bounds{};
    BOOL visible = TRUE;
    double zoom = 1.0;
    // Goes from false to true once and never back; current_view then finds no view, which stops
    // the events.
    bool closed = false;
    // The host's handler, until the driver has made the view.
    Held<IUnknown> created;
};

// Carries no state. It exists for its methods and for the report its destructor makes.
struct Environment : ComObject {
    ~Environment();
};

// What the process's runtime knows: one link to the driver, the one view
// the driver speaks of. Never destroyed: objects of ours may be released
// by the host at any time, even while the process ends.
struct Runtime {
    // Set by the first successful connection and kept for later environments. While it is null,
    // send drops what it is given.
    DriverLink* link = nullptr;
    // Host callbacks under way on this thread.
    int callbacks = 0;
    // Carries the creation reference from environment_create_controller until view_ready or
    // view_failed gives it up. After that it is a bare pointer, which the controller's destructor
    // clears.
    Controller* controller = nullptr;
    // A fault the test asked for: responses with this status to this URI
    // cannot be made.
    std::optional<std::pair<std::wstring, int>> refused_response;
    // The URI whose resource handlers are running now, empty at other times. It lets
    // environment_create_response tell which request a response is meant for.
    std::wstring answering;
};

// The state is made on first use and reached through a pointer, so no destructor runs for it at
// process exit.
Runtime& runtime() {
    static auto* state = new Runtime;
    return *state;
}

// Without a link the message is dropped silently, so destructors and window messages may call this
// at any time.
void send(const json& message) {
    if (runtime().link != nullptr) runtime().link->send(message);
}

// Sent when the view closes, when an environment is destroyed and when the driver asks with a
// report message.
void report_strings() {
    const HandedOut texts = handed_out();
    send({{"op", "strings"}, {"texts", texts.texts}, {"outstanding", texts.outstanding}});
}

// Every method of the view is the host's thread's: a call from another is
// refused and reported, as the runtime refuses it.
HRESULT refused_on_other_thread(const char* method) {
    // The link's thread is the one to compare with, so before there is a link no call can be
    // refused. Callers test the result with FAILED, which S_OK passes.
    if (runtime().link == nullptr || ::GetCurrentThreadId() == runtime().link->thread())
        return S_OK;
    send({{"op", "wrong_thread"}, {"method", method}});
    return RPC_E_WRONG_THREAD;
}

// Reads the whole stream whatever its position. A stream of 150000 bytes that fills the buffer
// each time gives 65536, 65536 and 18928 bytes, then 0, which ends the loop. A null stream gives
// an empty body.
std::string read_stream(IStream* stream) {
    std::string bytes;
    if (stream == nullptr) return bytes;
    // The host may have just written the content and left the position at its end; without the
    // rewind the first read would find nothing.
    stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);
    char chunk[65536];
    ULONG got = 0;
    while (SUCCEEDED(stream->Read(chunk, sizeof chunk, &got)) && got > 0)
        bytes.append(chunk, got);
    return bytes;
}

// Null before a controller exists and after it is closed, even though the host may still hold the
// closed controller. Callers treat null as an event with nobody to hear it.
WebView* current_view() {
    Controller* controller = runtime().controller;
    return controller == nullptr || controller->closed ? nullptr : controller->webview.get();
}

// Raises `event` with `args` to every handler the host added, in the order
// they were added, and hands the args back for what the handlers set.
template <class Args>
Held<Args> raise(Event event, Args* made) {
    // Adopting first means the new object is released on every path, including the early return
    // below.
    Held<Args> args = Held<Args>::adopt(made);
    WebView* view = current_view();
    // With no view the caller gets the arguments with their defaults, such as cancel FALSE or no
    // response, and can still answer the driver.
    if (view == nullptr) return args;
    // A handler may close the controller and drop the last reference to it; this one keeps the
    // sender alive until the loop is done.
    Held<WebView> sender(view);
    // A copy: a handler may add or remove handlers meanwhile.
    const std::vector<Registration> handlers = view->handlers[event];
    // Raised around every call into the host, so that a Close or a final release made from inside
    // a handler is reported as inside_callback. It is a count, not a flag, because callbacks can
    // nest.
    ++runtime().callbacks;
    // The copied registrations hold references too, so a handler removed by an earlier one during
    // this event is still alive and is still called this time.
    for (const Registration& registration : handlers) {
        invoke_handler(registration.handler.get(), reinterpret_cast<IUnknown*>(view),
                       reinterpret_cast<IUnknown*>(made));
    }
    --runtime().callbacks;
    return args;
}

// --- The view's own window inside the host's, which takes the focus.
LRESULT CALLBACK view_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_SETFOCUS:
            send({{"op", "focus_state"}, {"focused", true}});
            return 0;
        case WM_KILLFOCUS:
            send({{"op", "focus_state"}, {"focused", false}});
            return 0;
        case WM_DESTROY:
            // The window can also go because its parent is destroyed. Clearing the pointer here
            // keeps later calls from using a dead handle; the comparison keeps the message of one
            // window from clearing another's.
            if (Controller* controller = runtime().controller;
                controller != nullptr && controller->view == window)
                controller->view = nullptr;
            return 0;
        default:
            return ::DefWindowProcW(window, message, wparam, lparam);
    }
}

// Returns null when the class cannot be registered or there is no parent; the view then works
// without a window of its own, as the other methods check for it.
HWND make_view_window(const Controller& controller) {
    // A window class can be registered only once under a name in a process, so the result is kept
    // in a static and reused for later views.
    static const bool registered = [] {
        WNDCLASSEXW type{};
        type.cbSize = sizeof type;
        type.lpfnWndProc = view_procedure;
        type.hInstance = ::GetModuleHandleW(nullptr);
        type.hbrBackground = static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH));
        type.lpszClassName = VIEW_CLASS;
        return ::RegisterClassExW(&type) != 0;
    }();
    if (!registered || controller.parent == nullptr) return nullptr;
    const RECT& at = controller.bounds;
    // A RECT holds edges while the call wants a size: bounds of 10, 20, 810, 620 make a window of
    // 800 by 600 at 10, 20.
    return ::CreateWindowExW(0, VIEW_CLASS, L"",
                             WS_CHILD | WS_CLIPSIBLINGS | (controller.visible ? WS_VISIBLE : 0),
                             at.left, at.top, at.right - at.left, at.bottom - at.top,
                             controller.parent, nullptr, ::GetModuleHandleW(nullptr), nullptr);
}

// Sends the four edges, not a width and height.
json rect_json(const RECT& rect) {
    return {{"left", rect.left}, {"top", rect.top}, {"right", rect.right}, {"bottom", rect.bottom}};
}

// --- ICoreWebView2Settings: slot 3 + 2i gets flag i, 4 + 2i puts it.
template <std::size_t Flag>
HRESULT STDMETHODCALLTYPE get_setting(Settings* self, BOOL* value) {
    // The index is a template argument because a slot holds only a plain function pointer, so each
    // flag needs a function of its own.
    if (value == nullptr) return E_POINTER;
    *value = self->flags[Flag];
    return S_OK;
}
// Keeps the value as the host gave it, so the getter returns the same number; the driver is told
// plain true or false.
template <std::size_t Flag>
HRESULT STDMETHODCALLTYPE put_setting(Settings* self, BOOL value) {
    self->flags[Flag] = value;
    send({{"op", "setting"}, {"name", SETTING_NAMES[Flag]}, {"value", value != FALSE}});
    return S_OK;
}
// Both packs expand over the same indices. With nine flags the table has 3 + 2 * 9 = 21 slots:
// flag 1 is read at 5 and written at 6, flag 8 at 19 and 20. The table is static, so objects that
// use it may live until the process ends.
template <std::size_t... Flags>
const void* const* settings_table(std::index_sequence<Flags...>) {
    static const SlotTable<SETTINGS, 3 + 2 * sizeof...(Flags)> table{
        in_slot(3 + 2 * Flags, &get_setting<Flags>)...,
        in_slot(4 + 2 * Flags, &put_setting<Flags>)...,
    };
    return table.get();
}

// --- ICoreWebView2
HRESULT STDMETHODCALLTYPE webview_get_settings(WebView* self, Settings** settings) {
    if (settings == nullptr) return E_POINTER;
    // By COM's rule the caller owns what a getter returns and will release it, so the reference is
    // taken before the pointer goes out.
    add_ref(self->settings.get());
    *settings = self->settings.get();
    return S_OK;
}
HRESULT STDMETHODCALLTYPE webview_get_source(WebView* self, LPWSTR* uri) {
    return hand_out(self->source, uri);
}
// Success means only that the request went to the driver. What comes of it arrives later as
// navigation_starting, content_loading and navigation_completed.
HRESULT STDMETHODCALLTYPE webview_navigate(WebView*, LPCWSTR uri) {
    if (const HRESULT refused = refused_on_other_thread("Navigate"); FAILED(refused))
        return refused;
    if (uri == nullptr) return E_INVALIDARG;
    send({{"op", "navigate"}, {"uri", narrow(uri)}});
    return S_OK;
}
template <Event Kind>
HRESULT STDMETHODCALLTYPE add_handler(WebView* self, IUnknown* handler, std::int64_t* token) {
    if (const HRESULT refused = refused_on_other_thread("add_ handler"); FAILED(refused))
        return refused;
    if (handler == nullptr || token == nullptr) return E_POINTER;
    *token = self->next_token++;
    // The registration takes its own reference, so the host may release the handler as soon as
    // this returns.
    self->handlers[Kind].push_back({*token, Held<IUnknown>(handler)});
    return S_OK;
}
// Looks only in this event's list. A token that is unknown, already removed or from another event
// matches nothing, and the call still succeeds.
template <Event Kind>
HRESULT STDMETHODCALLTYPE remove_handler(WebView* self, std::int64_t token) {
    std::erase_if(self->handlers[Kind], [token](const Registration& registration) {
        return registration.token == token;
    });
    return S_OK;
}
HRESULT STDMETHODCALLTYPE webview_add_script(WebView* self, LPCWSTR script, IUnknown* handler) {
    if (const HRESULT refused = refused_on_other_thread("AddScriptToExecuteOnDocumentCreated");
        FAILED(refused))
        return refused;
    if (script == nullptr) return E_INVALIDARG;
    // The id is used up even when no handler is given, so it always names one script in messages
    // to and from the driver.
    const int id = self->next_script++;
    // Stored before the message goes out, so the answer will find it.
    if (handler != nullptr) self->scripts_added.emplace(id, Held<IUnknown>(handler));
    send({{"op", "add_script"}, {"id", id}, {"script", narrow(script)}});
    return S_OK;
}
// The id is the text script_added gave the host, such as 1 for the first script. A null id is sent
// as empty text.
HRESULT STDMETHODCALLTYPE webview_remove_script(WebView*, LPCWSTR id) {
    send({{"op", "remove_script"}, {"id", id == nullptr ? "" : narrow(id)}});
    return S_OK;
}
HRESULT STDMETHODCALLTYPE webview_reload(WebView*) {
    if (const HRESULT refused = refused_on_other_thread("Reload"); FAILED(refused)) return refused;
    send({{"op", "reload"}});
    return S_OK;
}
// The common end of both post methods; it expects text that is already valid JSON.
HRESULT post_message(WebView* self, std::string json_text) {
    if (const HRESULT refused = refused_on_other_thread("PostWebMessage"); FAILED(refused))
        return refused;
    // With web messages switched off the message is dropped and the host still sees success.
    if (!self->settings->flags[WEB_MESSAGE_ENABLED]) return S_OK;
    send({{"op", "post_message"}, {"json", std::move(json_text)}});
    return S_OK;
}
HRESULT STDMETHODCALLTYPE webview_post_json(WebView* self, LPCWSTR text) {
    if (text == nullptr) return E_INVALIDARG;
    std::string json_text = narrow(text);
    // Parsing is told not to throw and gives a discarded value on bad text, so {"a":1} passes and
    // {a:1} is refused. Only the check uses the parsed value; the host's own text is what is sent.
    if (json::parse(json_text, nullptr, false).is_discarded()) return E_INVALIDARG;
    return post_message(self, std::move(json_text));
}
HRESULT STDMETHODCALLTYPE webview_post_string(WebView* self, LPCWSTR text) {
    if (text == nullptr) return E_INVALIDARG;
    // Turns the text into a JSON string literal with quotes and escapes: hi is sent as "hi" with
    // its quotes, so the page gets a string and not parsed JSON.
    return post_message(self, json(narrow(text)).dump());
}
HRESULT STDMETHODCALLTYPE webview_get_browser_process(WebView* self, std::uint32_t* id) {
    if (id == nullptr) return E_POINTER;
    *id = self->browser_process;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE webview_stop(WebView*) {
    send({{"op", "stop"}});
    return S_OK;
}
// No list of filters is kept here: the driver does the matching, and its resource_requested
// messages bring a context back for the event arguments.
HRESULT STDMETHODCALLTYPE webview_add_filter(WebView*, LPCWSTR uri, int context) {
    if (uri == nullptr) return E_INVALIDARG;
    send({{"op", "add_filter"}, {"uri", narrow(uri)}, {"context", context}});
    return S_OK;
}
HRESULT STDMETHODCALLTYPE webview_remove_filter(WebView*, LPCWSTR uri, int context) {
    if (uri == nullptr) return E_INVALIDARG;
    send({{"op", "remove_filter"}, {"uri", narrow(uri)}, {"context", context}});
    return S_OK;
}
// A slot number is the method's place in the interface's vtable, with IUnknown's three methods at
// 0 to 2. The host calls by place alone, so a wrong number would run another function with the
// wrong arguments.
const SlotTable<WEBVIEW, 61> webview_table{
    in_slot(3, &webview_get_settings),
    in_slot(4, &webview_get_source),
    in_slot(5, &webview_navigate),
    in_slot(7, &add_handler<NAVIGATION_STARTING>),
    in_slot(8, &remove_handler<NAVIGATION_STARTING>),
    in_slot(9, &add_handler<CONTENT_LOADING>),
    in_slot(10, &remove_handler<CONTENT_LOADING>),
    in_slot(15, &add_handler<NAVIGATION_COMPLETED>),
    in_slot(16, &remove_handler<NAVIGATION_COMPLETED>),
    in_slot(25, &add_handler<PROCESS_FAILED>),
    in_slot(26, &remove_handler<PROCESS_FAILED>),
    in_slot(27, &webview_add_script),
    in_slot(28, &webview_remove_script),
    in_slot(31, &webview_reload),
    in_slot(32, &webview_post_json),
    in_slot(33, &webview_post_string),
    in_slot(34, &add_handler<WEB_MESSAGE_RECEIVED>),
    in_slot(35, &remove_handler<WEB_MESSAGE_RECEIVED>),
    in_slot(37, &webview_get_browser_process),
    in_slot(43, &webview_stop),
    in_slot(44, &add_handler<NEW_WINDOW_REQUESTED>),
    in_slot(45, &remove_handler<NEW_WINDOW_REQUESTED>),
    in_slot(55, &add_handler<WEB_RESOURCE_REQUESTED>),
    in_slot(56, &remove_handler<WEB_RESOURCE_REQUESTED>),
    in_slot(57, &webview_add_filter),
    in_slot(58, &webview_remove_filter),
};

// --- ICoreWebView2Controller
HRESULT STDMETHODCALLTYPE controller_get_visible(Controller* self, BOOL* visible) {
    if (visible == nullptr) return E_POINTER;
    *visible = self->visible;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_put_visible(Controller* self, BOOL visible) {
    if (const HRESULT refused = refused_on_other_thread("put_IsVisible"); FAILED(refused))
        return refused;
    self->visible = visible ? TRUE : FALSE;
    // SW_SHOWNA shows the window without activating it, so becoming visible does not take the
    // focus.
    if (self->view != nullptr) ::ShowWindow(self->view, visible ? SW_SHOWNA : SW_HIDE);
    send({{"op", "visible"}, {"visible", visible != FALSE}});
    return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_get_bounds(Controller* self, RECT* bounds) {
    if (bounds == nullptr) return E_POINTER;
    *bounds = self->bounds;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_put_bounds(Controller* self, RECT bounds) {
    if (const HRESULT refused = refused_on_other_thread("put_Bounds"); FAILED(refused))
        return refused;
    // Kept even when there is no window to move, so the getter agrees with what the driver was
    // told.
    self->bounds = bounds;
    if (self->view != nullptr)
        ::MoveWindow(self->view, bounds.left, bounds.top, bounds.right - bounds.left,
                     bounds.bottom - bounds.top, TRUE);
    send({{"op", "bounds"}, {"bounds", rect_json(bounds)}});
    return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_get_zoom(Controller* self, double* zoom) {
    if (zoom == nullptr) return E_POINTER;
    *zoom = self->zoom;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_put_zoom(Controller* self, double zoom) {
    self->zoom = zoom;
    send({{"op", "zoom"}, {"factor", zoom}});
    return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_set_bounds_and_zoom(Controller* self, RECT bounds,
                                                         double zoom) {
    // The driver sees two messages, zoom and then bounds, and the host gets the result of the
    // second.
    controller_put_zoom(self, zoom);
    return controller_put_bounds(self, bounds);
}
HRESULT STDMETHODCALLTYPE controller_move_focus(Controller* self, int reason) {
    if (const HRESULT refused = refused_on_other_thread("MoveFocus"); FAILED(refused))
        return refused;
    // Read before SetFocus, which activates the parent of the window it is given; read afterwards,
    // it would no longer show whether the host's window was active at the time of the call.
    const bool active = self->parent != nullptr && ::GetActiveWindow() == self->parent;
    send({{"op", "move_focus"}, {"reason", reason}, {"parent_active", active}});
    // Gaining the focus sends WM_SETFOCUS to view_procedure, so a focus_state message can follow
    // the move_focus one.
    if (self->view != nullptr) ::SetFocus(self->view);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_get_parent(Controller* self, HWND* parent) {
    if (parent == nullptr) return E_POINTER;
    *parent = self->parent;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_put_parent(Controller* self, HWND parent) {
    self->parent = parent;
    if (self->view != nullptr) ::SetParent(self->view, parent);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_parent_moved(Controller*) {
    send({{"op", "parent_moved"}});
    return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_close(Controller* self) {
    if (const HRESULT refused = refused_on_other_thread("Close"); FAILED(refused)) return refused;
    // A second Close succeeds without a second message to the driver.
    if (self->closed) return S_OK;
    // Set before anything is torn down, so an event arriving from here on finds no view and the
    // host can no longer fetch it.
    self->closed = true;
    send({{"op", "close"}, {"inside_callback", runtime().callbacks > 0}});
    // WM_DESTROY is handled before this returns and clears the view pointer, so the destructor
    // will not destroy the window again.
    if (self->view != nullptr) ::DestroyWindow(self->view);
    // The runtime lets go of the host's handlers with its view.
    for (auto& handlers : self->webview->handlers)
        handlers.clear();
    // Scripts still waiting for their answer are forgotten; their handlers are released and never
    // called.
    self->webview->scripts_added.clear();
    self->created = {};
    // Comes after the handlers are let go, so strings the host frees along with them are not
    // counted as outstanding.
    report_strings();
    return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_get_webview(Controller* self, WebView** webview) {
    if (webview == nullptr) return E_POINTER;
    // Closing ends access through the controller, but a reference to the view taken earlier stays
    // valid.
    if (self->closed) return E_UNEXPECTED;
    add_ref(self->webview.get());
    *webview = self->webview.get();
    return S_OK;
}
const SlotTable<CONTROLLER, 26> controller_table{
    in_slot(3, &controller_get_visible),
    in_slot(4, &controller_put_visible),
    in_slot(5, &controller_get_bounds),
    in_slot(6, &controller_put_bounds),
    in_slot(7, &controller_get_zoom),
    in_slot(8, &controller_put_zoom),
    in_slot(11, &controller_set_bounds_and_zoom),
    in_slot(12, &controller_move_focus),
    in_slot(21, &controller_get_parent),
    in_slot(22, &controller_put_parent),
    in_slot(23, &controller_parent_moved),
    in_slot(24, &controller_close),
    in_slot(25, &controller_get_webview),
};

Controller::~Controller() {
    // Cleared before the window is destroyed, so WM_DESTROY does not reach for a controller that
    // is half gone. It also lets the next controller be created.
    if (runtime().controller == this) runtime().controller = nullptr;
    if (view != nullptr) ::DestroyWindow(view);
}

// --- ICoreWebView2Environment
HRESULT STDMETHODCALLTYPE environment_create_controller(Environment*, HWND parent,
                                                        IUnknown* handler) {
    if (const HRESULT refused = refused_on_other_thread("CreateCoreWebView2Controller");
        FAILED(refused))
        return refused;
    if (handler == nullptr) return E_POINTER;
    // One view at a time. Closing the old controller is not enough to make room: the pointer is
    // cleared only when its last reference is released.
    if (runtime().controller != nullptr) return HRESULT_FROM_WIN32(ERROR_BUSY);
    // The index count must equal SETTING_NAMES.size(). The references made here for settings and
    // view are adopted by their owners below, not added to.
    auto* settings = make_object<Settings>(SETTINGS, settings_table(std::make_index_sequence<9>{}));
    auto* webview = make_object<WebView>(WEBVIEW, webview_table.get());
    webview->settings = Held<Settings>::adopt(settings);
    auto* controller = make_object<Controller>(CONTROLLER, controller_table.get());
    controller->webview = Held<WebView>::adopt(webview);
    controller->parent = parent;
    // The view starts out filling the parent: a client area of 800 by 600 gives bounds of 0, 0,
    // 800, 600. Without a parent they stay all zero.
    if (parent != nullptr) ::GetClientRect(parent, &controller->bounds);
    // While this is set the creation is pending; view_ready and view_failed act only then.
    controller->created = Held<IUnknown>(handler);
    // The reference made here is the runtime's until the view is there.
    runtime().controller = controller;
    send({{"op", "create_view"}, {"bounds", rect_json(controller->bounds)}});
    return S_OK;
}
HRESULT STDMETHODCALLTYPE environment_create_response(Environment*, IStream* content, int status,
                                                      LPCWSTR reason, LPCWSTR headers,
                                                      IUnknown** response) {
    if (response == nullptr) return E_POINTER;
    *response = nullptr;
    const auto& refused = runtime().refused_response;
    // Both the request being answered and the status must match. With status 200 refused for a
    // URI, a 404 for the same URI is still made, and so is a 200 for another.
    if (refused && refused->first == runtime().answering && refused->second == status) {
        send(
            {{"op", "response_refused"}, {"uri", narrow(runtime().answering)}, {"status", status}});
        return E_OUTOFMEMORY;
    }
    *response = reinterpret_cast<IUnknown*>(make_response(
        content, status, reason == nullptr ? L"" : reason, headers == nullptr ? L"" : headers));
    return S_OK;
}
HRESULT STDMETHODCALLTYPE environment_get_version(Environment*, LPWSTR* version) {
    return hand_out(BROWSER_VERSION, version);
}
HRESULT STDMETHODCALLTYPE environment_add_version_listener(Environment*, IUnknown*,
                                                           std::int64_t* token) {
    // The listener is neither kept nor called. The host gets a fixed token, which the remove
    // method accepts like any other value.
    if (token == nullptr) return E_POINTER;
    *token = 1;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE environment_remove_version_listener(Environment*, std::int64_t) {
    return S_OK;
}
const SlotTable<ENVIRONMENT, 8> environment_table{
    in_slot(3, &environment_create_controller),
    in_slot(4, &environment_create_response),
    in_slot(5, &environment_get_version),
    in_slot(6, &environment_add_version_listener),
    in_slot(7, &environment_remove_version_listener),
};

// The host lets go of its last reference: from where, and what it has kept.
Environment::~Environment() {
    // The flag tells the driver whether the last reference went while a handler of the host was
    // running.
    send({{"op", "environment_released"}, {"inside_callback", runtime().callbacks > 0}});
    report_strings();
}

// --- What the driver says.
void view_ready(const json& message) {
    Controller* controller = runtime().controller;
    // No pending handler means the creation was already answered, so a repeated message does
    // nothing.
    if (controller == nullptr || !controller->created) return;
    // Taken out of the controller before the call, so the handler runs once and stays alive in
    // this local until it returns.
    const Held<IUnknown> handler = std::exchange(controller->created, {});
    controller->webview->browser_process = message.value("browser_process", 0u);
    // The window and the process id are in place before the handler runs, because the host may use
    // both from inside it.
    controller->view = make_view_window(*controller);
    ++runtime().callbacks;
    invoke_handler(handler.get(), S_OK, reinterpret_cast<IUnknown*>(controller));
    --runtime().callbacks;
    // The host holds its own reference now; a host that took none lets the view go.
    release(controller);
}

void view_failed() {
    Controller* controller = runtime().controller;
    if (controller == nullptr || !controller->created) return;
    const Held<IUnknown> handler = std::exchange(controller->created, {});
    // Cleared before the handler is told, so a host that tries again from inside it is not turned
    // away with ERROR_BUSY.
    runtime().controller = nullptr;
    release(controller);
    ++runtime().callbacks;
    invoke_handler(handler.get(), E_FAIL, static_cast<IUnknown*>(nullptr));
    --runtime().callbacks;
}

void script_added(const json& message) {
    WebView* view = current_view();
    if (view == nullptr) return;
    const int id = message.value("id", 0);
    const auto found = view->scripts_added.find(id);
    if (found == view->scripts_added.end()) return;
    // This copy takes a reference before the entry is erased, so the handler survives its removal
    // from the map and cannot be called twice for one script.
    const Held<IUnknown> handler = found->second;
    view->scripts_added.erase(found);
    // Lives only until this function returns, so a host that wants the id for RemoveScript must
    // copy it during the call.
    const std::wstring text = std::to_wstring(id);
    ++runtime().callbacks;
    invoke_handler(handler.get(), S_OK, text.c_str());
    --runtime().callbacks;
}

// A missing field gives an empty string.
std::wstring wide_field(const json& message, const char* name) {
    return widen(message.value(name, std::string()));
}

void navigation_starting(const json& message) {
    const auto args =
        raise(NAVIGATION_STARTING, make_navigation_starting(wide_field(message, "uri"),
                                                            message.value("user_initiated", false),
                                                            message.value("redirected", false),
                                                            message.value("navigation_id", 0ull)));
    // Handlers have all returned by now, so cancel holds their final choice. The request number
    // lets the driver match the decision to its question.
    send({{"op", "navigation_decision"},
          {"request", message.value("request", 0)},
          {"cancel", args->cancel != FALSE}});
}

void resource_requested(const json& message) {
    // Set before the handlers run, since they create their responses during the event, and cleared
    // straight after it.
    runtime().answering = wide_field(message, "uri");
    const auto args =
        raise(WEB_RESOURCE_REQUESTED,
              make_resource_requested(runtime().answering, wide_field(message, "method"),
                                      wide_field(message, "headers"), message.value("context", 0)));
    runtime().answering.clear();
    json answer{{"op", "resource_answer"}, {"request", message.value("request", 0)}};
    // Read as soon as the handlers return, so a response has to be set during the event. Without
    // one the driver is told that the host did not answer.
    if (const Response* response = args->response.get()) {
        answer["answered"] = true;
        answer["status"] = response->status;
        answer["reason"] = narrow(response->reason);
        answer["headers"] = narrow(response->headers);
        // JSON text cannot carry arbitrary bytes, so the body goes as base64: the two bytes of hi
        // become aGk=.
        answer["body"] = platform::encode_base64(read_stream(response->content.get()));
    } else {
        answer["answered"] = false;
    }
    send(answer);
}

void content_loading(const json& message) {
    // Updated before the event is raised, so a handler that asks for the source gets the new page.
    if (WebView* view = current_view()) view->source = wide_field(message, "uri");
    raise(CONTENT_LOADING, make_content_loading(message.value("error_page", false),
                                                message.value("navigation_id", 0ull)));
}

void navigation_completed(const json& message) {
    raise(NAVIGATION_COMPLETED, make_navigation_completed(message.value("success", false),
                                                          message.value("web_error_status", 0),
                                                          message.value("navigation_id", 0ull)));
}

void web_message(const json& message) {
    const WebView* view = current_view();
    // The same flag stops messages in both directions; post_message checks it on the way to the
    // page.
    if (view == nullptr || !view->settings->flags[WEB_MESSAGE_ENABLED]) return;
    raise(WEB_MESSAGE_RECEIVED, make_message_received(wide_field(message, "source"),
                                                      message.value("json", std::string())));
}

void new_window_requested(const json& message) {
    const auto args = raise(NEW_WINDOW_REQUESTED,
                            make_new_window_requested(wide_field(message, "uri"),
                                                      message.value("user_initiated", false)));
    // The driver learns only whether the host supplied a window, not which one.
    send({{"op", "new_window_decision"},
          {"request", message.value("request", 0)},
          {"handled", args->handled != FALSE},
          {"new_window", static_cast<bool>(args->new_window)}});
}

// Serves both a failure the driver reports and the loss of the driver itself.
void process_failed(int kind) {
    raise(PROCESS_FAILED, make_process_failed(kind));
}

void fault(const json& message) {
    if (const auto refuse = message.find("refuse_response"); refuse != message.end()) {
        // A new refusal replaces the earlier one, and it stays in force for every matching
        // response until then.
        runtime().refused_response.emplace(wide_field(*refuse, "uri"), refuse->value("status", 0));
    }
}

void receive(const json& message) {
    // The driver is gone: to the host, the browser process has ended.
    if (message.is_null()) return process_failed(BROWSER_PROCESS_EXITED);
    // The null message has to be dealt with first, because value() throws on JSON that is not an
    // object. An op that matches nothing below is ignored.
    const std::string op = message.value("op", std::string());
    if (op == "view_ready") return view_ready(message);
    if (op == "view_failed") return view_failed();
    if (op == "script_added") return script_added(message);
    if (op == "navigation_starting") return navigation_starting(message);
    if (op == "resource_requested") return resource_requested(message);
    if (op == "content_loading") return content_loading(message);
    if (op == "navigation_completed") return navigation_completed(message);
    if (op == "web_message") return web_message(message);
    if (op == "new_window_requested") return new_window_requested(message);
    if (op == "process_failed") return process_failed(message.value("kind", 0));
    if (op == "fault") return fault(message);
    if (op == "report") return report_strings();
}

}  // namespace

// Stands outside the unnamed namespace so that code in other source files can link to it.
void report_missing_slot(const char* interface_name, std::size_t slot) {
    send({{"op", "missing_slot"}, {"interface", interface_name}, {"slot", slot}});
}

}  // namespace larkspur::stand_in

using namespace larkspur::stand_in;

// The runtime's entry point, as the client library exports it: whether to
// join a browser already running for the same profile, the kind of runtime,
// the user-data folder, the options (none here) and the handler that gets
// the environment. The environment comes through the handler, later, on
// this thread; a runtime that cannot start at all says so at once.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(BOOL check_running_instance, int runtime_kind,
                                                PCWSTR user_data_folder, IUnknown* options,
                                                IUnknown* handler) {
    if (handler == nullptr) return E_POINTER;
    Runtime& state = runtime();
    if (state.link == nullptr) {
        auto link = DriverLink::connect(receive);
        // The link stays null after a failed connection, so a later call tries again.
        if (!link) return link.error();
        state.link = *link;
    }
    // Can only be asked once there is a link, as its thread is the one the caller is compared
    // with.
    if (const HRESULT refused = refused_on_other_thread("CreateWebViewEnvironment");
        FAILED(refused))
        return refused;
    // The runtime keeps its profile in a folder of its own below the one given.
    const std::filesystem::path folder =
        user_data_folder != nullptr ? std::filesystem::path(user_data_folder) : L".";
    std::error_code error;
    // This overload reports through the error code instead of throwing, and a folder that already
    // exists is no error.
    std::filesystem::create_directories(folder / L"EBWebView", error);
    send({{"op", "hello"},
          {"process", ::GetCurrentProcessId()},
          {"user_data_folder", narrow(folder.wstring())},
          {"check_running_instance", check_running_instance != FALSE},
          {"runtime_kind", runtime_kind},
          {"options", options != nullptr}});
    auto* environment = make_object<Environment>(ENVIRONMENT, environment_table.get());
    // A folder that cannot be made does not fail this call: the host learns of it through the
    // handler, as access denied with a null environment.
    const HRESULT result = error ? HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) : S_OK;
    // Posted so that the entry point returns before the handler is called. The capture holds a
    // reference to the handler until then, and the environment's first reference travels along as
    // a bare pointer.
    state.link->post([handler = Held<IUnknown>(handler), environment, result] {
        ++runtime().callbacks;
        invoke_handler(handler.get(), result,
                       reinterpret_cast<IUnknown*>(SUCCEEDED(result) ? environment : nullptr));
        --runtime().callbacks;
        // Gives up the creation reference, so the environment lives on only if the host took one
        // of its own. After a failure it is destroyed here.
        release(environment);
    });
    return S_OK;
}

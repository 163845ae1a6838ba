/*
 * Runs the launcher as a Win32 application: one hidden window that receives work, one main window
 * that shows the page, and a message loop that serves both. create() starts the facilities and
 * prepares the page host, and run() then makes the main window, calls the setup hook, attaches the
 * host and loops until a quit message. Work meant for the window's thread goes through post(), and
 * an end through exit(); both only post a message to the hidden window, whose procedure does the
 * rest. Window messages are passed on to the page host, and the host's reports come back through
 * the page_ methods.
 */
#include <cstdio>

#include "platform/standard_error.hpp"
#include "platform/win32/wide.hpp"
#include "shell/page_api.hpp"
#include "shell/win32/win32_app.hpp"

namespace larkspur::shell {

std::expected<std::unique_ptr<App>, std::string> build_backend_app(AppParts parts) {
    // Joins the platform-neutral entry point to this backend, with the real page host; build_app()
    // itself takes whichever factory it is given.
    return win32::build_app(std::move(parts), win32::make_page_host);
}

}  // namespace larkspur::shell

namespace larkspur::shell::win32 {
namespace {

using platform::win32::narrow;
using platform::win32::widen;

// Messages from WM_APP upwards are left to applications, so these two cannot collide with the
// system's own.
constexpr UINT RUN_POSTED = WM_APP + 1;
constexpr UINT QUIT = WM_APP + 2;
constexpr wchar_t MESSAGE_WINDOW_CLASS[] = L"LarkspurLauncherMessages";
constexpr wchar_t MAIN_WINDOW_CLASS[] = L"LarkspurLauncherWindow";
// The icon group of the executable's resources.
constexpr WORD ICON_RESOURCE = 32512;

// Where a player gets the engine the window needs.
constexpr std::string_view RUNTIME_DOWNLOAD =
    "https://developer.microsoft.com/microsoft-edge/webview2/";

// 96 dots per inch is the 100 % scale: 800 logical pixels at 144 become 800 * 144 / 96 = 1200.
// MulDiv rounds to the nearest pixel and does not overflow in between.
int scaled(int logical, UINT dpi) {
    return MulDiv(logical, static_cast<int>(dpi), 96);
}

// The window's outer size for a client area of `width` × `height` logical
// pixels at the window's current scale.
SIZE outer_size(HWND window, int width, int height) {
    const UINT dpi = GetDpiForWindow(window);
    RECT rect{0, 0, scaled(width, dpi), scaled(height, dpi)};
    // Grows the client rectangle by the frame the window's current styles give it, so left and top
    // may turn negative; the size is therefore taken as a difference. The styles are read from the
    // window, which must exist by now.
    AdjustWindowRectExForDpi(&rect, static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)), FALSE,
                             static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE)), dpi);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

// Gives null when the executable has no such icon; register_class() deals with that.
HICON executable_icon(int size) {
    return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(ICON_RESOURCE),
                                         IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

// Registers a window class for this executable. `with_icon` marks a class for a window that is
// seen: it also gets a cursor, a background and icons, which the message window has no use for.
std::expected<void, std::string> register_class(const wchar_t* name, WNDPROC procedure,
                                                bool with_icon) {
    WNDCLASSEXW type{};
    type.cbSize = sizeof(type);
    type.lpfnWndProc = procedure;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = name;
    if (with_icon) {
        type.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        // Windows takes a system colour as a brush when it is given as its index plus one, which
        // keeps colour 0 apart from "no brush".
        type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        type.hIcon = executable_icon(GetSystemMetrics(SM_CXICON));
        type.hIconSm = executable_icon(GetSystemMetrics(SM_CXSMICON));
        // Only the large icon needs a stand-by: with no small one, Windows looks to the large one.
        if (type.hIcon == nullptr) type.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    }
    // A class that is already there is accepted, so a second application object in the same
    // process can use it.
    if (RegisterClassExW(&type) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return std::unexpected(platform::win32::last_error_text());
    }
    return {};
}

// The window procedure's object, kept in the window from its first message.
template <typename T>
T* owner_of(HWND window, UINT message, LPARAM lparam) {
    // WM_NCCREATE carries the pointer given to CreateWindowExW, which is stored for the messages
    // that follow. A top-level window gets WM_GETMINMAXINFO even before that, and then the result
    // is null, so callers have to test it. T must be the very type of the pointer passed at
    // creation, since it travels as a void pointer.
    if (message == WM_NCCREATE) {
        auto* owner = static_cast<T*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(owner));
        return owner;
    }
    return reinterpret_cast<T*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

}  // namespace

// Widens the concrete result to the App interface; an error passes through unchanged.
std::expected<std::unique_ptr<App>, std::string> build_app(AppParts parts,
                                                           PageHostFactory make_host) {
    auto app = Win32App::create(std::move(parts), std::move(make_host));
    if (!app) return std::unexpected(std::move(app.error()));
    return std::unique_ptr<App>(std::move(*app));
}

// Blocks until the player closes the box. It has no owner window, as it may be needed before there
// is one, and asks for the foreground so that it is not hidden behind other windows.
void show_start_failure(const std::string& title, const std::string& reason) {
    const std::string text = title + " cannot start: " + reason +
                             "\n\nThe launcher needs the Microsoft Edge WebView2 Runtime. Get the "
                             "Evergreen Runtime from " +
                             std::string(RUNTIME_DOWNLOAD) +
                             ", install it, and start the launcher again.";
    MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// For a page that had been running: starting again is the first advice here, and installing the
// engine anew only the second.
void show_page_failure(const std::string& title, const std::string& reason) {
    const std::string text = title + ": " + reason +
                             "\n\nStart the launcher again. If this keeps happening, install the "
                             "Microsoft Edge WebView2 Runtime again from " +
                             std::string(RUNTIME_DOWNLOAD) + ".";
    MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

Win32App::Win32App(AppParts& parts)
    : AppHandle(std::move(parts.config), std::move(parts.arguments), std::move(parts.environment)),
      setup_(std::move(parts.setup)),
      commands_(std::move(parts.commands)) {
    // These two belong to the base class, so they cannot stand in the initialiser list above and
    // are moved in here.
    states_ = std::move(parts.states);
    facilities_ = std::move(parts.facilities);
}

std::expected<std::unique_ptr<Win32App>, std::string> Win32App::create(AppParts parts,
                                                                       PageHostFactory make_host) {
    std::unique_ptr<Win32App> app(new Win32App(parts));
    // Facilities first and in order: a second process of a single-instance
    // application hands over and ends before anything else starts.
    for (const auto& facility : app->facilities_) {
        // A facility that fails ends the creation without a message box, unlike a failed prepare()
        // below. The application is then destroyed half built, which the destructor allows for.
        if (auto started = facility->start(*app); !started) {
            return std::unexpected(std::move(started.error()));
        }
    }
    if (auto prepared = app->prepare(make_host); !prepared) {
        show_start_failure(app->config_.product_name, prepared.error());
        return std::unexpected(std::move(prepared.error()));
    }
    return app;
}

// The order matters. The host goes first, so that messages sent while the main window is destroyed
// find host_ empty. The message window goes last, because WM_DESTROY of the main window calls
// exit(), which still posts to it. The null tests cover an application whose prepare() or run()
// did not get that far.
Win32App::~Win32App() {
    shut_down();
    host_.reset();
    if (main_window_ != nullptr) DestroyWindow(main_window_);
    if (message_window_ != nullptr) DestroyWindow(message_window_);
}

// Makes what has to exist before the main window: the message window first, since post() and
// exit() depend on it, then the page host. The host is only built here; run() attaches it to a
// window later.
std::expected<void, std::string> Win32App::prepare(PageHostFactory& make_host) {
    if (auto registered = register_class(MESSAGE_WINDOW_CLASS, message_window_procedure, false);
        !registered)
        return registered;
    // A child of HWND_MESSAGE is never shown and gets no broadcasts; it serves only as an address
    // for posted messages.
    message_window_ = CreateWindowExW(0, MESSAGE_WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                      nullptr, GetModuleHandleW(nullptr), this);
    if (message_window_ == nullptr) return std::unexpected(platform::win32::last_error_text());

    if (config_.assets == nullptr) return std::unexpected("the application has no page files");
    auto data_folder = local_data_folder();
    if (!data_folder) return std::unexpected(std::move(data_folder.error()));
    PageSettings settings{
        .origin = std::string(PAGE_ORIGIN),
        .start_page = config_.window.page,
        .document_start_script = page_api_script(PageTransport::web_message),
        .content_security_policy = config_.content_security_policy,
        // The runtime keeps its profile in an EBWebView folder of its own below.
        .user_data_folder = *data_folder,
#ifdef NDEBUG
        .developer_tools = false,
#else
        .developer_tools = true,
#endif
        .serve =
            [assets = config_.assets](std::string_view path) {
                // Answers the engine's requests from the application's own page files. It captures
                // the assets and not this object.
                PageFile file = serve_page_file(assets, path);
                return PageResponse{.status = file.status,
                                    .reason = std::move(file.reason),
                                    .content_type = std::move(file.content_type),
                                    .body = std::move(file.body)};
            },
    };
    auto host = make_host(std::move(settings));
    if (!host) return std::unexpected(std::move(host.error()));
    host_ = std::move(*host);
    return {};
}

// Creates the window hidden, sets up the page's window object and bridge, and only then sizes,
// places and shows it.
std::expected<void, std::string> Win32App::create_main_window() {
    const WindowConfig& config = config_.window;
    if (auto registered = register_class(MAIN_WINDOW_CLASS, main_window_procedure, true);
        !registered)
        return registered;
    DWORD style = WS_OVERLAPPEDWINDOW;
    if (!config.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    // Replaces the whole style, so an undecorated window has no sizing frame whatever `resizable`
    // says.
    if (!config.decorated) style = WS_POPUP;
    HWND window = CreateWindowExW(0, MAIN_WINDOW_CLASS, widen(config.title).c_str(), style,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (window == nullptr) return std::unexpected(platform::win32::last_error_text());
    main_window_ = window;
    // Handed out by window() as a shared pointer and so able to outlive the real window;
    // WM_DESTROY tells it when that is gone. It gets post() for work that belongs on the window's
    // thread.
    page_window_ = std::make_shared<PageWindow>(
        window, [this](std::function<void()> work) { post(std::move(work)); },
        [this] {
            if (host_) host_->focus();
        });
    bridge_ =
        MessageBridge::create(*this, commands_, page_window_, [this](const std::string& json) {
            if (host_) host_->post_json(json);
        });

    // The size is the page's, in logical pixels, at the scale of the screen
    // the window is on; the window is centred in that screen's work area.
    const SIZE size = outer_size(window, config.width, config.height);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    int x = 0;
    int y = 0;
    if (config.centered &&
        GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
        const RECT& work = monitor.rcWork;
        // The work area need not start at 0: on a second screen from 1920 to 3840, a window 1200
        // wide goes to 1920 + (1920 - 1200) / 2 = 2280.
        x = work.left + (work.right - work.left - size.cx) / 2;
        y = work.top + (work.bottom - work.top - size.cy) / 2;
    }
    // When not centred, SWP_NOMOVE makes Windows ignore x and y and keep the place it chose
    // itself.
    SetWindowPos(window, nullptr, x, y, size.cx, size.cy,
                 SWP_NOZORDER | SWP_NOACTIVATE | (config.centered ? 0 : SWP_NOMOVE));
    if (config.visible) {
        // An unfocused start shows the window without taking the keyboard from the program in use.
        ShowWindow(window, config.focused ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE);
        if (config.focused) SetForegroundWindow(window);
    }
    return {};
}

// Returns the exit code once the loop has ended. Failures before the loop do not return early:
// they call exit(), whose posted message the loop below then picks up.
int Win32App::run() {
    // The window, then the setup hook, then the page: what the hook stores
    // (a play link the launcher was started with) is there when the page asks.
    if (auto created = create_main_window(); !created) {
        fail("the window could not be created: " + created.error());
    } else if (auto ready = setup_ ? setup_(*this) : std::expected<void, std::string>{}; !ready) {
        platform::write_standard_error("error while running the setup hook: " + ready.error() +
                                       "\n");
        exit(1);
    } else {
        // From here on the host reports to this object through page_host_ready(),
        // page_host_failed(), page_message() and page_started().
        host_->attach(main_window_, *this);
    }
    MSG message;
    // GetMessageW gives 0 for the quit message and -1 for an error; either ends the loop.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // The destructor calls shut_down() again, so it has to bear being called twice.
    shut_down();
    return exit_code_.load();
}

// Shows the reason, writes it to standard error and asks for the end with code 1. The box comes
// first and runs a message loop of its own, so posted work can still run while it is open.
void Win32App::fail(const std::string& reason, Failure failure) {
    if (failure == Failure::page_stopped) {
        show_page_failure(config_.product_name, reason);
    } else {
        show_start_failure(config_.product_name, reason);
    }
    platform::write_standard_error("error while running the launcher: " + reason + "\n");
    exit(1);
}

// Knows the one configured label and gives null for others, and also for that one until
// create_main_window() has run.
std::shared_ptr<Window> Win32App::window(std::string_view label) {
    if (label != config_.window.label) return nullptr;
    return page_window_;
}

void Win32App::emit(std::string_view event, std::string payload_json) {
    // The event's name is copied, as the view may be gone when the work runs. Page and listeners
    // are both told on the window's thread, in the order of the emit() calls; without a bridge
    // only the listeners hear of it.
    post([this, event = std::string(event), payload = std::move(payload_json)] {
        if (bridge_) bridge_->send_event(event, payload);
        notify_listeners(event, payload);
    });
}

// May be called from any thread. The work is queued before the message is posted, so the message
// cannot be handled while its work is still missing. It goes to a window and not to the thread,
// since the loops of message boxes and window dragging drop thread messages.
void Win32App::post(std::function<void()> work) {
    {
        std::lock_guard lock(posted_mutex_);
        posted_.push_back(std::move(work));
    }
    PostMessageW(message_window_, RUN_POSTED, 0, 0);
}

// Empties the queue, including work added meanwhile, so a later RUN_POSTED may find nothing and
// simply returns. Each item is taken out under the lock but run without it: work that calls post()
// would otherwise block on the mutex, and a nested message loop cannot run the same item twice.
void Win32App::run_posted() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(posted_mutex_);
            if (posted_.empty()) return;
            work = std::move(posted_.front());
            posted_.pop_front();
        }
        work();
    }
}

// Only asks for the end: the call returns and the loop stops later. PostQuitMessage acts on the
// calling thread alone, so the request goes through the message window to reach the right one.
// With several calls before the loop ends, the last code counts.
void Win32App::exit(int code) {
    exit_code_ = code;
    PostMessageW(message_window_, QUIT, 0, 0);
}

LRESULT CALLBACK Win32App::message_window_procedure(HWND window, UINT message, WPARAM wparam,
                                                    LPARAM lparam) {
    auto* app = owner_of<Win32App>(window, message, lparam);
    if (app != nullptr) {
        if (message == RUN_POSTED) {
            app->run_posted();
            return 0;
        }
        if (message == QUIT) {
            PostQuitMessage(0);
            return 0;
        }
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT CALLBACK Win32App::main_window_procedure(HWND window, UINT message, WPARAM wparam,
                                                 LPARAM lparam) {
    auto* app = owner_of<Win32App>(window, message, lparam);
    // Messages from before WM_NCCREATE have no owner yet and get the default treatment.
    if (app == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    return app->on_main_window_message(window, message, wparam, lparam);
}

LRESULT Win32App::on_main_window_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_GETMINMAXINFO: {
            const WindowConfig& config = config_.window;
            // The limit applies to the outer size, while the configuration gives the page's, so it
            // is converted at the present scale each time Windows asks.
            const SIZE least = outer_size(window, config.min_width, config.min_height);
            auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
            limits->ptMinTrackSize = {least.cx, least.cy};
            return 0;
        }
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            // Windows suggests a rectangle that fits the new scale. Taking it brings a WM_SIZE,
            // which in turn resizes the page.
            SetWindowPos(window, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SIZE:
            if (host_) {
                RECT client{};
                GetClientRect(window, &client);
                host_->resize(client);
                // A minimised window counts as hidden, so the host is told not to show the page
                // until it is restored.
                host_->set_visible(wparam != SIZE_MINIMIZED && IsWindowVisible(window));
            }
            return 0;
        case WM_SHOWWINDOW:
            // This arrives before the window's state changes, so wparam tells what it is about to
            // be and IsWindowVisible would still give the old answer.
            if (host_) host_->set_visible(wparam != FALSE && !IsIconic(window));
            return DefWindowProcW(window, message, wparam, lparam);
        case WM_MOVE:
            if (host_) host_->moved();
            return 0;
        case WM_ACTIVATE: {
            // The default gives the window itself the focus; the page wants it.
            const LRESULT result = DefWindowProcW(window, message, wparam, lparam);
            // The high word is set for a minimised window, which can be activated without there
            // being a page to focus.
            if (host_ && LOWORD(wparam) != WA_INACTIVE && HIWORD(wparam) == 0) host_->focus();
            return result;
        }
        case WM_SETFOCUS:
            if (host_) host_->focus();
            return 0;
        case WM_DESTROY:
            // Holders of the shared page window learn that the handle is no longer valid, and
            // clearing main_window_ keeps the destructor from destroying it twice.
            if (page_window_) page_window_->destroyed();
            main_window_ = nullptr;
            // Closing the window ends the application.
            exit(exit_code_.load());
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

// The engine reports from inside its own callbacks: the player hears of it,
// and the engine is let go, from the message loop.
void Win32App::page_host_ready(std::expected<void, std::string> result) {
    // Success needs no action; the page then makes itself known through page_started() and
    // page_message().
    if (!result)
        post([this, reason = result.error()] { fail("the page could not be shown: " + reason); });
}

void Win32App::page_host_failed(std::string reason) {
    post([this, reason = std::move(reason)] {
        fail("the page stopped: " + reason, Failure::page_stopped);
    });
}

void Win32App::page_message(std::string text) {
    if (bridge_) bridge_->receive(text);
}

void Win32App::page_started() {
    if (bridge_) bridge_->page_started();
}

}  // namespace larkspur::shell::win32

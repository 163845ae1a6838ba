// window-probe.exe: looks at the top-level windows of the Wine desktop it runs
// in and acts on them, for Linux tests that start a Windows program in the
// same Wine prefix and check its window (support/wine_desktop.hpp).
//
//   window-probe.exe [--pid=N] [--class=NAME] <command> [arguments...]
//
// A window is found by its exact title, and by its class and the Windows id of
// its process when given. Each command prints one line of JSON on standard
// output and exits 0, or prints {"error": ...} and exits 1 (not found, timed
// out, refused) or 2 (wrong usage).
//
//   list                          every visible top-level window
//   wait <title> [timeout_ms]     the window, once it is visible
//   resize <title> <w> <h>        SetWindowPos to that outer size, then the window
//   move <title> <x> <y>          SetWindowPos to that place on the screen, then
//                                 the window
//   minimize|restore <title>      WM_SYSCOMMAND as the title-bar buttons send it
//   foreground <title> [timeout_ms]
//                                 SetForegroundWindow, then the window once it
//                                 is in the foreground or the time is up
//   close <title> [timeout_ms]    WM_CLOSE as the close button sends it; "gone"
//                                 tells whether the window went within the time
//   dialog <title> [timeout_ms]   a message box (#32770): its text and buttons
//   press <title> <button>        BM_CLICK on the message box's button of that
//                                 text ("&" marks ignored)
//
// Sizes are in logical pixels: the probe is not DPI-aware, so Windows scales
// what it reports of a DPI-aware window to 96 dots per inch.
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

#include "platform/win32/wide.hpp"

namespace {

constexpr DWORD DEFAULT_TIMEOUT_MS = 10000;
constexpr DWORD POLL_MS = 50;
constexpr UINT SEND_TIMEOUT_MS = 5000;
constexpr wchar_t MESSAGE_BOX_CLASS[] = L"#32770";

using larkspur::platform::win32::narrow;

std::string json_string(std::wstring_view text) {
    std::string out = "\"";
    for (const unsigned char c : narrow(text)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            constexpr char HEX[] = "0123456789abcdef";
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + '"';
}

// One JSON object, built field by field.
class Answer {
public:
    Answer& add(std::string_view key, std::string_view json) {
        if (!body_.empty()) body_ += ',';
        body_ += '"';
        body_ += key;
        body_ += "\":";
        body_ += json;
        return *this;
    }
    Answer& add(std::string_view key, std::wstring_view text) {
        return add(key, json_string(text));
    }
    Answer& add(std::string_view key, const wchar_t* text) { return add(key, json_string(text)); }
    Answer& add(std::string_view key, long long number) {
        return add(key, std::string_view(std::to_string(number)));
    }
    Answer& add(std::string_view key, bool flag) {
        return add(key, std::string_view(flag ? "true" : "false"));
    }
    std::string json() const { return '{' + body_ + '}'; }

private:
    std::string body_;
};

int print(const Answer& answer, int status = 0) {
    // Written as bytes: a line feed alone, whatever the C runtime's text mode.
    const std::string line = answer.json() + '\n';
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()),
                &written, nullptr);
    return status;
}

int fail(std::wstring_view reason, int status = 1) {
    return print(Answer().add("error", reason), status);
}

std::wstring window_text(HWND window) {
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

// The text of another process's control, which only WM_GETTEXT gives.
std::wstring control_text(HWND control) {
    DWORD_PTR length = 0;
    ::SendMessageTimeoutW(control, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, SEND_TIMEOUT_MS,
                          &length);
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    ::SendMessageTimeoutW(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                          SMTO_ABORTIFHUNG, SEND_TIMEOUT_MS, &copied);
    text.resize(copied);
    return text;
}

std::wstring class_of(HWND window) {
    wchar_t name[256] = {};
    return std::wstring(name, static_cast<std::size_t>(::GetClassNameW(window, name, 256)));
}

DWORD process_of(HWND window) {
    DWORD id = 0;
    ::GetWindowThreadProcessId(window, &id);
    return id;
}

struct Filter {
    std::wstring title;
    std::optional<std::wstring> class_name;
    std::optional<DWORD> process;
};

bool matches(HWND window, const Filter& filter) {
    if (window_text(window) != filter.title) return false;
    if (filter.class_name && class_of(window) != *filter.class_name) return false;
    return !filter.process || process_of(window) == *filter.process;
}

std::vector<HWND> top_level_windows() {
    std::vector<HWND> windows;
    ::EnumWindows(
        [](HWND window, LPARAM list) {
            reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&windows));
    return windows;
}

// The first visible window that matches, looking again until the time is up.
HWND wait_for(const Filter& filter, DWORD timeout_ms) {
    const ULONGLONG deadline = ::GetTickCount64() + timeout_ms;
    while (true) {
        for (HWND window : top_level_windows())
            if (::IsWindowVisible(window) && matches(window, filter)) return window;
        if (::GetTickCount64() >= deadline) return nullptr;
        ::Sleep(POLL_MS);
    }
}

std::string rect_json(const RECT& rect) {
    return Answer()
        .add("x", static_cast<long long>(rect.left))
        .add("y", static_cast<long long>(rect.top))
        .add("width", static_cast<long long>(rect.right - rect.left))
        .add("height", static_cast<long long>(rect.bottom - rect.top))
        .json();
}

Answer describe(HWND window) {
    RECT outer{};
    ::GetWindowRect(window, &outer);
    RECT client{};
    ::GetClientRect(window, &client);
    const LONG_PTR style = ::GetWindowLongPtrW(window, GWL_STYLE);
    return Answer()
        .add("title", window_text(window))
        .add("class", class_of(window))
        .add("pid", static_cast<long long>(process_of(window)))
        .add("window", rect_json(outer))
        .add("client", rect_json(client))
        .add("visible", ::IsWindowVisible(window) != FALSE)
        .add("minimized", ::IsIconic(window) != FALSE)
        .add("maximized", ::IsZoomed(window) != FALSE)
        .add("resizable", (style & WS_THICKFRAME) != 0)
        .add("maximize_box", (style & WS_MAXIMIZEBOX) != 0)
        .add("minimize_box", (style & WS_MINIMIZEBOX) != 0)
        .add("foreground", ::GetForegroundWindow() == window);
}

std::wstring without_mnemonics(std::wstring_view text) {
    std::wstring out;
    for (const wchar_t c : text)
        if (c != L'&') out += c;
    return out;
}

std::vector<HWND> children_of_class(HWND parent, std::wstring_view name) {
    struct Search {
        std::wstring_view name;
        std::vector<HWND> found;
    } search{name, {}};
    ::EnumChildWindows(
        parent,
        [](HWND child, LPARAM data) {
            auto* s = reinterpret_cast<Search*>(data);
            if (::CompareStringOrdinal(class_of(child).c_str(), -1, s->name.data(),
                                       static_cast<int>(s->name.size()), TRUE) == CSTR_EQUAL)
                s->found.push_back(child);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::optional<DWORD> number(const std::wstring& text) {
    wchar_t* end = nullptr;
    const unsigned long value = std::wcstoul(text.c_str(), &end, 10);
    if (text.empty() || *end != L'\0') return std::nullopt;
    return static_cast<DWORD>(value);
}

DWORD timeout_argument(std::span<const std::wstring> arguments, std::size_t index) {
    if (arguments.size() <= index) return DEFAULT_TIMEOUT_MS;
    return number(arguments[index]).value_or(DEFAULT_TIMEOUT_MS);
}

std::wstring not_found(const Filter& filter) {
    return L"no visible window titled \"" + filter.title + L"\"";
}

// The commands. `arguments` are what follows the title.

int list_windows(const Filter& filter, std::span<const std::wstring>) {
    std::string items;
    for (HWND window : top_level_windows()) {
        if (!::IsWindowVisible(window)) continue;
        if (filter.class_name && class_of(window) != *filter.class_name) continue;
        if (filter.process && process_of(window) != *filter.process) continue;
        items += (items.empty() ? "" : ",") + describe(window).json();
    }
    return print(Answer().add("windows", std::string_view("[" + items + "]")));
}

int wait_window(const Filter& filter, std::span<const std::wstring> arguments) {
    HWND window = wait_for(filter, timeout_argument(arguments, 0));
    if (window == nullptr) return fail(not_found(filter));
    return print(describe(window));
}

int resize_window(const Filter& filter, std::span<const std::wstring> arguments) {
    const auto width = number(arguments[0]);
    const auto height = number(arguments[1]);
    if (!width || !height) return fail(L"resize takes a width and a height in pixels", 2);
    HWND window = wait_for(filter, 0);
    if (window == nullptr) return fail(not_found(filter));
    if (!::SetWindowPos(window, nullptr, 0, 0, static_cast<int>(*width), static_cast<int>(*height),
                        SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE))
        return fail(L"SetWindowPos failed");
    return print(describe(window));
}

int move_window(const Filter& filter, std::span<const std::wstring> arguments) {
    const auto x = number(arguments[0]);
    const auto y = number(arguments[1]);
    if (!x || !y) return fail(L"move takes a place on the screen in pixels", 2);
    HWND window = wait_for(filter, 0);
    if (window == nullptr) return fail(not_found(filter));
    if (!::SetWindowPos(window, nullptr, static_cast<int>(*x), static_cast<int>(*y), 0, 0,
                        SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE))
        return fail(L"SetWindowPos failed");
    return print(describe(window));
}

int system_command(const Filter& filter, WPARAM command) {
    HWND window = wait_for(filter, 0);
    if (window == nullptr) return fail(not_found(filter));
    DWORD_PTR result = 0;
    if (!::SendMessageTimeoutW(window, WM_SYSCOMMAND, command, 0, SMTO_ABORTIFHUNG, SEND_TIMEOUT_MS,
                               &result))
        return fail(L"the window did not answer WM_SYSCOMMAND");
    return print(describe(window));
}

int minimize_window(const Filter& filter, std::span<const std::wstring>) {
    return system_command(filter, SC_MINIMIZE);
}

int restore_window(const Filter& filter, std::span<const std::wstring>) {
    return system_command(filter, SC_RESTORE);
}

// With a window manager Wine asks it to activate the window, and the
// foreground changes once it has: the answer waits for that.
int foreground_window(const Filter& filter, std::span<const std::wstring> arguments) {
    HWND window = wait_for(filter, 0);
    if (window == nullptr) return fail(not_found(filter));
    const bool done = ::SetForegroundWindow(window) != FALSE;
    const ULONGLONG deadline = ::GetTickCount64() + timeout_argument(arguments, 0);
    while (::GetForegroundWindow() != window && ::GetTickCount64() < deadline)
        ::Sleep(POLL_MS);
    return print(describe(window).add("set_foreground", done));
}

int close_window(const Filter& filter, std::span<const std::wstring> arguments) {
    HWND window = wait_for(filter, 0);
    if (window == nullptr) return fail(not_found(filter));
    if (!::PostMessageW(window, WM_CLOSE, 0, 0)) return fail(L"PostMessage failed");
    const ULONGLONG deadline = ::GetTickCount64() + timeout_argument(arguments, 0);
    while (::IsWindow(window) && ::GetTickCount64() < deadline)
        ::Sleep(POLL_MS);
    return print(Answer().add("gone", ::IsWindow(window) == FALSE));
}

// A message box's text is its one Static control that is not its icon.
std::wstring message_box_text(HWND box) {
    for (HWND control : children_of_class(box, L"Static")) {
        if ((::GetWindowLongPtrW(control, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) continue;
        if (std::wstring text = control_text(control); !text.empty()) return text;
    }
    return {};
}

int show_dialog(const Filter& filter, std::span<const std::wstring> arguments) {
    HWND box = wait_for(filter, timeout_argument(arguments, 0));
    if (box == nullptr) return fail(not_found(filter));
    std::string buttons;
    for (HWND button : children_of_class(box, L"Button"))
        if (::IsWindowVisible(button))
            buttons += (buttons.empty() ? "" : ",") + json_string(control_text(button));
    return print(describe(box)
                     .add("text", message_box_text(box))
                     .add("buttons", std::string_view("[" + buttons + "]")));
}

int press_button(const Filter& filter, std::span<const std::wstring> arguments) {
    HWND box = wait_for(filter, 0);
    if (box == nullptr) return fail(not_found(filter));
    const std::wstring wanted = without_mnemonics(arguments[0]);
    for (HWND button : children_of_class(box, L"Button")) {
        if (!::IsWindowVisible(button) || without_mnemonics(control_text(button)) != wanted)
            continue;
        DWORD_PTR result = 0;
        if (!::SendMessageTimeoutW(button, BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, SEND_TIMEOUT_MS,
                                   &result))
            return fail(L"the button did not answer BM_CLICK");
        return print(Answer().add("pressed", wanted));
    }
    return fail(L"no button \"" + wanted + L"\" in \"" + filter.title + L"\"");
}

struct Command {
    std::wstring_view name;
    bool takes_title;
    std::size_t least_arguments;  // after the title
    std::size_t most_arguments;
    const wchar_t* default_class;  // looked for unless --class names another
    int (*run)(const Filter&, std::span<const std::wstring>);
};

constexpr Command COMMANDS[] = {
    {L"list", false, 0, 0, nullptr, list_windows},
    {L"wait", true, 0, 1, nullptr, wait_window},
    {L"resize", true, 2, 2, nullptr, resize_window},
    {L"move", true, 2, 2, nullptr, move_window},
    {L"minimize", true, 0, 0, nullptr, minimize_window},
    {L"restore", true, 0, 0, nullptr, restore_window},
    {L"foreground", true, 0, 1, nullptr, foreground_window},
    {L"close", true, 0, 1, nullptr, close_window},
    {L"dialog", true, 0, 1, MESSAGE_BOX_CLASS, show_dialog},
    {L"press", true, 1, 1, MESSAGE_BOX_CLASS, press_button},
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring> arguments(argv + 1, argv + argc);
    Filter filter;
    std::size_t next = 0;
    for (; next < arguments.size() && arguments[next].starts_with(L"--"); ++next) {
        const std::wstring& option = arguments[next];
        if (option.starts_with(L"--pid=")) {
            filter.process = number(option.substr(6));
            if (!filter.process) return fail(L"--pid takes a number", 2);
        } else if (option.starts_with(L"--class=")) {
            filter.class_name = option.substr(8);
        } else {
            return fail(L"unknown option " + option, 2);
        }
    }
    if (next == arguments.size()) return fail(L"no command", 2);
    const std::wstring& name = arguments[next++];
    for (const Command& command : COMMANDS) {
        if (command.name != name) continue;
        if (command.takes_title) {
            if (next == arguments.size()) return fail(name + L" takes a window title", 2);
            filter.title = arguments[next++];
        }
        const std::span<const std::wstring> rest(arguments.begin() + next, arguments.end());
        if (rest.size() < command.least_arguments || rest.size() > command.most_arguments)
            return fail(L"wrong number of arguments for " + name, 2);
        if (!filter.class_name && command.default_class) filter.class_name = command.default_class;
        return command.run(filter, rest);
    }
    return fail(L"unknown command " + name, 2);
}

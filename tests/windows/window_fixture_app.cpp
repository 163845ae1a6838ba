// A small Windows GUI program for the tests of the window tooling
// (window-probe.exe, support/wine_desktop.hpp): what they find, measure and
// press is this program's, so that they check the tooling itself.
//
//   window-fixture-app.exe
//       a resizable window titled "Probe Window", 800x600 outside, which
//       refuses to become smaller than that (WM_GETMINMAXINFO); exits 0 once
//       it is closed
//   window-fixture-app.exe --message-box <title> <text>
//       a message box with an OK button and an error icon, as the launcher
//       shows one before it gives up; exits 1 once it is dismissed
#include <string_view>

#include <windows.h>

// shellapi.h needs windows.h before it.
#include <shellapi.h>

namespace {

constexpr wchar_t WINDOW_CLASS[] = L"LarkspurWindowFixture";
constexpr wchar_t WINDOW_TITLE[] = L"Probe Window";
constexpr int WIDTH = 800;
constexpr int HEIGHT = 600;

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case WM_GETMINMAXINFO: {
            auto* limits = reinterpret_cast<MINMAXINFO*>(l);
            limits->ptMinTrackSize = {WIDTH, HEIGHT};
            return 0;
        }
        case WM_DESTROY:
            ::PostQuitMessage(0);
            return 0;
        default:
            return ::DefWindowProcW(window, message, w, l);
    }
}

int show_window(HINSTANCE instance) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = WINDOW_CLASS;
    if (::RegisterClassExW(&window_class) == 0) return 3;
    HWND window =
        ::CreateWindowExW(0, WINDOW_CLASS, WINDOW_TITLE, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                          CW_USEDEFAULT, WIDTH, HEIGHT, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return 3;
    ::ShowWindow(window, SW_SHOWNORMAL);
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return static_cast<int>(message.wParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv != nullptr && argc == 4 && std::wstring_view(argv[1]) == L"--message-box") {
        ::MessageBoxW(nullptr, argv[3], argv[2], MB_OK | MB_ICONERROR);
        return 1;
    }
    if (argc != 1) return 2;
    return show_window(instance);
}

#include "shell/win32/win32_app.hpp"

namespace larkspur::shell::win32 {
namespace {

// Windows lets a program take the foreground only in some cases (it was
// given leave, or it owns the foreground now). A launcher brought back by a
// second process has leave from it; one whose game has just ended has not,
// so it joins the input of the foreground window's thread for the moment it
// takes the foreground, which Windows then allows.
void bring_to_front(HWND window) {
    if (SetForegroundWindow(window) && GetForegroundWindow() == window) return;
    const DWORD own = GetCurrentThreadId();
    const HWND foreground = GetForegroundWindow();
    const DWORD other = foreground == nullptr ? 0 : GetWindowThreadProcessId(foreground, nullptr);
    const bool joined = other != 0 && other != own && AttachThreadInput(own, other, TRUE);
    BringWindowToTop(window);
    SetForegroundWindow(window);
    SetFocus(window);
    if (joined) AttachThreadInput(own, other, FALSE);
}

}  // namespace

void PageWindow::on_main(std::function<void(HWND)> operation) {
    post_([self = this, window = window_, operation = std::move(operation)] {
        if (!self->destroyed_) operation(window);
    });
}

void PageWindow::unminimize() {
    on_main([](HWND window) {
        if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
    });
}

void PageWindow::hide() {
    on_main([](HWND window) { ShowWindow(window, SW_HIDE); });
}

void PageWindow::show() {
    on_main([](HWND window) { ShowWindow(window, SW_SHOW); });
}

void PageWindow::set_focus() {
    on_main([this](HWND window) {
        bring_to_front(window);
        focus_page_();
    });
}

}  // namespace larkspur::shell::win32

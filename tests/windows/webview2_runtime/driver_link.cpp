#include "windows/webview2_runtime/driver_link.hpp"

#include <cstdlib>
#include <string_view>
#include <thread>

#include <ws2tcpip.h>

namespace larkspur::stand_in {
namespace {

constexpr UINT RUN_QUEUED = WM_APP + 1;
constexpr wchar_t WINDOW_CLASS[] = L"LarkspurStandInRuntimeLink";

HRESULT last_socket_error() {
    return HRESULT_FROM_WIN32(static_cast<DWORD>(::WSAGetLastError()));
}

}  // namespace

std::expected<DriverLink*, HRESULT> DriverLink::connect(Receive receive) {
    const char* address = std::getenv("LARKSPUR_WEBVIEW2_DRIVER");
    if (address == nullptr) return std::unexpected(HRESULT_FROM_WIN32(ERROR_ENVVAR_NOT_FOUND));
    const std::string_view text = address;
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::unexpected(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    const std::string host(text.substr(0, colon));
    const std::string port(text.substr(colon + 1));

    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::unexpected(E_FAIL);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return std::unexpected(last_socket_error());
    const SOCKET socket = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (socket == INVALID_SOCKET || ::connect(socket, found->ai_addr, found->ai_addrlen) != 0) {
        const HRESULT reason = last_socket_error();
        if (socket != INVALID_SOCKET) ::closesocket(socket);
        ::freeaddrinfo(found);
        return std::unexpected(reason);
    }
    ::freeaddrinfo(found);
    const BOOL no_delay = TRUE;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay),
                 sizeof no_delay);

    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = window_procedure;
    type.hInstance = ::GetModuleHandleW(nullptr);
    type.lpszClassName = WINDOW_CLASS;
    ::RegisterClassExW(&type);
    const HWND window = ::CreateWindowExW(0, WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                          nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr) {
        const HRESULT reason = HRESULT_FROM_WIN32(::GetLastError());
        ::closesocket(socket);
        return std::unexpected(reason);
    }
    auto* link = new DriverLink(socket, window, std::move(receive));
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(link));
    std::thread([link] { link->read(); }).detach();
    return link;
}

DriverLink::DriverLink(SOCKET socket, HWND window, Receive receive)
    : socket_(socket),
      window_(window),
      thread_(::GetCurrentThreadId()),
      receive_(std::move(receive)) {}

void DriverLink::send(const nlohmann::json& message) {
    const std::string line = message.dump() + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        const int done =
            ::send(socket_, line.data() + sent, static_cast<int>(line.size() - sent), 0);
        if (done <= 0) return;
        sent += static_cast<std::size_t>(done);
    }
}

void DriverLink::post(std::function<void()> work) {
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(std::move(work));
    }
    ::PostMessageW(window_, RUN_QUEUED, 0, 0);
}

void DriverLink::read() {
    std::string buffered;
    char chunk[65536];
    while (true) {
        const int got = ::recv(socket_, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        buffered.append(chunk, static_cast<std::size_t>(got));
        for (auto end = buffered.find('\n'); end != std::string::npos; end = buffered.find('\n')) {
            auto message = nlohmann::json::parse(buffered.substr(0, end), nullptr, false);
            buffered.erase(0, end + 1);
            if (message.is_discarded()) continue;
            post([this, message = std::move(message)] { receive_(message); });
        }
    }
    post([this] { receive_(nullptr); });
}

void DriverLink::run_queued() {
    while (true) {
        std::function<void()> work;
        {
            std::lock_guard lock(queue_mutex_);
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
}

LRESULT CALLBACK DriverLink::window_procedure(HWND window, UINT message, WPARAM wparam,
                                              LPARAM lparam) {
    if (message == RUN_QUEUED) {
        if (auto* link = reinterpret_cast<DriverLink*>(::GetWindowLongPtrW(window, GWLP_USERDATA)))
            link->run_queued();
        return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace larkspur::stand_in

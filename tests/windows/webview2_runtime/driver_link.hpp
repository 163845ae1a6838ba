#pragma once

// The stand-in runtime's link to its driver, the program on the test
// machine that runs the browser (driver.mjs): one TCP connection to the
// address in LARKSPUR_WEBVIEW2_DRIVER ("127.0.0.1:<port>"), one JSON object
// a line each way. Lines from the driver reach the thread that made the
// link through that thread's message loop, in the order they came, as the
// runtime's events reach its host. Everything but the reading runs on that
// thread.

#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>
#include <windows.h>
#include <winsock2.h>

namespace larkspur::stand_in {

class DriverLink {
public:
    // Called on the link's thread with each line from the driver, and with
    // a null value once when the driver is gone.
    using Receive = std::function<void(const nlohmann::json&)>;

    // Connects; the HRESULT says why not (no address given, or refused).
    // The link is never deleted.
    static std::expected<DriverLink*, HRESULT> connect(Receive receive);

    DriverLink(const DriverLink&) = delete;
    DriverLink& operator=(const DriverLink&) = delete;
    // Never run while the reader lives: the link stays for the life of the
    // process, as the runtime's browser does for its host.
    ~DriverLink() = delete;

    void send(const nlohmann::json& message);

    // Runs `work` on the link's thread from its message loop, after the
    // call that posts it has returned.
    void post(std::function<void()> work);

    DWORD thread() const { return thread_; }

private:
    DriverLink(SOCKET socket, HWND window, Receive receive);

    static LRESULT CALLBACK window_procedure(HWND, UINT, WPARAM, LPARAM);
    void read();
    void run_queued();

    SOCKET socket_;
    HWND window_;
    DWORD thread_;
    Receive receive_;
    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace larkspur::stand_in

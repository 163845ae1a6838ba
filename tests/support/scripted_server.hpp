// An HTTP/1.1 server inside the test process for what a real server cannot be
// told to do on demand: accept and stay silent, send a body slowly or in pieces,
// cut a body off before its announced length, end a body by closing the
// connection, answer with any status, headers and body, and record the requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace larkspur::fixtures {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it. Requests carry no body.
struct ScriptedRequest {
    std::string method;   // "GET"
    std::string target;   // "/path?query", exactly as sent
    std::string version;  // "HTTP/1.1"
    HeaderList headers;   // in the order sent; values without surrounding blanks

    // Value of the first header called `name`, compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

// How respond() frames the body.
enum class BodyLength {
    // Adds "Content-Length: <body size>" unless the caller's headers already
    // have a Content-Length (for a body cut off before the announced length,
    // pass a larger one) or a Transfer-Encoding (the caller then encodes).
    automatic,
    // Sends no Content-Length: the body ends when the connection closes.
    none,
};

class ScriptedServer;

// The handler's end of one accepted connection. Every call is interruptible:
// when the server is being destroyed, send() and pause() return false and
// stay_silent() returns, so that a handler written with these calls always ends
// promptly. (A handler must not sleep with std::this_thread::sleep_for: use
// pause().) After the handler returns the server closes the connection.
class Connection {
public:
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Writes raw bytes. Returns false once the peer is gone or the server is
    // stopping. Never raises SIGPIPE.
    bool send(std::string_view bytes);

    // Writes a complete response: status line with the usual reason phrase,
    // `headers` as given, Content-Length according to `length`, and
    // "Connection: close" (unless `headers` has a Connection header), then the
    // body. For a HEAD request the body is left out (its length is still
    // announced). Returns false if the peer went away.
    bool respond(int status, const HeaderList& headers = {}, std::string_view body = {},
                 BodyLength length = BodyLength::automatic);

    // Writes only the status line, `headers` and "Connection: close" (unless
    // given), and the blank line; adds no Content-Length. Stream the body
    // afterwards with send() and pause():
    //   conn.send_head(200, {{"Content-Length", "8"}});
    //   conn.send("abcd"); conn.pause(500ms); conn.send("efgh");
    bool send_head(int status, const HeaderList& headers = {});

    // Sleeps for `duration`; returns false early if the server is stopping.
    bool pause(std::chrono::milliseconds duration);

    // Blocks, sending nothing, until the peer closes the connection or the
    // server is stopping. Whatever the peer sends meanwhile is discarded.
    void stay_silent();

    // The request this connection carried.
    const ScriptedRequest& request() const { return request_; }

private:
    friend class ScriptedServer;
    Connection(ScriptedServer& server, int fd, const ScriptedRequest& request)
        : server_(server), fd_(fd), request_(request) {}

    ScriptedServer& server_;
    int fd_;
    const ScriptedRequest& request_;
};

// Listens on 127.0.0.1 on a free port from construction on. Each accepted
// connection is served by its own thread: it reads the request head (up to the
// blank line), records the request, calls the handler and closes the
// connection. The handler therefore runs concurrently for concurrent
// connections and must be thread-safe. A connection that closes before sending
// a complete head is neither recorded nor handed to the handler. An exception
// escaping the handler is reported as a test failure.
//
//   ScriptedServer server([](const ScriptedRequest&, Connection& conn) {
//       conn.respond(503, {{"Retry-After", "1"}}, "busy");
//   });
//   client.get(server.url("/VERSION"));  EXPECT_EQ(server.requests().size(), 1);
//
// The destructor stops accepting, wakes every handler that is in send(),
// pause() or stay_silent(), and joins all threads, also while clients are still
// connected. Neither copyable nor movable. The constructor throws
// std::system_error if it cannot listen.
class ScriptedServer {
public:
    using Handler = std::function<void(const ScriptedRequest&, Connection&)>;

    explicit ScriptedServer(Handler handler);
    ~ScriptedServer();

    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" + path
    std::string url(std::string_view path) const;

    // A copy of the requests read so far, in arrival order. A request is
    // recorded before its handler is called.
    std::vector<ScriptedRequest> requests() const;

private:
    friend class Connection;

    void accept_loop();
    void serve(int fd);
    // poll()s `fd` for `events` together with the stop signal. Returns the
    // revents of `fd`, 0 on timeout, or -1 if the server is stopping.
    int wait_for(int fd, short events, int timeout_ms) const;
    bool stopping() const { return stopping_.load(); }

    Handler handler_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;  // eventfd, readable once the server is stopping
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::vector<ScriptedRequest> requests_;
    std::vector<std::thread> connection_threads_;
    std::thread accept_thread_;
};

// A plain socket client for low-level checks: connects to 127.0.0.1:`port`,
// writes `request` verbatim, and returns every byte received until the server
// closes the connection. Fails on a connection error or if the whole exchange
// takes longer than `timeout`.
std::expected<std::string, std::string> raw_http_exchange(
    std::uint16_t port, std::string_view request,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sends `body` in pieces of `lengths`, each one only once `reported` has
// counted the pieces before it, so that a test sees every piece arrive on its
// own. False when the connection or the server went away first.
bool send_in_step(Connection& connection, std::string_view body,
                  std::initializer_list<std::size_t> lengths, const std::atomic<int>& reported);

}  // namespace larkspur::fixtures

/*
 * Runs a small HTTP/1.1 server on a loopback port and lets a handler supplied by the test decide
 * what each connection gets. One thread accepts; accepted connections run serve() on threads of
 * their own, which reads one request head, records it, calls the handler with a Connection to
 * answer through, and closes. Socket waits and pauses also watch an eventfd, which the destructor
 * makes readable so that it can join the threads. mutex_ guards the recorded requests and the
 * thread list. raw_http_exchange() is the client side, usable against any loopback port.
 */
#include "support/scripted_server.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace larkspur::fixtures {

namespace {

using Clock = std::chrono::steady_clock;

// Checked between reads of up to 4096 bytes, so the buffer can pass this limit by one read before
// the connection is dropped without an answer.
constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
// How long a finished connection keeps reading what the peer still sends, so
// that closing it does not turn into a reset that could destroy response bytes
// the peer has not read yet.
constexpr int LINGER_MS = 2000;

// Folds ASCII letters only, which is enough for header names and does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool has_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return true;
    }
    return false;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 410:
            return "Gone";
        case 413:
            return "Content Too Large";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Unknown";
    }
}

std::string make_head(int status, const HeaderList& headers,
                      std::optional<std::size_t> content_length) {
    // A status that reason_phrase() does not list still gets a well-formed line, such as "HTTP/1.1
    // 418 Unknown".
    std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
    head += reason_phrase(status);
    head += "\r\n";
    for (const auto& [name, value] : headers) {
        head += name + ": " + value + "\r\n";
    }
    // With no length and no such header from the caller, the end of the body is marked by closing
    // the connection, which the default "Connection: close" announces.
    if (content_length) head += "Content-Length: " + std::to_string(*content_length) + "\r\n";
    if (!has_header(headers, "Connection")) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

// Parses a request head (without the blank line that ends it).
std::optional<ScriptedRequest> parse_head(std::string_view head) {
    // Cuts one line off the front of `head`, which it changes through the capture. Lines may end
    // in "\r\n" or a bare "\n"; the last one may have no ending at all, and then `head` becomes
    // empty and ends the loop below.
    auto next_line = [&head]() {
        std::size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    };
    std::string_view request_line = next_line();
    std::size_t first = request_line.find(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    // With no first space, `second` becomes npos too, and one test below covers both cases.
    std::size_t second =
        first == std::string_view::npos ? first : request_line.find(' ', first + 1);
    // The other two conditions refuse an empty method and an empty target.
    if (second == std::string_view::npos || first == 0 || second == first + 1) {
        return std::nullopt;
    }
    ScriptedRequest request;
    request.method = request_line.substr(0, first);
    request.target = request_line.substr(first + 1, second - first - 1);
    request.version = request_line.substr(second + 1);
    if (request.version.empty() || request.version.find(' ') != std::string::npos) {
        return std::nullopt;
    }
    while (!head.empty()) {
        std::string_view line = next_line();
        if (line.empty()) continue;
        std::size_t colon = line.find(':');
        // One line without a colon, or with nothing before it, makes the whole request malformed.
        // Names are kept as sent; only values are trimmed.
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        request.headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trim(line.substr(colon + 1))));
    }
    return request;
}

// Never negative, because poll() takes a negative timeout as waiting for ever. Parts of a
// millisecond are cut off, so 0.4 ms left already counts as expired.
int milliseconds_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Owns one descriptor and closes it on every way out of a scope, exceptions included; release()
// hands it on and leaves -1, which the destructor skips.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::string errno_text(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::optional<std::string> ScriptedRequest::header(std::string_view name) const {
    // When a header is repeated, the first one sent is returned.
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

// --- Connection -------------------------------------------------------------

bool Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // Checked for each piece, since a peer that keeps reading would otherwise let a long body
        // go on after the destructor has started.
        if (server_.stopping()) return false;
        // The kernel may take only part of the bytes, and the loop sends the rest. MSG_NOSIGNAL
        // turns a closed peer into an error return; without it, SIGPIPE could end the whole test
        // program.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The peer's receive window is full. There is no time limit here: the wait ends when
            // the socket can take more, fails, or the server stops.
            if (server_.wait_for(fd_, POLLOUT, -1) < 0) return false;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool Connection::respond(int status, const HeaderList& headers, std::string_view body,
                         BodyLength length) {
    std::optional<std::size_t> content_length;
    // A length or transfer encoding given by the handler goes out untouched, so a test can
    // announce a length that differs from the body it sends.
    if (length == BodyLength::automatic && !has_header(headers, "Content-Length") &&
        !has_header(headers, "Transfer-Encoding")) {
        content_length = body.size();
    }
    std::string response = make_head(status, headers, content_length);
    // The answer to HEAD still carries the length of the body it leaves out.
    if (request_.method != "HEAD") response += body;
    return send(response);
}

bool Connection::send_head(int status, const HeaderList& headers) {
    return send(make_head(status, headers, std::nullopt));
}

// Returns true once the whole duration has passed and false as soon as the server stops, so a
// handler can use the result to give up early.
bool Connection::pause(std::chrono::milliseconds duration) {
    const auto deadline = Clock::now() + duration;
    while (true) {
        if (server_.stopping()) return false;
        int left = milliseconds_until(deadline);
        if (left == 0) return true;
        pollfd fd{server_.stop_fd_, POLLIN, 0};
        int r = ::poll(&fd, 1, left);
        // Only the stop event is watched, so a positive result means stopping. A timeout or an
        // interrupted poll goes round again and works out the time left anew.
        if (r > 0) return false;
    }
}

// Holds the connection open without answering until the peer closes it, the socket fails or the
// server stops. Incoming bytes are read and dropped; left unread, they would keep poll() returning
// at once and hide the end of the stream behind them.
void Connection::stay_silent() {
    char buffer[4096];
    while (true) {
        int revents = server_.wait_for(fd_, POLLIN | POLLRDHUP, -1);
        if (revents < 0) return;
        if (revents == 0) continue;
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) return;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    }
}

// --- ScriptedServer ---------------------------------------------------------

ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler)) {
    // Non-blocking, because a connection can vanish between poll() and accept4(), and a blocking
    // accept would then hang where the stop event cannot reach it.
    FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so servers in parallel tests do not collide;
    // getsockname() below finds out which one it was.
    address.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1:0");
    }
    if (::listen(listener.get(), SOMAXCONN) != 0) {
        throw std::system_error(errno, std::generic_category(), "listen");
    }
    socklen_t length = sizeof address;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::system_error(errno, std::generic_category(), "getsockname");
    }
    FileDescriptor stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop.get() < 0) throw std::system_error(errno, std::generic_category(), "eventfd");

    port_ = ntohs(address.sin_port);
    // Until here the local guards own both descriptors, because the destructor does not run for an
    // object whose constructor throws.
    listen_fd_ = listener.release();
    stop_fd_ = stop.release();
    // Started last: accept_loop() uses both descriptors from its first step.
    accept_thread_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
    // Set before the write, so that a thread woken by the eventfd also finds stopping() true.
    stopping_.store(true);
    std::uint64_t one = 1;
    // Cannot fail in a way that matters: the counter only needs to be non-zero.
    [[maybe_unused]] ssize_t written = ::write(stop_fd_, &one, sizeof one);
    // The accept thread goes first: once it has ended, nothing adds to connection_threads_ and the
    // list taken below is complete.
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock but joined without it, since serve() locks mutex_ to record its
        // request and could never finish while this thread held it.
        threads.swap(connection_threads_);
    }
    for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
    }
    ::close(listen_fd_);
    ::close(stop_fd_);
}

std::string ScriptedServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ScriptedRequest> ScriptedServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Waits for `events` on `fd` or for the server to stop. Returns -1 on stop or a poll failure, 0 on
// timeout, and otherwise the events seen, which may include POLLERR or POLLHUP though nobody asked
// for them. A timeout of -1 waits without limit.
int ScriptedServer::wait_for(int fd, short events, int timeout_ms) const {
    while (true) {
        pollfd fds[2] = {{fd, events, 0}, {stop_fd_, POLLIN, 0}};
        int r = ::poll(fds, 2, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        // Stopping wins even when `fd` is ready as well. The eventfd is never read, so it stays
        // readable and wakes all the waiting threads, not just the first.
        if (fds[1].revents != 0 || stopping()) return -1;
        return fds[0].revents;
    }
}

void ScriptedServer::accept_loop() {
    while (true) {
        if (wait_for(listen_fd_, POLLIN, -1) < 0) return;
        // An accepted socket does not inherit these flags from the listener on Linux, so they are
        // given again.
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
                // Out of resources: let the handlers free some before retrying.
                pollfd stop{stop_fd_, POLLIN, 0};
                ::poll(&stop, 1, 10);
            }
            // Other errors, such as a connection aborted before it was accepted, concern that one
            // connection, and the loop goes on to the next.
            continue;
        }
        std::lock_guard lock(mutex_);
        if (stopping()) {
            ::close(fd);
            return;
        }
        // From here serve() owns `fd` and closes it.
        connection_threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void ScriptedServer::serve(int raw_fd) {
    FileDescriptor fd(raw_fd);

    // Read the request head up to the blank line.
    std::string buffer;
    std::size_t head_end = std::string::npos;
    char chunk[4096];
    while (true) {
        // The whole buffer is searched after each read, so a blank line split between two reads is
        // still found. Bytes behind it are not passed to the handler.
        if (std::size_t crlf = buffer.find("\r\n\r\n"); crlf != std::string::npos) {
            head_end = crlf;
        } else if (std::size_t lf = buffer.find("\n\n"); lf != std::string::npos) {
            head_end = lf;
        }
        if (head_end != std::string::npos) break;
        if (buffer.size() > MAX_HEAD_BYTES) return;
        int revents = wait_for(fd.get(), POLLIN, -1);
        if (revents < 0) return;
        ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0) return;  // closed before sending a whole request
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }

    std::optional<ScriptedRequest> request =
        parse_head(std::string_view(buffer).substr(0, head_end));
    if (!request) {
        static constexpr std::string_view BAD =
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(fd.get(), BAD.data(), BAD.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
        {
            // Recorded before the handler runs, so a test that has received any part of the
            // response already finds the request in requests().
            std::lock_guard lock(mutex_);
            requests_.push_back(*request);
        }
        Connection connection(*this, fd.get(), *request);
        // An exception that left this thread's function would terminate the test program; caught
        // here, it fails the test with the request named.
        try {
            handler_(*request, connection);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "ScriptedServer handler for " << request->method << " "
                          << request->target << " threw: " << e.what();
        } catch (...) {
            ADD_FAILURE() << "ScriptedServer handler for " << request->method << " "
                          << request->target << " threw a non-standard exception";
        }
    }

    // Close gracefully: send FIN, then discard what the peer still sends until
    // it closes too, so that the kernel does not answer unread input with a
    // reset that could overtake response bytes.
    ::shutdown(fd.get(), SHUT_WR);
    // One deadline for the whole drain, so a peer that keeps sending cannot hold the thread longer
    // by sending more.
    const auto deadline = Clock::now() + std::chrono::milliseconds(LINGER_MS);
    while (true) {
        int left = milliseconds_until(deadline);
        if (left == 0) return;
        int revents = wait_for(fd.get(), POLLIN, left);
        if (revents <= 0) return;
        ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0) return;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    }
}

// --- raw_http_exchange ------------------------------------------------------

std::expected<std::string, std::string> raw_http_exchange(std::uint16_t port,
                                                          std::string_view request,
                                                          std::chrono::milliseconds timeout) {
    // Sending and receiving share this deadline: with a timeout of 1000 ms, 300 ms spent before
    // the first read leave 700 for the response.
    const auto deadline = Clock::now() + timeout;
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(errno_text("socket"));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return std::unexpected(errno_text("connect to 127.0.0.1:" + std::to_string(port)));
    }
    while (!request.empty()) {
        pollfd out{fd.get(), POLLOUT, 0};
        if (::poll(&out, 1, milliseconds_until(deadline)) == 0) {
            return std::unexpected("timed out sending the request");
        }
        ssize_t n = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n < 0) return std::unexpected(errno_text("send"));
        request.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string response;
    char chunk[16384];
    // The response ends when the peer closes, not at its Content-Length. A server that keeps the
    // connection open therefore leads to the timeout error, even if its answer has arrived in
    // full.
    while (true) {
        pollfd in{fd.get(), POLLIN, 0};
        int r = ::poll(&in, 1, milliseconds_until(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            return std::unexpected("timed out after receiving " + std::to_string(response.size()) +
                                   " bytes");
        }
        ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0) return response;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n < 0) return std::unexpected(errno_text("recv"));
        response.append(chunk, static_cast<std::size_t>(n));
    }
}

// Sends `body` in pieces of the given lengths, holding each piece back until `reported` has
// reached the number of pieces already sent. With lengths {3, 4}, bytes 0 to 2 go out at once and
// bytes 3 to 6 only when `reported` is at least 1. The receiver thus deals with one piece before
// the next arrives.
bool send_in_step(Connection& connection, std::string_view body,
                  std::initializer_list<std::size_t> lengths, const std::atomic<int>& reported) {
    std::size_t offset = 0;
    int piece = 0;
    for (const std::size_t length : lengths) {
        while (reported.load() < piece) {
            // Looks again every 5 ms; a count that never arrives does not block the server's
            // destructor, because pause() returns false on stop.
            if (!connection.pause(std::chrono::milliseconds(5))) return false;
        }
        // substr() shortens a length that runs past the end: a body of 10 with {4, 100} goes out
        // as 4 and 6 bytes. No further length may follow such a one, as substr() throws when the
        // offset lies beyond the end.
        if (!connection.send(body.substr(offset, length))) return false;
        offset += length;
        ++piece;
    }
    return true;
}

}  // namespace larkspur::fixtures

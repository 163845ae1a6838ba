#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/posix/hand_over.hpp"

namespace larkspur::shell::hand_over {
namespace {

// A sender has this long for its whole message; one that stalls is dropped.
constexpr auto RECEIVE_TIME_LIMIT = std::chrono::seconds(2);
// After a failed accept (out of descriptors), so that the loop does not spin.
constexpr auto ACCEPT_FAILURE_PAUSE = std::chrono::milliseconds(100);

bool from_this_user(int connection) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
           size == sizeof peer && peer.uid == ::geteuid();
}

// One sender being read. Senders are served side by side, so that one that
// stalls costs the others nothing; each has RECEIVE_TIME_LIMIT for its message.
struct Connection {
    Descriptor socket;
    Clock::time_point deadline;
    std::string received;  // the length prefix, then the message

    enum class Progress { reading, complete, refused };

    std::size_t wanted() const {
        if (received.size() < 4) return 4;
        std::uint32_t length = 0;
        for (std::size_t i = 0; i < 4; ++i)
            length = (length << 8) | static_cast<unsigned char>(received[i]);
        return 4 + std::size_t{length};
    }

    // Reads what has arrived. Anything not acceptable is refused: the
    // connection is closed without an answer and nothing else is affected.
    Progress read_available() {
        std::array<char, 64 * 1024> chunk;
        while (true) {
            const std::size_t wanted_now = wanted();
            if (received.size() >= 4 && (wanted_now == 4 || wanted_now > 4 + MAX_MESSAGE_BYTES))
                return Progress::refused;
            if (received.size() == wanted_now && wanted_now > 4) return Progress::complete;
            const std::size_t count = std::min(chunk.size(), wanted_now - received.size());
            const ssize_t got = ::recv(socket.get(), chunk.data(), count, MSG_DONTWAIT);
            if (got > 0) {
                received.append(chunk.data(), static_cast<std::size_t>(got));
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return Progress::reading;
            } else {
                return Progress::refused;  // closed before the end, or a socket error
            }
        }
    }
};

// Whether the connection stays open for more of its message. A complete
// message goes to the handler and is answered; anything else ends it.
bool serve(Connection& connection, bool readable, const SingleInstance::Handler& handler) {
    if (!readable) return true;
    try {
        const auto progress = connection.read_available();
        if (progress != Connection::Progress::complete)
            return progress == Connection::Progress::reading;
        auto message = decode_message(std::string_view(connection.received).substr(4));
        if (!message) return false;
        bool taken = true;
        try {
            taken = handler(std::move(*message));
        } catch (...) {
            // Handed over all the same: the answer keeps the sender from
            // sending it again, and this thread must not end the launcher.
        }
        if (taken)
            ::send(connection.socket.get(), &ACKNOWLEDGEMENT, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    } catch (const std::exception&) {
        // Out of memory for this message; the others are unaffected.
    }
    return false;
}

// At most this many senders at once; more wait in the listen queue.
constexpr std::size_t MAX_CONNECTIONS = 32;

// False when accepting failed for want of descriptors or memory.
bool accept_waiting(const Descriptor& listener, std::vector<Connection>& connections) {
    while (connections.size() < MAX_CONNECTIONS) {
        Descriptor connection(
            ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        // Another user may reach the socket where the folder lets them; what
        // they send is never read.
        if (!from_this_user(connection.get())) continue;
        connections.push_back({std::move(connection), Clock::now() + RECEIVE_TIME_LIMIT, {}});
    }
    return true;
}

}  // namespace

void serve_hand_overs(const Descriptor& listener, const Descriptor& wake,
                      const SingleInstance::Handler& handler) {
    std::vector<Connection> connections;
    std::vector<pollfd> watched;
    while (true) {
        watched.assign(
            {pollfd{wake.get(), POLLIN, 0},
             pollfd{connections.size() < MAX_CONNECTIONS ? listener.get() : -1, POLLIN, 0}});
        int timeout = -1;
        for (const auto& connection : connections) {
            watched.push_back({connection.socket.get(), POLLIN, 0});
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(connection.deadline - Clock::now());
            const int left_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
            timeout = timeout < 0 ? left_ms : std::min(timeout, left_ms);
        }
        if (::poll(watched.data(), watched.size(), timeout) < 0) continue;  // EINTR
        if (watched[0].revents != 0) return;

        // In accept order, so that messages completed together keep it.
        const auto now = Clock::now();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            const bool readable = watched[i + 2].revents != 0;
            if (serve(connections[i], readable, handler) && now < connections[i].deadline) {
                if (kept != i) connections[kept] = std::move(connections[i]);
                ++kept;
            }
        }
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(kept),
                          connections.end());

        if (watched[1].revents != 0 && !accept_waiting(listener, connections)) {
            // Out of descriptors or memory: pause rather than spin, still
            // ready to stop.
            pollfd stop{wake.get(), POLLIN, 0};
            if (::poll(&stop, 1, static_cast<int>(ACCEPT_FAILURE_PAUSE.count())) > 0) return;
        }
    }
}

std::expected<Descriptor, std::string> listen_at(const std::filesystem::path& path,
                                                 const sockaddr_un& address) {
    // Holding the lock, any socket file here was left by a launcher that died.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(system_text(errno));
    Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) return std::unexpected(system_text(errno));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::unexpected(system_text(errno));
    // The folder is private already; this narrows what the umask left.
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(listener.get(), SOMAXCONN) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return std::unexpected(system_text(error));
    }
    return listener;
}

}  // namespace larkspur::shell::hand_over

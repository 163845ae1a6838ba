#include <cerrno>
#include <cstring>
#include <span>

#include <poll.h>
#include <sys/socket.h>

#include "shell/posix/hand_over.hpp"

namespace larkspur::shell::hand_over {
namespace {

// Waits until `descriptor` is ready for `events`: 0 when it is, ETIMEDOUT when
// the deadline passes first.
int wait_ready(int descriptor, short events, Clock::time_point deadline) {
    while (true) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return ETIMEDOUT;
        pollfd watched{descriptor, events, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (watched.revents != 0) return 0;
    }
}

// 0 when all the bytes came; EPIPE when the peer closed before; otherwise as
// wait_ready or the system's error.
int read_exact(int descriptor, std::span<std::byte> bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t got = ::recv(descriptor, bytes.data(), bytes.size(), MSG_DONTWAIT);
        if (got > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) return EPIPE;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        if (const int error = wait_ready(descriptor, POLLIN, deadline); error != 0) return error;
    }
    return 0;
}

int write_all(int descriptor, std::span<const std::byte> bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a peer that went away is an error value, not SIGPIPE.
        const ssize_t sent =
            ::send(descriptor, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        if (const int error = wait_ready(descriptor, POLLOUT, deadline); error != 0) return error;
    }
    return 0;
}

}  // namespace

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) return std::unexpected(system_text(ENAMETOOLONG));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

std::array<std::byte, 4> length_prefix(std::uint32_t length) {
    return {std::byte(length >> 24), std::byte(length >> 16), std::byte(length >> 8),
            std::byte(length)};
}

std::expected<Attempt, std::string> forward(const sockaddr_un& address, std::string_view frame,
                                            Clock::time_point deadline) {
    Descriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!connection) return std::unexpected(system_text(errno));

    int error = 0;
    if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
        0) {
        error = errno;
        if (error == EINPROGRESS) {
            socklen_t size = sizeof error;
            error = wait_ready(connection.get(), POLLOUT, deadline);
            if (error == 0) ::getsockopt(connection.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        }
    }
    // No socket yet or nobody listening: the first process is starting or
    // exiting. A full queue: it is busy.
    if (error == ENOENT || error == ECONNREFUSED || error == EAGAIN || error == EINTR ||
        error == ETIMEDOUT)
        return Attempt::try_again;
    if (error != 0) return std::unexpected(system_text(error));

    error = write_all(connection.get(), std::as_bytes(std::span(frame)), deadline);
    std::byte answer{};
    if (error == 0) error = read_exact(connection.get(), std::span(&answer, 1), deadline);
    if (error == 0 && answer == ACKNOWLEDGEMENT) return Attempt::delivered;
    // Closed without an answer: the first process was exiting and dropped
    // its queue; the next attempt reaches its successor or takes the lock.
    if (error == 0 || error == EPIPE || error == ECONNRESET || error == ETIMEDOUT)
        return Attempt::try_again;
    return std::unexpected(system_text(error));
}

}  // namespace larkspur::shell::hand_over

#include "shell/single_instance.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/posix/descriptor.hpp"

// Wire format, one connection per message: the sender writes a 4-byte length
// in network order and that many bytes of compact JSON,
//   {"arguments":[TEXT,...],"cutShort":true,"workingFolder":TEXT}
// where a TEXT is a JSON string when the bytes are valid UTF-8, and otherwise
// {"base64":"..."} holding the bytes exactly, since file names and arguments
// on Linux are bytes; "cutShort" is there only when arguments were dropped to
// keep the message within MAX_HAND_OVER_BYTES. The receiver answers the one
// byte 1 once the handler took the message, and closes without answering
// anything it does not accept.

namespace larkspur::shell {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::uint32_t MAX_MESSAGE_BYTES = MAX_HAND_OVER_BYTES;
constexpr std::byte ACKNOWLEDGEMENT{1};
// A sender has this long for its whole message; one that stalls is dropped.
constexpr auto RECEIVE_TIME_LIMIT = std::chrono::seconds(2);
// How long a second process keeps trying while the first starts or exits.
constexpr auto FORWARD_TIME_LIMIT = std::chrono::seconds(5);
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(20);
// After a failed accept (out of descriptors), so that the loop does not spin.
constexpr auto ACCEPT_FAILURE_PAUSE = std::chrono::milliseconds(100);

std::string system_text(int error) {
    return std::generic_category().message(error);
}

using platform::Descriptor;

// ---- texts that are bytes -------------------------------------------------

// As strict as the JSON library's own check: no overlong forms, surrogates or
// code points past U+10FFFF.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t continuation = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            continuation = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuation = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuation = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (text.size() - i - 1 < continuation) return false;
        for (std::size_t k = 1; k <= continuation; ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            if (byte < low || byte > high) return false;
            low = 0x80;
            high = 0xBF;
        }
        i += continuation + 1;
    }
    return true;
}

constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group <<= 8;
            if (k < count) group |= static_cast<unsigned char>(bytes[i + k]);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            text.push_back(k <= count ? BASE64_ALPHABET[(group >> (18 - 6 * k)) & 0x3F] : '=');
        }
    }
    return text;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t group = 0;
        std::size_t padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            group <<= 6;
            if (c == '=' && last && k >= 2) {
                ++padding;
                continue;
            }
            const auto value = BASE64_ALPHABET.find(c);
            if (value == std::string_view::npos || padding > 0) return std::nullopt;
            group |= static_cast<std::uint32_t>(value);
        }
        for (std::size_t k = 0; k < 3 - padding; ++k) {
            bytes.push_back(static_cast<char>((group >> (16 - 8 * k)) & 0xFF));
        }
    }
    return bytes;
}

json encode_text(const std::string& bytes) {
    if (is_utf8(bytes)) return bytes;
    return json{{"base64", base64_encode(bytes)}};
}

std::optional<std::string> decode_text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object() && value.size() == 1) {
        const auto bytes = value.find("base64");
        if (bytes != value.end() && bytes->is_string()) {
            return base64_decode(bytes->get_ref<const std::string&>());
        }
    }
    return std::nullopt;
}

// Arguments are taken from the front while they fit; the rest are dropped and
// the message says so.
std::string encode_message(const InstanceMessage& message) {
    json folder = encode_text(message.working_folder);
    // The message with every key and no argument: what each argument adds
    // comes on top.
    std::size_t size =
        json{{"arguments", json::array()}, {"cutShort", true}, {"workingFolder", folder}}
            .dump()
            .size();
    json arguments = json::array();
    bool cut_short = message.cut_short;
    for (const auto& argument : message.arguments) {
        json encoded = encode_text(argument);
        const std::size_t adds = encoded.dump().size() + (arguments.empty() ? 0 : 1);
        if (adds > MAX_MESSAGE_BYTES - size) {
            cut_short = true;
            break;
        }
        size += adds;
        arguments.push_back(std::move(encoded));
    }
    json document{{"arguments", std::move(arguments)}, {"workingFolder", std::move(folder)}};
    if (cut_short) document["cutShort"] = true;
    return document.dump();
}

std::optional<InstanceMessage> decode_message(std::string_view text) {
    const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) return std::nullopt;  // a parse error is "discarded", not an object
    const auto arguments = document.find("arguments");
    const auto working_folder = document.find("workingFolder");
    if (arguments == document.end() || !arguments->is_array()) return std::nullopt;
    if (working_folder == document.end()) return std::nullopt;

    InstanceMessage message;
    for (const auto& argument : *arguments) {
        auto bytes = decode_text(argument);
        if (!bytes) return std::nullopt;
        message.arguments.push_back(std::move(*bytes));
    }
    auto folder = decode_text(*working_folder);
    if (!folder) return std::nullopt;
    message.working_folder = std::move(*folder);
    const auto cut_short = document.find("cutShort");
    if (cut_short != document.end()) {
        if (!cut_short->is_boolean()) return std::nullopt;
        message.cut_short = cut_short->get<bool>();
    }
    return message;
}

// ---- the second process ---------------------------------------------------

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

enum class Attempt { delivered, try_again };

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

// ---- the first process ----------------------------------------------------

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

}  // namespace

struct SingleInstance::State {
    std::filesystem::path socket_path;
    Descriptor lock;
    Descriptor listener;
    Descriptor wake;  // readable once release() wants the accept thread to end
    std::thread acceptor;

    void accept_loop(const Handler& handler) const;
    // False when accepting failed for want of descriptors or memory.
    bool accept_waiting(std::vector<Connection>& connections) const;
};

bool SingleInstance::State::accept_waiting(std::vector<Connection>& connections) const {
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

void SingleInstance::State::accept_loop(const Handler& handler) const {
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

        if (watched[1].revents != 0 && !accept_waiting(connections)) {
            // Out of descriptors or memory: pause rather than spin, still
            // ready to stop.
            pollfd stop{wake.get(), POLLIN, 0};
            if (::poll(&stop, 1, static_cast<int>(ACCEPT_FAILURE_PAUSE.count())) > 0) return;
        }
    }
}

std::expected<std::filesystem::path, std::string> instance_folder(std::string_view identifier) {
    if (identifier.empty() || identifier == "." || identifier == ".." ||
        identifier.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return std::unexpected(system_text(EINVAL));
    const uid_t user = ::geteuid();

    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && runtime[0] == '/') {
        struct stat status {};
        if (::stat(runtime, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == user)
            return std::filesystem::path(runtime);
    }

    std::filesystem::path folder("/tmp");
    folder /= std::string(identifier) + "-" + std::to_string(user);
    if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST)
        return std::unexpected(system_text(errno));
    // Whether made just now or found, it is checked the same way: /tmp is
    // shared and anyone could have made it first.
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) return std::unexpected(system_text(errno));
    if (!S_ISDIR(status.st_mode) || status.st_uid != user || (status.st_mode & (S_IRWXG | S_IRWXO)))
        return std::unexpected(folder.string() + " is not a private folder of this user");
    return folder;
}

std::expected<std::variant<SingleInstance, SingleInstance::Forwarded>, std::string>
SingleInstance::acquire(std::string_view identifier, const InstanceMessage& self,
                        std::optional<std::filesystem::path> folder) {
    const auto deadline = Clock::now() + FORWARD_TIME_LIMIT;
    if (!folder) {
        auto found = instance_folder(identifier);
        if (!found) return std::unexpected(std::move(found.error()));
        folder = std::move(*found);
    }
    const std::string name(identifier);
    const auto lock_path = *folder / (name + ".lock");
    auto socket_path = *folder / (name + ".sock");
    const auto address = socket_address(socket_path);
    if (!address) return std::unexpected(address.error());

    // Only a second process forwards, so only it pays for the message.
    std::string frame;
    const auto message_frame = [&]() -> const std::string& {
        if (frame.empty()) {
            const std::string text = encode_message(self);
            const auto prefix = length_prefix(static_cast<std::uint32_t>(text.size()));
            frame.assign(reinterpret_cast<const char*>(prefix.data()), prefix.size());
            frame += text;
        }
        return frame;
    };

    Descriptor lock(
        ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR));
    if (!lock) return std::unexpected(system_text(errno));

    while (true) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            // Made before anything is listening, so that start() cannot fail.
            Descriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            if (!wake) return std::unexpected(system_text(errno));
            auto listener = listen_at(socket_path, *address);
            if (!listener) return std::unexpected(std::move(listener.error()));
            auto state = std::make_unique<State>();
            state->socket_path = std::move(socket_path);
            state->lock = std::move(lock);
            state->listener = std::move(*listener);
            state->wake = std::move(wake);
            return SingleInstance(std::move(state));
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(system_text(errno));

        auto attempt = forward(*address, message_frame(), deadline);
        if (!attempt) return std::unexpected(std::move(attempt.error()));
        if (*attempt == Attempt::delivered) return Forwarded{};
        if (Clock::now() + RETRY_PAUSE >= deadline) return std::unexpected(system_text(ETIMEDOUT));
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
}

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept = default;

SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

SingleInstance::~SingleInstance() {
    release();
}

std::expected<void, std::string> SingleInstance::start(Handler handler) {
    if (!state_ || !state_->listener || state_->acceptor.joinable() || !handler) return {};
    try {
        state_->acceptor = std::thread(
            [state = state_.get(), handler = std::move(handler)] { state->accept_loop(handler); });
    } catch (const std::system_error& error) {
        return std::unexpected(system_text(error.code().value()));
    }
    return {};
}

void SingleInstance::stop_accepting() {
    if (!state_) return;
    State& state = *state_;
    if (state.acceptor.joinable()) {
        const std::uint64_t one = 1;
        while (::write(state.wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
        state.acceptor.join();
    }
    if (state.listener) {
        state.listener.reset();
        ::unlink(state.socket_path.c_str());
    }
}

void SingleInstance::release() {
    stop_accepting();
    state_.reset();  // closes the lock
}

}  // namespace larkspur::shell

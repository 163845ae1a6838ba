#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "shell/win32/hand_over.hpp"

namespace larkspur::shell::hand_over {
namespace {

// A sender has this long for its whole message; one that stalls is dropped.
constexpr auto RECEIVE_TIME_LIMIT = std::chrono::seconds(2);
// At most this many senders at once; more find the pipe busy and try again.
constexpr std::size_t MAX_CONNECTIONS = 32;
// Before another pipe instance when one could not be made or was refused at
// once, so that the loop does not spin.
constexpr DWORD INSTANCE_FAILURE_PAUSE_MS = 100;
// How long the answer may take to go into the pipe's buffer.
constexpr DWORD ANSWER_WAIT_MS = 1000;
constexpr std::size_t READ_CHUNK = 64 * 1024;
// The pipe's buffers: a whole message in one piece needs no more.
constexpr DWORD IN_BUFFER = 64 * 1024;
constexpr DWORD OUT_BUFFER = 4096;

// One pipe instance: waiting for a sender, then reading its message. Held by
// pointer, so that the OVERLAPPED and the buffer the system writes to never
// move while an operation is under way.
struct Peer {
    enum class Stage { connecting, reading };
    enum class Progress { waiting, refused };

    Handle pipe;
    Handle event;  // manual reset, set when the operation under way ends
    OVERLAPPED overlapped{};
    bool pending = false;
    Stage stage = Stage::connecting;
    Clock::time_point deadline = Clock::time_point::max();
    std::string received;  // the length prefix, then the message
    std::vector<char> chunk;

    ~Peer() {
        // The system may still write to `overlapped` and `chunk`: end that first.
        if (pending && ::CancelIoEx(pipe.get(), &overlapped)) {
            DWORD ignored = 0;
            ::GetOverlappedResult(pipe.get(), &overlapped, &ignored, TRUE);
        }
    }

    std::size_t wanted() const {
        if (received.size() < LENGTH_PREFIX_BYTES) return LENGTH_PREFIX_BYTES;
        std::uint32_t length = 0;
        for (std::size_t i = 0; i < LENGTH_PREFIX_BYTES; ++i)
            length = (length << 8) | static_cast<unsigned char>(received[i]);
        return LENGTH_PREFIX_BYTES + std::size_t{length};
    }

    bool complete() const { return received.size() == wanted() && wanted() > LENGTH_PREFIX_BYTES; }

    // Starts waiting for a sender; one that connected before is there at once.
    Progress connect() {
        overlapped = OVERLAPPED{};
        overlapped.hEvent = event.get();
        if (::ConnectNamedPipe(pipe.get(), &overlapped)) return connected();
        switch (::GetLastError()) {
            case ERROR_IO_PENDING:
                pending = true;
                return Progress::waiting;
            case ERROR_PIPE_CONNECTED:
                return connected();
            default:  // ERROR_NO_DATA: it came and went
                return Progress::refused;
        }
    }

    Progress connected() {
        pending = false;
        // Only this user may open the pipe; a sender whose user cannot be read
        // is not served either.
        ULONG client = 0;
        if (!::GetNamedPipeClientProcessId(pipe.get(), &client) || !runs_as_current_user(client))
            return Progress::refused;
        stage = Stage::reading;
        deadline = Clock::now() + RECEIVE_TIME_LIMIT;
        chunk.resize(READ_CHUNK);
        return read_more();
    }

    // Reads until the message is complete or the next read is under way.
    Progress read_more() {
        const std::size_t wanted_now = wanted();
        if (received.size() >= LENGTH_PREFIX_BYTES &&
            (wanted_now == LENGTH_PREFIX_BYTES ||
             wanted_now > LENGTH_PREFIX_BYTES + MAX_MESSAGE_BYTES))
            return Progress::refused;
        if (complete()) return Progress::waiting;
        overlapped = OVERLAPPED{};
        overlapped.hEvent = event.get();
        const auto count = static_cast<DWORD>(std::min(chunk.size(), wanted_now - received.size()));
        // Even when it ends at once, the event is set: the loop picks it up.
        if (!::ReadFile(pipe.get(), chunk.data(), count, nullptr, &overlapped) &&
            ::GetLastError() != ERROR_IO_PENDING)
            return Progress::refused;  // closed before the end
        pending = true;
        return Progress::waiting;
    }

    // The operation under way ended (the event is set).
    Progress advance() {
        DWORD moved = 0;
        const BOOL done = ::GetOverlappedResult(pipe.get(), &overlapped, &moved, FALSE);
        pending = false;
        if (stage == Stage::connecting) return done ? connected() : Progress::refused;
        if (!done) return Progress::refused;
        received.append(chunk.data(), moved);
        return read_more();
    }

    // Answers the one byte and waits briefly for it to be in the pipe; the
    // handle is closed after, which keeps what the sender has yet to read.
    void acknowledge() {
        overlapped = OVERLAPPED{};
        overlapped.hEvent = event.get();
        if (::WriteFile(pipe.get(), &ACKNOWLEDGEMENT, 1, nullptr, &overlapped) ||
            ::GetLastError() == ERROR_IO_PENDING) {
            pending = true;
            if (::WaitForSingleObject(event.get(), ANSWER_WAIT_MS) == WAIT_OBJECT_0) {
                DWORD ignored = 0;
                ::GetOverlappedResult(pipe.get(), &overlapped, &ignored, FALSE);
                pending = false;
            }
        }
    }
};

std::unique_ptr<Peer> make_peer(Handle pipe) {
    auto peer = std::make_unique<Peer>();
    peer->pipe = std::move(pipe);
    peer->event = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!peer->event) return nullptr;
    return peer;
}

// A complete message goes to the handler and is answered when taken.
void hand_to(Peer& peer, const SingleInstance::Handler& handler) {
    try {
        auto message = decode_message(std::string_view(peer.received).substr(LENGTH_PREFIX_BYTES));
        if (!message) return;
        bool taken = true;
        try {
            taken = handler(std::move(*message));
        } catch (...) {
            // Handed over all the same: the answer keeps the sender from
            // sending it again, and this thread must not end the launcher.
        }
        if (taken) peer.acknowledge();
    } catch (const std::exception&) {
        // Out of memory for this message; the others are unaffected.
    }
}

}  // namespace

std::expected<Handle, DWORD> create_pipe_instance(const std::wstring& pipe_name,
                                                  OwnerOnlySecurity& security, bool first) {
    const DWORD open_mode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    Handle pipe(::CreateNamedPipeW(
        pipe_name.c_str(), open_mode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, OUT_BUFFER, IN_BUFFER, 0, security.attributes()));
    if (!pipe) return std::unexpected(::GetLastError());
    return pipe;
}

void serve_hand_overs(const std::wstring& pipe_name, OwnerOnlySecurity& security,
                      Handle first_instance, HANDLE stop, const SingleInstance::Handler& handler) {
    // The instance waiting for the next sender, and those reading, in the
    // order they connected.
    std::unique_ptr<Peer> listening;
    std::vector<std::unique_ptr<Peer>> reading;
    std::vector<HANDLE> watched;

    // Dropped on refusal; senders see the pipe closed without an answer.
    const auto start_listening = [&](Handle pipe) {
        auto peer = make_peer(std::move(pipe));
        if (!peer) return;
        const auto progress = peer->connect();
        if (progress == Peer::Progress::refused) return;
        if (peer->stage == Peer::Stage::reading)
            reading.push_back(std::move(peer));
        else
            listening = std::move(peer);
    };
    start_listening(std::move(first_instance));

    while (true) {
        DWORD timeout = INFINITE;
        if (!listening && reading.size() < MAX_CONNECTIONS) {
            auto pipe = create_pipe_instance(pipe_name, security, false);
            if (pipe) start_listening(std::move(*pipe));
            // Out of memory or handles, or a sender that came and went: try
            // again after a pause rather than spin.
            if (!listening) timeout = INSTANCE_FAILURE_PAUSE_MS;
        }

        watched.assign({stop});
        if (listening) watched.push_back(listening->event.get());
        const auto now = Clock::now();
        for (const auto& peer : reading) {
            watched.push_back(peer->event.get());
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(peer->deadline - now).count();
            timeout = std::min(timeout, static_cast<DWORD>(std::max<decltype(left)>(left, 0)));
        }
        const DWORD woke = ::WaitForMultipleObjects(static_cast<DWORD>(watched.size()),
                                                    watched.data(), FALSE, timeout);
        if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) return;

        // In connection order, so that messages completed together keep it.
        const auto after = Clock::now();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < reading.size(); ++i) {
            auto& peer = *reading[i];
            auto progress = Peer::Progress::waiting;
            if (::WaitForSingleObject(peer.event.get(), 0) == WAIT_OBJECT_0)
                progress = peer.advance();
            if (progress == Peer::Progress::waiting && peer.complete()) {
                hand_to(peer, handler);
                progress = Peer::Progress::refused;  // done with it either way
            }
            if (progress == Peer::Progress::waiting && after < peer.deadline) {
                if (kept != i) reading[kept] = std::move(reading[i]);
                ++kept;
            }
        }
        reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(kept), reading.end());

        if (listening && ::WaitForSingleObject(listening->event.get(), 0) == WAIT_OBJECT_0) {
            auto peer = std::move(listening);
            if (peer->advance() == Peer::Progress::waiting) {
                if (peer->complete()) {
                    hand_to(*peer, handler);
                } else {
                    reading.push_back(std::move(peer));
                }
            }
        }
    }
}

}  // namespace larkspur::shell::hand_over

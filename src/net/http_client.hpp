#pragma once

// A small blocking HTTP client on libcurl. One call of `Client::get` is one
// GET exchange on the calling thread; the body is handed over piece by piece
// as it arrives and never held whole unless the caller asks for it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "net/plain_http.hpp"

namespace larkspur::net {

struct ClientSettings {
    std::string user_agent{};
    // Establishing the connection, TCP and TLS together.
    std::chrono::milliseconds connect_timeout{};
    // Redirects followed in a row before the exchange fails.
    long max_redirects = 10;
    // Where a request, and every redirect on its way, may use plain http;
    // everywhere else only https is spoken.
    PlainHttp plain_http = PlainHttp::loopback_only;
    // Trusted root certificates, PEM; empty for the roots built into the
    // launcher (Debian's Mozilla set, see built_in_roots.hpp).
    std::string trust_roots{};
    // The owner's cancellation: once it is triggered, every exchange of the
    // client ends at once with ErrorKind::cancelled.
    std::stop_token stop{};
};

struct ResponseHead {
    long status = 0;
    // The exact body length when the answer states one (not for chunked or
    // connection-delimited bodies).
    std::optional<std::uint64_t> content_length{};
    // The address that answered, after redirects.
    std::string url{};
    // The final answer's validators and, for a partial answer, the range it
    // holds ("bytes 0-99/2000"), as the server wrote them.
    std::optional<std::string> etag{};
    std::optional<std::string> last_modified{};
    std::optional<std::string> content_range{};
};

enum class ErrorKind {
    transport,       // no answer, TLS, protocol or body failure; the text is libcurl's
    answer_timeout,  // no complete answer head came in time
    stalled,         // no piece of the body within the stall limit
    handler,         // a head or body handler refused; the text is the handler's
    cancelled,       // the request's stop token was triggered
    refused,         // an address or redirect the settings do not allow; the text is the client's
};

struct Error {
    ErrorKind kind = ErrorKind::transport;
    std::string message;
};

struct Request {
    std::string url{};
    std::vector<std::pair<std::string, std::string>> headers{};
    // From the start of the exchange until the body has been read.
    std::optional<std::chrono::milliseconds> total_timeout{};
    // From the start of the exchange (name lookup, connection, TLS and
    // redirects included) until the final answer's status and headers are in.
    std::optional<std::chrono::milliseconds> answer_timeout{};
    // Longest wait for each piece of the body, counted from the moment the
    // previous piece was handled.
    std::optional<std::chrono::milliseconds> stall_timeout{};
    // When the server closes the connection before the announced length,
    // the exchange ends as it stands instead of failing, for a caller that
    // counts the bytes itself (a resumable download keeps what came).
    bool accept_short_body = false;
    // Ends this exchange with ErrorKind::cancelled, as the client's does.
    std::stop_token stop{};
};

// Called once with the final answer's head, before any of its body. An error
// ends the exchange with ErrorKind::handler and that text.
using HeadHandler = std::function<std::expected<void, std::string>(const ResponseHead&)>;
// Called for every piece of the body, in order.
using BodyHandler = std::function<std::expected<void, std::string>(std::span<const std::byte>)>;

class Client {
public:
    // Fails only for settings that cannot work (an empty or multi-line user
    // agent, a limit that is not positive).
    static std::expected<Client, std::string> create(ClientSettings settings);

    const ClientSettings& settings() const { return settings_; }

    // One GET exchange. Any status is an answer: judging it is the caller's
    // business (see `status_error_text`).
    std::expected<ResponseHead, Error> get(const Request& request, const HeadHandler& on_head,
                                           const BodyHandler& on_body) const;

private:
    explicit Client(ClientSettings settings) : settings_(std::move(settings)) {}

    ClientSettings settings_;
};

// True for the client and server error statuses, 400 to 599.
constexpr bool is_error_status(long status) {
    return status >= 400 && status <= 599;
}

// The client's text for an answer with an error status, for example
// "HTTP status client error (404 Not Found) for url (http://host/file)".
std::string status_error_text(const ResponseHead& head);

// The whole body of a small file: one GET, in which an error status fails
// with status_error_text and a body stated or found to be longer than
// `limit` with `too_large` (ErrorKind::handler both), as soon as either is
// known.
std::expected<std::string, Error> get_whole_body(const Client& client, const Request& request,
                                                 std::uint64_t limit, const std::string& too_large);

}  // namespace larkspur::net

#include "net/http_client.hpp"

#include <array>
#include <memory>
#include <string_view>

#include <curl/curl.h>

#include "net/built_in_roots.hpp"
#include "platform/on_stop.hpp"

namespace larkspur::net {
namespace {

using Clock = std::chrono::steady_clock;

// Body pieces handed to the caller are at most this large.
constexpr long RECEIVE_BUFFER_BYTES = 128 * 1024;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

bool global_init() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != prefix[i]) return false;
    }
    return true;
}

// The value of a header line `name` (lower case, with its colon), without the
// white space around it; nothing for a line of another header.
std::optional<std::string> field_value(std::string_view line, std::string_view name) {
    if (!starts_with_ignoring_case(line, name)) return std::nullopt;
    line.remove_prefix(name.size());
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::string();
    const auto last = line.find_last_not_of(" \t\r\n");
    return std::string(line.substr(first, last - first + 1));
}

// libcurl follows the Location of every 3xx answer (304, 305 and 306 among
// them), and tells which answer it followed only by starting the next one:
// CURLINFO_REDIRECT_URL is set after the transfer, and only when not
// following.
bool may_be_followed(long status) {
    return status >= 300 && status <= 399;
}

// What the callbacks of one exchange share with `Client::get`.
struct Exchange {
    Exchange(const Request& request_, const ClientSettings& settings, const HeadHandler& on_head_,
             const BodyHandler& on_body_, CURL* handle_)
        : request(request_),
          client_stop(settings.stop),
          plain_http(settings.plain_http),
          on_head(on_head_),
          on_body(on_body_),
          handle(handle_) {}

    const Request& request;
    std::stop_token client_stop;
    PlainHttp plain_http;
    const HeadHandler& on_head;
    const BodyHandler& on_body;
    CURL* handle;

    ResponseHead head;
    bool head_delivered = false;
    std::optional<Error> failure;
    // Start of the wait that the answer or stall limit is measured against:
    // the start of the exchange until the head is in, then the last piece.
    Clock::time_point waiting_since = Clock::now();
    // Whether the head being read names a Location to go on to.
    bool has_location = false;
    // The fields of the head being read that the caller is given.
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::optional<std::string> content_range;

    bool stop_requested() const {
        return request.stop.stop_requested() || client_stop.stop_requested();
    }

    bool cancel() { return fail(ErrorKind::cancelled, "the request was cancelled"); }

    bool fail(ErrorKind kind, std::string message) {
        failure = Error{kind, std::move(message)};
        return false;
    }

    bool deliver_head() {
        head_delivered = true;
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t length = -1;
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        const char* url = nullptr;
        curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
        head.status = status;
        head.content_length = length >= 0
                                  ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                  : std::nullopt;
        head.url = url != nullptr ? url : request.url;
        head.etag = std::move(etag);
        head.last_modified = std::move(last_modified);
        head.content_range = std::move(content_range);
        waiting_since = Clock::now();
        if (!on_head) return true;
        if (auto accepted = on_head(head); !accepted) {
            return fail(ErrorKind::handler, std::move(accepted.error()));
        }
        return true;
    }

    // A head ends with an empty line. It is the final one unless it is an
    // interim 1xx answer or a 3xx with a Location that libcurl goes on from.
    // Such a head is held: libcurl skips the body of an answer it follows, so
    // should a body come (or the exchange end) first, the held head was the
    // final one after all and is delivered then.
    bool on_header_line(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            has_location = false;
            etag.reset();
            last_modified.reset();
            content_range.reset();
            return true;
        }
        if (starts_with_ignoring_case(line, "location:")) {
            has_location = true;
            return may_go_to(line);
        }
        if (auto value = field_value(line, "etag:")) etag = std::move(value);
        if (auto value = field_value(line, "last-modified:")) last_modified = std::move(value);
        if (auto value = field_value(line, "content-range:")) content_range = std::move(value);
        if (line != "\r\n" && line != "\n") return true;
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || (may_be_followed(status) && has_location)) return true;
        return head_delivered || deliver_head();
    }

    // libcurl would go on from a 3xx answer to its Location without asking:
    // the address is judged before it connects there.
    bool may_go_to(std::string_view location_line) {
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        const auto location = field_value(location_line, "location:");
        if (!may_be_followed(status) || !location || location->empty()) return true;
        const char* from = nullptr;
        curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &from);
        auto allowed = check_redirect(from != nullptr ? from : request.url, *location, plain_http);
        return allowed || fail(ErrorKind::refused, std::move(allowed.error()));
    }

    bool on_body_piece(std::span<const std::byte> piece) {
        if (!head_delivered && !deliver_head()) return false;
        if (on_body) {
            if (auto written = on_body(piece); !written) {
                return fail(ErrorKind::handler, std::move(written.error()));
            }
        }
        // The stall limit counts from the moment this piece was handled.
        waiting_since = Clock::now();
        return true;
    }

    bool on_tick() {
        if (stop_requested()) return cancel();
        const auto waited = Clock::now() - waiting_since;
        if (!head_delivered && request.answer_timeout && waited >= *request.answer_timeout) {
            return fail(ErrorKind::answer_timeout,
                        "no answer from the server within " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                               *request.answer_timeout)
                                               .count()) +
                            " seconds");
        }
        if (head_delivered && request.stall_timeout && waited >= *request.stall_timeout) {
            return fail(ErrorKind::stalled, "no data received within the stall limit");
        }
        return true;
    }
};

std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    return exchange.on_header_line({data, length}) ? length : 0;
}

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    const std::span piece{reinterpret_cast<const std::byte*>(data), length};
    return exchange.on_body_piece(piece) ? length : 0;
}

int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(user)->on_tick() ? 0 : 1;
}

// Runs the transfer as curl_easy_perform does, waking at once when the
// exchange is cancelled instead of at libcurl's next progress call.
CURLcode perform(CURL* easy, Exchange& exchange) {
    MultiHandle multi{curl_multi_init()};
    if (!multi) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    const auto wake = [multi = multi.get()] { curl_multi_wakeup(multi); };
    CURLcode result = CURLE_OK;
    {
        const platform::OnStop wake_for_request(exchange.request.stop, wake);
        const platform::OnStop wake_for_client(exchange.client_stop, wake);
        for (int running = 1;;) {
            if (exchange.stop_requested()) {
                exchange.cancel();
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            if (const CURLMcode performed = curl_multi_perform(multi.get(), &running);
                performed != CURLM_OK) {
                result = CURLE_OUT_OF_MEMORY;
                break;
            }
            if (running == 0) {
                int left = 0;
                while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
                    if (message->msg == CURLMSG_DONE) result = message->data.result;
                }
                break;
            }
            // libcurl's own wait: at most a second, less when a timer is due.
            curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
        }
    }
    curl_multi_remove_handle(multi.get(), easy);
    return result;
}

template <typename T>
void set(CURL* handle, CURLoption option, T value) {
    // Every option set here exists in the libcurl this is built against;
    // a failure would be a programming error caught by the tests.
    curl_easy_setopt(handle, option, value);
}

}  // namespace

std::expected<Client, std::string> Client::create(ClientSettings settings) {
    if (settings.user_agent.empty() ||
        settings.user_agent.find_first_of("\r\n") != std::string::npos) {
        return std::unexpected("the user agent must be one non-empty line");
    }
    if (settings.connect_timeout <= std::chrono::milliseconds::zero()) {
        return std::unexpected("the connection time limit must be positive");
    }
    if (settings.max_redirects < 0) {
        return std::unexpected("the redirect limit must not be negative");
    }
    if (!global_init()) return std::unexpected("libcurl could not be initialised");
    return Client(std::move(settings));
}

std::expected<ResponseHead, Error> Client::get(const Request& request, const HeadHandler& on_head,
                                               const BodyHandler& on_body) const {
    const auto protocols = protocols_from(request.url, settings_.plain_http);
    if (!protocols) return std::unexpected(Error{ErrorKind::refused, protocols.error()});

    EasyHandle easy{curl_easy_init()};
    if (!easy) return std::unexpected(Error{ErrorKind::transport, "out of memory"});
    CURL* handle = easy.get();

    Exchange exchange(request, settings_, on_head, on_body, handle);

    std::array<char, CURL_ERROR_SIZE> error_text{};
    set(handle, CURLOPT_ERRORBUFFER, error_text.data());
    set(handle, CURLOPT_URL, request.url.c_str());
    set(handle, CURLOPT_HTTPGET, 1L);
    set(handle, CURLOPT_NOSIGNAL, 1L);
    // libcurl keeps to the protocols too, whatever a redirect names.
    const char* spoken = *protocols == Protocols::http_and_https ? "http,https" : "https";
    set(handle, CURLOPT_PROTOCOLS_STR, spoken);
    set(handle, CURLOPT_REDIR_PROTOCOLS_STR, spoken);
    // Behind a proxy, its answer to CONNECT is not the server's answer.
    set(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Ending an exchange never waits for a name lookup that does not answer:
    // the resolver's thread is left to finish on its own.
    set(handle, CURLOPT_QUICK_EXIT, 1L);
    set(handle, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    set(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
    set(handle, CURLOPT_FOLLOWLOCATION, 1L);
    set(handle, CURLOPT_MAXREDIRS, settings_.max_redirects);
    // Bodies are taken as sent: no Accept-Encoding, nothing decoded.
    set(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(handle, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES);

    // Only the roots built into the launcher (or given) are trusted.
    const std::string_view trusted =
        settings_.trust_roots.empty() ? built_in_roots() : std::string_view(settings_.trust_roots);
    curl_blob roots{};
    roots.data = const_cast<char*>(trusted.data());
    roots.len = trusted.size();
    roots.flags = CURL_BLOB_NOCOPY;
    set(handle, CURLOPT_CAINFO_BLOB, &roots);
    set(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
#ifdef _WIN32
    // Schannel asks whether a certificate was revoked; a network that blocks
    // the revocation servers must not make the host look unreachable. A
    // certificate known to be revoked is still refused.
    set(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif

    if (request.total_timeout) {
        set(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
    }

    HeaderList headers;
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
        if (extended == nullptr)
            return std::unexpected(Error{ErrorKind::transport, "out of memory"});
        static_cast<void>(headers.release());
        headers.reset(extended);
    }
    set(handle, CURLOPT_HTTPHEADER, headers.get());

    set(handle, CURLOPT_HEADERFUNCTION, &header_callback);
    set(handle, CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
    set(handle, CURLOPT_WRITEFUNCTION, &write_callback);
    set(handle, CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
    set(handle, CURLOPT_NOPROGRESS, 0L);
    set(handle, CURLOPT_XFERINFOFUNCTION, &progress_callback);
    set(handle, CURLOPT_XFERINFODATA, static_cast<void*>(&exchange));

    const CURLcode result = perform(handle, exchange);
    if (exchange.failure) return std::unexpected(std::move(*exchange.failure));
    const bool ended_short = result == CURLE_PARTIAL_FILE && exchange.head_delivered &&
                             exchange.head.content_length.has_value();
    if (result != CURLE_OK && !(ended_short && request.accept_short_body)) {
        std::string text = error_text[0] != '\0' ? error_text.data() : curl_easy_strerror(result);
        return std::unexpected(Error{ErrorKind::transport, std::move(text)});
    }
    if (!exchange.head_delivered && !exchange.deliver_head()) {
        return std::unexpected(std::move(*exchange.failure));
    }
    return std::move(exchange.head);
}

std::expected<std::string, Error> get_whole_body(const Client& client, const Request& request,
                                                 std::uint64_t limit,
                                                 const std::string& too_large) {
    // The body of an error answer, or of one too large, is not waited for,
    // however slowly it comes or wherever it ends.
    const auto judge_head = [&](const ResponseHead& head) -> std::expected<void, std::string> {
        if (is_error_status(head.status)) return std::unexpected(status_error_text(head));
        if (head.content_length && *head.content_length > limit) return std::unexpected(too_large);
        return {};
    };
    std::string body;
    const auto keep_body =
        [&](std::span<const std::byte> piece) -> std::expected<void, std::string> {
        if (piece.size() > limit - body.size()) return std::unexpected(too_large);
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
    };
    auto head = client.get(request, judge_head, keep_body);
    if (!head) return std::unexpected(std::move(head.error()));
    return body;
}

}  // namespace larkspur::net

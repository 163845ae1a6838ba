/*
 * Finds out which release is current by downloading a small text from the release host and
 * checking it strictly. The client is built with fixed settings, the body is fetched under a size
 * and a time limit, and the text is decoded, trimmed and validated before it counts as a version.
 * The online check runs this same lookup on the blocking pool and keeps only whether it succeeded.
 */
#include "game/release_version.hpp"

#include <algorithm>
#include <cstdlib>

#include "build_config.hpp"
#include "game/text.hpp"
#include "platform/standard_error.hpp"

namespace larkspur::game {
namespace {

bool is_version_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
           c == '.' || c == '_';
}

std::string too_large_text() {
    return "the VERSION file is larger than " + std::to_string(MAX_VERSION_BYTES) + " bytes";
}

}  // namespace

ReleaseHost ReleaseHost::built_in() {
    return {std::string(config::VERSION_URL), std::string(config::RELEASE_BASE_URL),
            std::string(config::RELEASE_PUBKEY)};
}

net::Client build_http_client(std::stop_token stop) {
    auto client = net::Client::create({
        .user_agent = std::string(USER_AGENT),
        .connect_timeout = CONNECT_TIMEOUT,
        .max_redirects = 10,
        // The release host is spoken to in https; the demo's and the tests'
        // hosts on this machine in plain http.
        .plain_http = net::PlainHttp::loopback_only,
        .stop = std::move(stop),
    });
    // The settings are constants, so a failure here is a programming error and ends the process
    // instead of being passed to callers.
    if (!client) {
        platform::write_standard_error("HTTP client settings are valid: " + client.error() + "\n");
        std::abort();
    }
    return std::move(*client);
}

bool is_valid_release_version(std::string_view text) {
    // all_of is true for an empty range, so empty text needs its own test.
    return !text.empty() && std::ranges::all_of(text, is_version_char);
}

std::expected<std::string, std::string> parse_release_version(std::string_view body) {
    const std::u32string decoded = text::decode_utf8_lossy(body);
    const std::u32string_view trimmed = text::trim_white_space(decoded);
    // " 1.4.2\n" becomes "1.4.2", while inner spaces stay and fail the check. A replacement
    // character put in for invalid bytes is not ASCII, so it fails too.
    std::string version = text::encode_utf8(trimmed);
    if (!is_valid_release_version(version)) {
        return std::unexpected("unexpected VERSION contents: " + text::quote(trimmed));
    }
    return version;
}

std::expected<std::string, std::string> fetch_release_version(const net::Client& client,
                                                              const ReleaseHost& host) {
    const net::Request request{.url = host.version_url, .total_timeout = VERSION_LOOKUP_TIMEOUT};
    auto body = net::get_whole_body(client, request, MAX_VERSION_BYTES, too_large_text());
    if (!body) return std::unexpected(std::move(body.error().message));
    return parse_release_version(*body);
}

platform::Task<bool> is_online(platform::Runtime& runtime, ReleaseHost host) {
    // The lambda owns its host and stop token because it runs on another thread; the temporary
    // client lives until the fetch has returned.
    auto lookup = [host = std::move(host), stop = runtime.stop_token()] {
        return fetch_release_version(build_http_client(stop), host);
    };
    auto version = co_await platform::run_blocking(runtime, std::move(lookup));
    co_return version.has_value();
}

}  // namespace larkspur::game

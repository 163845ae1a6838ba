/*
 * Applies the PlainHttp rule to a starting address and to the redirects that follow it. Both
 * checks run the text through libcurl's URL parser, copy the full text, scheme and host into an
 * Address, and judge only that copy. A call that parses makes and frees its own handle, so no
 * state is kept between calls. Text the parser cannot read yields no Address and is not refused
 * here.
 */
#include "net/plain_http.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include <curl/curl.h>

namespace larkspur::net {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Strings from curl_url_get belong to the caller and have to go back through curl_free, not
// delete.
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// How libcurl reads the address of a request (CURLOPT_URL), and a Location
// it follows, relative to the address that answered.
constexpr unsigned int REQUEST_FLAGS = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;
// CURLU_ALLOW_SPACE lets a Location with raw spaces parse, and CURLU_URLENCODE turns them into
// escapes. Without them such a target would yield no Address to judge.
constexpr unsigned int LOCATION_FLAGS = CURLU_URLENCODE | CURLU_ALLOW_SPACE;

struct Address {
    std::string text;
    std::string scheme;  // lower case
    std::string host;

    bool is_plain_http() const { return scheme == "http"; }
    bool is_loopback() const { return is_loopback_host(host); }
};

std::optional<std::string> part_of(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    const std::unique_ptr<char, CurlTextDeleter> owned(value);
    return std::string(value);
}

// On a handle that already holds a URL, libcurl resolves relative text against it; read_redirect
// relies on this.
bool set_url(CURLU* url, std::string_view text, unsigned int flags) {
    // libcurl reads up to the first NUL, as CURLOPT_URL does.
    const std::string terminated(text.substr(0, text.find('\0')));
    return curl_url_set(url, CURLUPART_URL, terminated.c_str(), flags) == CURLUE_OK;
}

std::optional<Address> address_of(CURLU* url) {
    auto text = part_of(url, CURLUPART_URL);
    auto scheme = part_of(url, CURLUPART_SCHEME);
    auto host = part_of(url, CURLUPART_HOST);
    if (!text || !scheme || !host) return std::nullopt;
    std::ranges::transform(*scheme, scheme->begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return Address{std::move(*text), std::move(*scheme), std::move(*host)};
}

std::optional<Address> read_request(std::string_view url) {
    const UrlHandle handle{curl_url()};
    if (!handle || !set_url(handle.get(), url, REQUEST_FLAGS)) return std::nullopt;
    return address_of(handle.get());
}

// `from` has to be set first, as the base: after an answer from path /a/b, a Location of "c"
// becomes /a/c on the same host, while an absolute address replaces the base entirely.
std::optional<Address> read_redirect(std::string_view from, std::string_view location) {
    const UrlHandle handle{curl_url()};
    if (!handle || !set_url(handle.get(), from, REQUEST_FLAGS) ||
        !set_url(handle.get(), location, LOCATION_FLAGS))
        return std::nullopt;
    return address_of(handle.get());
}

// `lower` must already be lower case, since only `text` is folded. Texts of different length
// compare unequal.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    return std::ranges::equal(text, lower, [](unsigned char a, unsigned char b) {
        return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
    });
}

// Four decimal numbers up to 255 without leading zeros, the first 127.
bool is_loopback_ipv4(std::string_view host) {
    for (int part = 0; part < 4; ++part) {
        const auto dot = host.find('.');
        // The first three numbers need a dot after them and the fourth must have none, so "127.1"
        // and "127.0.0.1." both fail.
        if ((part < 3) != (dot != std::string_view::npos)) return false;
        const auto number = host.substr(0, dot);
        // At most three digits keep the value at 999 or less, so the sum below cannot overflow.
        if (number.empty() || number.size() > 3 || (number.size() > 1 && number[0] == '0') ||
            !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        int value = 0;
        for (const char digit : number)
            value = value * 10 + (digit - '0');
        if (value > 255 || (part == 0 && value != 127)) return false;
        host = dot == std::string_view::npos ? std::string_view{} : host.substr(dot + 1);
    }
    return true;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    // libcurl hands out an IPv6 host with its brackets, hence the bracketed form.
    return equals_ignoring_case(host, "localhost") || host == "[::1]" || is_loopback_ipv4(host);
}

std::expected<Protocols, std::string> protocols_from(std::string_view url, PlainHttp rule) {
    if (rule == PlainHttp::allowed) return Protocols::http_and_https;
    const auto address = read_request(url);
    // Only an address that reads as http can be refused; https, another scheme or unreadable text
    // gets https_only.
    if (!address || !address->is_plain_http()) return Protocols::https_only;
    if (rule == PlainHttp::loopback_only && address->is_loopback())
        return Protocols::http_and_https;
    return std::unexpected("not an https address: " + std::string(url));
}

std::expected<void, std::string> check_redirect(std::string_view from, std::string_view location,
                                                PlainHttp rule) {
    const auto target = read_redirect(from, location);
    if (!target || !target->is_plain_http() || rule == PlainHttp::allowed) return {};
    if (rule == PlainHttp::loopback_only && target->is_loopback()) {
        const auto source = read_request(from);
        if (source && source->is_plain_http() && source->is_loopback()) return {};
    }
    return std::unexpected("refused a redirect to plain http: " + target->text);
}

}  // namespace larkspur::net

/*
 * Splits a URL into owned parts in one pass from the outside in. parse_url cleans the text, takes
 * the scheme off the front, then cuts the fragment and the query off the back, so that what is
 * left holds just the authority and the path. read_authority checks the host and port and writes
 * them into the same Url. A failure at any step discards the whole result.
 */
#include "net/url.hpp"

#include <algorithm>

namespace larkspur::net {
namespace {

bool is_ascii_alpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_scheme_character(char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// What no host may hold; '%' may, as the start of an escape or as itself.
bool is_forbidden_in_host(char c) {
    // The explicit length keeps the leading NUL in the set; without it the view would end there
    // and be empty. It has to change with the list.
    constexpr std::string_view FORBIDDEN{"\0\t\n\r #/:<>?@[\\]^|", 17};
    return FORBIDDEN.find(c) != std::string_view::npos;
}

// The dot admits an IPv6 address with an IPv4 tail, such as ::ffff:1.2.3.4.
bool is_address_character(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.';
}

// A browser drops control characters and spaces at both ends and tabs and
// line breaks anywhere before it reads a URL.
std::string cleaned(std::string_view text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and non-ASCII
    // letters at the ends would be trimmed.
    const auto outer = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && outer(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && outer(text.back()))
        text.remove_suffix(1);
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') kept += c;
    }
    return kept;
}

// Control characters and everything past '~' as %XX, the rest as it is.
std::string escape_controls(std::string_view text) {
    constexpr std::string_view HEX = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // A '%' is left alone, so escapes already in the text are not escaped twice. The UTF-8
        // bytes C3 A9 become "%C3%A9".
        if (byte < 0x20 || byte > 0x7E) {
            escaped += '%';
            escaped += HEX[byte >> 4];
            escaped += HEX[byte & 0xF];
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// The authority after "//": user information (up to the last '@'), host and
// port. Fails where a browser fails.
bool read_authority(std::string_view authority, Url& url) {
    // With "a@b@host:80" the last '@' counts and "host:80" remains. Nothing after the '@' fails,
    // though an authority that is empty from the start is accepted.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
        if (authority.empty()) return false;
    }
    std::string_view host = authority;
    std::string_view port;
    // Brackets are handled before the search for a colon, because the colons inside them do not
    // start a port: "[::1]:80" splits into "[::1]" and ":80". A `close` of 1 is the empty "[]".
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        if (!std::ranges::all_of(authority.substr(1, close - 1), is_address_character))
            return false;
        host = authority.substr(0, close + 1);
        port = authority.substr(close + 1);
        if (!port.empty() && !port.starts_with(':')) return false;
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon);
        if (host.empty()) return false;
        if (std::ranges::any_of(host, is_forbidden_in_host)) return false;
    } else if (std::ranges::any_of(host, is_forbidden_in_host)) {
        return false;
    }
    // `port` still has its colon here, so a lone ":" leaves url.port unset.
    if (port.size() > 1) {
        port.remove_prefix(1);
        if (!std::ranges::all_of(port, is_ascii_digit)) return false;
        std::uint32_t number = 0;
        for (const char digit : port) {
            number = number * 10 + static_cast<std::uint32_t>(digit - '0');
            // Checked after each digit, so the number is at most 65535 before it is multiplied
            // again and cannot overflow, however many digits follow.
            if (number > 65535) return false;
        }
        url.port = static_cast<std::uint16_t>(number);
    }
    // Set even when the host is empty, which tells "//" with no host from no "//" at all.
    url.host = escape_controls(host);
    return true;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
    // The views below point into `input`; the Url gets copies, so nothing refers to it after the
    // return.
    const std::string input = cleaned(text);
    std::string_view rest = input;
    const auto colon = rest.find(':');
    if (rest.empty() || !is_ascii_alpha(rest.front()) || colon == std::string_view::npos)
        return std::nullopt;
    const auto scheme = rest.substr(0, colon);
    // The colon was searched for in the whole text, so this also refuses one that comes later, as
    // in "a/b:c".
    if (!std::ranges::all_of(scheme, is_scheme_character)) return std::nullopt;
    Url url;
    url.scheme.reserve(scheme.size());
    for (const char c : scheme)
        url.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    rest.remove_prefix(colon + 1);

    // The first '#' starts the fragment, whatever follows; before it, the
    // first '?' starts the query. Both end the authority and the path.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        // A '?' with nothing after it gives an empty query, not an absent one.
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        // The slash stays with the path: "//h/a" gives the host "h" and the path "/a".
        const auto slash = rest.find('/');
        if (!read_authority(rest.substr(0, slash), url)) return std::nullopt;
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    url.path = std::string(rest);
    return url;
}

}  // namespace larkspur::net

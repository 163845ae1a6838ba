/*
 * Decides by text alone which URIs belong to the page and which file a request means.
 * `page_file_path` first applies `navigation_allowed`, then cuts out and decodes the path and lets
 * `names_a_file` judge the result. The functions keep no state and can be called in any order.
 */
#include "shell/win32/webview2_page_rules.hpp"

#include "platform/percent_decoding.hpp"

namespace larkspur::shell::win32 {
namespace {

// "js/app.js" passes as "js" and "app.js"; "js//app.js", "js/" and an empty path fail on an empty
// segment.
bool names_a_file(std::string_view path) {
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos)
        return false;
    while (true) {
        const std::size_t slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        path.remove_prefix(slash + 1);
    }
}

}  // namespace

std::optional<std::string> page_file_path(std::string_view origin, std::string_view uri) {
    if (!navigation_allowed(origin, uri)) return std::nullopt;
    std::string_view path = uri.substr(origin.size() + 1);
    // Cut before decoding, so an encoded "%3F" stays part of the name and does not start a query.
    path = path.substr(0, path.find_first_of("?#"));
    // A '%' not followed by two hex digits stays as it is, as browsers leave it.
    std::string decoded = platform::percent_decode(path);
    // Checked after decoding: "%2e%2e/x" is refused as "../x".
    if (!names_a_file(decoded)) return std::nullopt;
    return decoded;
}

bool navigation_allowed(std::string_view origin, std::string_view uri) {
    return uri.size() > origin.size() && uri.starts_with(origin) && uri[origin.size()] == '/';
}

bool same_origin(std::string_view origin, std::string_view uri) {
    return uri == origin || navigation_allowed(origin, uri);
}

std::string response_headers(std::string_view content_type,
                             std::string_view content_security_policy) {
    std::string headers;
    const auto add = [&headers](std::string_view name, std::string_view value) {
        if (!headers.empty()) headers += "\r\n";
        headers += name;
        headers += ": ";
        for (const char c : value) {
            if (c != '\r' && c != '\n') headers.push_back(c);
        }
    };
    add("Content-Type", content_type);
    add("Content-Security-Policy", content_security_policy);
    return headers;
}

}  // namespace larkspur::shell::win32

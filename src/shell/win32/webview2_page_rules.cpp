#include "shell/win32/webview2_page_rules.hpp"

namespace larkspur::shell::win32 {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A '%' not followed by two hex digits stays as it is, as browsers leave it.
std::string percent_decoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            decoded.push_back(
                static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            decoded.push_back(text[i]);
        }
    }
    return decoded;
}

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
    path = path.substr(0, path.find_first_of("?#"));
    std::string decoded = percent_decoded(path);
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

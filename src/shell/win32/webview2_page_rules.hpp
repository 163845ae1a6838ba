#pragma once

// What the page may reach and how its file requests are read: text rules the
// WebView2 host applies to the URIs the engine hands it.

#include <optional>
#include <string>
#include <string_view>

namespace larkspur::shell::win32 {

// The page file a request for `uri` asks for: the path below `origin`
// ("https://host", no slash at the end), without the leading '/', the query
// and the fragment, percent-decoded. None when `uri` is not below the origin,
// or when the decoded path has a "." or ".." segment, an empty segment, a
// backslash or a NUL: no page file is named so.
std::optional<std::string> page_file_path(std::string_view origin, std::string_view uri);

// Whether the page may navigate to `uri`: only to documents below its own
// origin ("https://host/..."), never to a host that merely begins the same.
bool navigation_allowed(std::string_view origin, std::string_view uri);

// Whether `uri` names the origin itself or a document below it: what a
// message from one of the page's own documents gives as its source.
bool same_origin(std::string_view origin, std::string_view uri);

// The header lines of a page file's response, as WebView2 takes them
// ("Name: value" lines separated by CR LF). Line breaks inside a value are
// dropped, so a value never adds a header of its own.
std::string response_headers(std::string_view content_type,
                             std::string_view content_security_policy);

}  // namespace larkspur::shell::win32

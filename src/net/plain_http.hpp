#pragma once

// Where an exchange may speak plain http; everywhere else it speaks https,
// on the first request and on every redirect. Addresses are read as libcurl
// reads them (a redirect's Location resolved against the address that
// answered), so that the host judged is the host libcurl would go to, and
// they are judged before libcurl connects to it.

#include <expected>
#include <string>
#include <string_view>

namespace larkspur::net {

enum class PlainHttp {
    refused,  // https only
    // Plain http only to this machine (127.0.0.0/8, ::1, localhost), for
    // release hosts on loopback; never after an https answer.
    loopback_only,
    allowed,  // anywhere, also after https
};

// 127.0.0.0/8 written as four decimal numbers, "[::1]", "localhost" in any
// case: hosts libcurl reaches without asking a name server.
bool is_loopback_host(std::string_view host);

// What an exchange may speak on its way.
enum class Protocols { https_only, http_and_https };

// The protocols of an exchange that starts at `url`, or the refusal
// "not an https address: {url}". An address libcurl cannot read is left to
// libcurl's own failure.
std::expected<Protocols, std::string> protocols_from(std::string_view url, PlainHttp rule);

// Whether the answer of `from` may be followed to `location` (a Location
// header's value), or the refusal "refused a redirect to plain http: {target}".
std::expected<void, std::string> check_redirect(std::string_view from, std::string_view location,
                                                PlainHttp rule);

}  // namespace larkspur::net

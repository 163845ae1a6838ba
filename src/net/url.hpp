#pragma once

// URLs read the way a browser's URL parser reads them (the WHATWG URL
// Standard's basic URL parser, without a base URL) for schemes that standard
// does not treat as special: the launcher's own link scheme among them. A
// browser hands such a link to the system as it stands, with characters like
// `|`, `{`, `"`, a stray `%`, a second `#` or non-ASCII letters left raw; they
// are read, not refused. Only what is structurally impossible fails: no
// scheme, a host holding a character no host may hold, a port that is not a
// number up to 65535.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkspur::net {

struct Url {
    // Lower case, as the parser gives it.
    std::string scheme;
    // Present when "//" follows the scheme: the host as written (case kept,
    // percent-escapes kept; control and non-ASCII bytes percent-encoded), with
    // any user information and port taken off. May be empty.
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    // As written.
    std::string path;
    // The text after the first '?' up to the first '#', as written.
    std::optional<std::string> query;
    // Everything after the first '#', as written.
    std::optional<std::string> fragment;
};

// Leading and trailing control characters and spaces are dropped and tabs and
// line breaks removed first, as a browser does.
std::optional<Url> parse_url(std::string_view text);

}  // namespace larkspur::net

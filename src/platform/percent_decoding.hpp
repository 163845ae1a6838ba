#pragma once

// Percent-decoding the way a browser decodes the parts of a URL (the WHATWG
// URL Standard's percent-decode): "%" and two hexadecimal digits, in either
// case, are the byte they spell; a "%" without two such digits after it stays
// as it is, since a browser keeps it rather than refuse the URL.

#include <string>
#include <string_view>

namespace larkspur::platform {

// The bytes of `text` decoded; they need not be UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace larkspur::platform

#pragma once

// Base64 with the standard alphabet and padding (RFC 4648, section 4): bytes
// that travel inside text, such as a key in the build configuration, a
// signature in the update manifest or a file name in a hand-over message.

#include <optional>
#include <string>
#include <string_view>

namespace larkspur::platform {

std::string encode_base64(std::string_view bytes);

// The bytes of `text` when it is exactly what encode_base64 makes of them;
// none for anything else: another alphabet, white space, padding missing or
// out of place, or bits set past the last byte. Being this strict, every
// byte string has one text, so two texts never pass as the same bytes.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace larkspur::platform

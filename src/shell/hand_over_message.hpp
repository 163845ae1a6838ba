#pragma once

// The message a second launcher process hands to the running one, on every
// system: compact JSON,
//   {"arguments":[TEXT,...],"cutShort":true,"workingFolder":TEXT}
// where a TEXT is a JSON string when the bytes are valid UTF-8, and otherwise
// {"base64":"..."} holding the bytes exactly (file names and arguments on
// Linux are bytes); "cutShort" is there only when arguments were dropped to
// keep the message within MAX_HAND_OVER_BYTES.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/single_instance.hpp"

namespace larkspur::shell::hand_over {

constexpr std::uint32_t MAX_MESSAGE_BYTES = MAX_HAND_OVER_BYTES;

// Arguments are taken from the front while they fit; the rest are dropped and
// the message says so.
std::string encode_message(const InstanceMessage& message);
// Nothing for anything that is not a message of this format.
std::optional<InstanceMessage> decode_message(std::string_view text);

}  // namespace larkspur::shell::hand_over

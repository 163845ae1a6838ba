/*
 * Converts an InstanceMessage to compact JSON and back, keeping text that is not UTF-8 exact by
 * way of base64. encode_message counts the dumped size as it adds arguments and stops at the first
 * that does not fit. decode_message refuses the whole message when a part it reads has the wrong
 * shape.
 */
#include "shell/hand_over_message.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/base64.hpp"

namespace larkspur::shell::hand_over {
namespace {

using nlohmann::json;

// As strict as the JSON library's own check: no overlong forms, surrogates or
// code points past U+10FFFF.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t continuation = 0;
        // The range allowed for the next continuation byte. Only the first one after E0, ED, F0 or
        // F4 is narrower: E0 80 80 is overlong and fails because 80 is below A0. The loop below
        // then widens the range again for the bytes that follow.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            continuation = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuation = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuation = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            // 80 to C1 and F5 to FF can start no character.
            return false;
        }
        // A sequence cut off by the end of the text fails here: a lone E2 needs 2 more bytes and
        // has 0. As i is below the size, the subtraction cannot wrap.
        if (text.size() - i - 1 < continuation) return false;
        for (std::size_t k = 1; k <= continuation; ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            if (byte < low || byte > high) return false;
            low = 0x80;
            high = 0xBF;
        }
        i += continuation + 1;
    }
    return true;
}

json encode_text(const std::string& bytes) {
    if (is_utf8(bytes)) return bytes;
    // dump() throws on a string that is not valid UTF-8, so such bytes must not reach it as they
    // are.
    return json{{"base64", platform::encode_base64(bytes)}};
}

std::optional<std::string> decode_text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    // Exactly one key is accepted, so an object with anything beside "base64" is refused.
    if (value.is_object() && value.size() == 1) {
        const auto bytes = value.find("base64");
        if (bytes != value.end() && bytes->is_string()) {
            return platform::decode_base64(bytes->get_ref<const std::string&>());
        }
    }
    return std::nullopt;
}

}  // namespace

std::string encode_message(const InstanceMessage& message) {
    json folder = encode_text(message.working_folder);
    // The message with every key and no argument: what each argument adds
    // comes on top.
    std::size_t size =
        json{{"arguments", json::array()}, {"cutShort", true}, {"workingFolder", folder}}
            .dump()
            .size();
    json arguments = json::array();
    bool cut_short = message.cut_short;
    for (const auto& argument : message.arguments) {
        json encoded = encode_text(argument);
        // The 1 is the comma before every argument but the first: "ab" with its quotes adds 4
        // bytes in first place and 5 after that.
        const std::size_t adds = encoded.dump().size() + (arguments.empty() ? 0 : 1);
        if (adds > MAX_MESSAGE_BYTES - size) {
            cut_short = true;
            // Stops instead of trying shorter arguments further on, so what is kept is an unbroken
            // run from the front.
            break;
        }
        size += adds;
        arguments.push_back(std::move(encoded));
    }
    json document{{"arguments", std::move(arguments)}, {"workingFolder", std::move(folder)}};
    if (cut_short) document["cutShort"] = true;
    return document.dump();
}

std::optional<InstanceMessage> decode_message(std::string_view text) {
    const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) return std::nullopt;  // a parse error is "discarded", not an object
    const auto arguments = document.find("arguments");
    const auto working_folder = document.find("workingFolder");
    if (arguments == document.end() || !arguments->is_array()) return std::nullopt;
    if (working_folder == document.end()) return std::nullopt;

    InstanceMessage message;
    for (const auto& argument : *arguments) {
        auto bytes = decode_text(argument);
        // One bad argument fails the message, so the list is never passed on with a gap in it.
        if (!bytes) return std::nullopt;
        message.arguments.push_back(std::move(*bytes));
    }
    auto folder = decode_text(*working_folder);
    if (!folder) return std::nullopt;
    message.working_folder = std::move(*folder);
    const auto cut_short = document.find("cutShort");
    if (cut_short != document.end()) {
        if (!cut_short->is_boolean()) return std::nullopt;
        message.cut_short = cut_short->get<bool>();
    }
    return message;
}

}  // namespace larkspur::shell::hand_over

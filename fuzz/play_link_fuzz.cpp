// Arbitrary bytes as a play link: parsing and reading the token must never
// crash, anything read as a token must be one the launcher may pass to the
// game, and picking the token from a list of one link must agree.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "game/links.hpp"

namespace {

bool is_acceptable_token(std::string_view token) {
    if (token.empty() || token.size() > larkspur::game::MAX_PLAY_TOKEN_LENGTH) return false;
    return std::ranges::all_of(token, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace larkspur::game;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto link = parse_link(text);
    if (!link) return 0;
    const auto token = play_token_of(*link);
    if (token && !is_acceptable_token(*token)) __builtin_trap();
    const std::vector<larkspur::net::Url> links{*link};
    if (find_play_token(links) != token) __builtin_trap();
    return 0;
}

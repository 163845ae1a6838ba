#include "game/links.hpp"

#include <algorithm>
#include <ranges>
#include <utility>

#include "game/text.hpp"
#include "platform/percent_decoding.hpp"

namespace larkspur::game {
namespace {

constexpr std::string_view PLAY_LINK_HOST = "play";
constexpr std::string_view PLAY_TOKEN_KEY = "token";

// application/x-www-form-urlencoded, as a browser reads a query: '+' is a
// space, a stray `%` is kept rather than refused, and bytes that are not
// UTF-8 become U+FFFD so that no invalid text reaches the token check.
std::string form_decode(std::string_view encoded) {
    std::string spaced(encoded);
    std::ranges::replace(spaced, '+', ' ');
    return text::encode_utf8(text::decode_utf8_lossy(platform::percent_decode(spaced)));
}

bool is_token_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool is_valid_token(std::string_view token) {
    return !token.empty() && token.size() <= MAX_PLAY_TOKEN_LENGTH &&
           std::ranges::all_of(token, is_token_character);
}

// The decoded value of the first `token` pair of a query, if it has one.
std::optional<std::string> first_token_value(std::string_view query) {
    for (const auto piece_range : query | std::views::split('&')) {
        const std::string_view piece(piece_range.begin(), piece_range.end());
        if (piece.empty()) continue;
        const auto equals = piece.find('=');
        const auto key = piece.substr(0, equals);
        const auto value =
            equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
        if (form_decode(key) == PLAY_TOKEN_KEY) return form_decode(value);
    }
    return std::nullopt;
}

}  // namespace

std::optional<net::Url> parse_link(std::string_view text) {
    return net::parse_url(text);
}

std::optional<std::string> play_token_of(const net::Url& link) {
    if (link.scheme != PLAY_LINK_SCHEME) return std::nullopt;
    if (link.host != PLAY_LINK_HOST) return std::nullopt;
    if (!link.query) return std::nullopt;
    auto token = first_token_value(*link.query);
    if (!token || !is_valid_token(*token)) return std::nullopt;
    return token;
}

std::optional<std::string> find_play_token(const std::vector<net::Url>& links) {
    for (const auto& link : links | std::views::reverse) {
        if (auto token = play_token_of(link)) return token;
    }
    return std::nullopt;
}

void handle_play_links(PlayRequest& play_request, const std::vector<net::Url>& links,
                       const LinkEffects& effects, MonotonicClock::time_point now) {
    auto token = find_play_token(links);
    if (!token) return;
    play_request.replace(PendingPlayRequest{std::move(*token), now});
    if (effects.focus_main_window) effects.focus_main_window();
    if (effects.emit_play_requested) effects.emit_play_requested();
}

}  // namespace larkspur::game

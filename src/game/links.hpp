#pragma once

// Play links: `quellan://play?token=...` opened from a web page hands the
// launcher a token for the next Play.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/play_request.hpp"
#include "net/url.hpp"

namespace larkspur::game {

inline constexpr std::string_view PLAY_LINK_SCHEME = "quellan";
inline constexpr std::size_t MAX_PLAY_TOKEN_LENGTH = 256;
inline constexpr std::string_view PLAY_REQUESTED_EVENT = "play-requested";

// A link as a browser's URL parser reads it (see net/url.hpp), or nothing.
std::optional<net::Url> parse_link(std::string_view text);

// The play token carried by one link, or nothing. The scheme (lower-cased by
// the parser) must be `quellan`; the host must be written exactly `play`; the
// first query pair whose form-decoded key is `token` decides, and its value
// must be 1 to MAX_PLAY_TOKEN_LENGTH characters from [A-Za-z0-9_-].
std::optional<std::string> play_token_of(const net::Url& link);

// The last link that carries a token decides.
std::optional<std::string> find_play_token(const std::vector<net::Url>& links);

// What handling a play link does besides storing the token.
struct LinkEffects {
    std::function<void()> focus_main_window;
    std::function<void()> emit_play_requested;
};

// Stores a found token with `now` (replacing an older one), then focuses the
// main window, then emits PLAY_REQUESTED_EVENT; the request's lock is already
// released when the effects run. Without a token nothing happens at all.
void handle_play_links(PlayRequest& play_request, const std::vector<net::Url>& links,
                       const LinkEffects& effects,
                       MonotonicClock::time_point now = MonotonicClock::now());

}  // namespace larkspur::game

#pragma once

// Play links: `quellan://play?token=...` opened from a web page hands the
// launcher a token for the next Play.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "game/play_request.hpp"

namespace larkspur::game {

inline constexpr std::string_view PLAY_LINK_SCHEME = "quellan";
inline constexpr std::size_t MAX_PLAY_TOKEN_LENGTH = 256;
inline constexpr std::string_view PLAY_REQUESTED_EVENT = "play-requested";

// An absolute URI with an optional fragment (RFC 3986 "URI"), or nothing. The
// text is kept as written: no case folding, no percent-decoding.
std::optional<boost::urls::url> parse_link(std::string_view text);

// The play token carried by one link, or nothing. The scheme is compared
// ignoring ASCII case; the host must be written exactly `play`; the first
// query pair whose form-decoded key is `token` decides, and its value must be
// 1 to MAX_PLAY_TOKEN_LENGTH characters from [A-Za-z0-9_-].
std::optional<std::string> play_token_of(boost::urls::url_view link);

// The last link that carries a token decides.
std::optional<std::string> find_play_token(const std::vector<boost::urls::url>& links);

// What handling a play link does besides storing the token.
struct LinkEffects {
    std::function<void()> focus_main_window;
    std::function<void()> emit_play_requested;
};

// Stores a found token with `now` (replacing an older one), then focuses the
// main window, then emits PLAY_REQUESTED_EVENT; the request's lock is already
// released when the effects run. Without a token nothing happens at all.
void handle_play_links(PlayRequest& play_request, const std::vector<boost::urls::url>& links,
                       const LinkEffects& effects,
                       MonotonicClock::time_point now = MonotonicClock::now());

}  // namespace larkspur::game

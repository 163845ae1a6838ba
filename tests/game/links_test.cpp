#include "game/links.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace larkspur::game {
namespace {

using namespace std::chrono_literals;

const MonotonicClock::time_point NOW = MonotonicClock::time_point{} + 1000h;
const MonotonicClock::time_point EARLIER = NOW - 30s;

// Every character a token may hold, repeated to the wanted length.
std::string token_of_length(std::size_t length) {
    constexpr std::string_view ALPHABET = "AZaz09-_Mm";
    std::string token;
    for (std::size_t i = 0; i < length; ++i)
        token += ALPHABET[i % ALPHABET.size()];
    return token;
}

const std::string LONGEST_TOKEN = token_of_length(MAX_PLAY_TOKEN_LENGTH);
const std::string TOO_LONG_TOKEN = token_of_length(MAX_PLAY_TOKEN_LENGTH + 1);

struct LinkText {
    std::string text;
    bool parses;
};

LinkText link(std::string text) {
    return {std::move(text), true};
}
LinkText refused(std::string text) {
    return {std::move(text), false};
}

struct HandleCase {
    const char* name;
    std::vector<LinkText> links;
    std::optional<std::string> pending_before;
    std::optional<std::string> stored;
};

const HandleCase HANDLE_CASES[] = {
    {"MixedCharacters", {link("quellan://play?token=Ab-9_zQ")}, {}, "Ab-9_zQ"},
    {"OtherPairBefore", {link("quellan://play?from=web&token=abc")}, {}, "abc"},
    {"FirstOfTwoTokenPairs", {link("quellan://play?token=first&token=second")}, {}, "first"},
    {"EmptyFirstTokenDecides", {link("quellan://play?token=&token=valid")}, {}, {}},
    {"BareTokenKeyDecides", {link("quellan://play?token&token=valid")}, {}, {}},
    {"EmptyPiecesSkipped", {link("quellan://play?&&token=abc&")}, {}, "abc"},
    {"ValueSplitAtFirstEquals", {link("quellan://play?token=abc=def&token=ok")}, {}, {}},
    {"EncodedHyphen", {link("quellan://play?token=ab%2Dcd")}, {}, "ab-cd"},
    {"PlusIsSpace", {link("quellan://play?token=ab+cd")}, {}, {}},
    {"EncodedSpace", {link("quellan://play?token=ab%20cd")}, {}, {}},
    {"NonAsciiLetter", {link("quellan://play?token=caf%C3%A9")}, {}, {}},
    {"InvalidUtf8", {link("quellan://play?token=ab%FF")}, {}, {}},
    {"EncodedKey", {link("quellan://play?%74oken=abc")}, {}, "abc"},
    {"LongestToken", {link("quellan://play?token=" + LONGEST_TOKEN)}, {}, LONGEST_TOKEN},
    {"TooLongToken", {link("quellan://play?token=" + TOO_LONG_TOKEN)}, {}, {}},
    {"PathAndFragmentIgnored", {link("quellan://play/some/path?token=abc#frag")}, {}, "abc"},
    {"UserinfoAndPortAroundHost", {link("quellan://someone@play:7000?token=abc")}, {}, "abc"},
    {"OtherHost", {link("quellan://stop?token=abc")}, {}, {}},
    {"HostInCapitals", {link("quellan://PLAY?token=abc")}, {}, {}},
    {"HostCapitalised", {link("quellan://Play?token=abc")}, {}, {}},
    {"HostPercentEncoded", {link("quellan://pl%61y?token=abc")}, {}, {}},
    {"NoAuthority", {link("quellan:play?token=abc")}, {}, {}},
    {"EmptyHost", {link("quellan:///play?token=abc")}, {}, {}},
    {"NoQuery", {link("quellan://play")}, {}, {}},
    {"EmptyQuery", {link("quellan://play?")}, {}, {}},
    {"SchemeInCapitals", {link("QUELLAN://play?token=abc")}, {}, "abc"},
    {"SchemeMixedCase", {link("Quellan://play?token=abc")}, {}, "abc"},
    {"OtherScheme", {link("https://play?token=abc")}, {}, {}},
    {"NewerLinkReplacesPending", {link("quellan://play?token=new")}, "old", "new"},
    {"InvalidLinkKeepsPending", {link("quellan://play?token=bad!")}, "old", {}},
    {"NoLinksKeepPending", {}, "old", {}},
    {"LastValidLinkWins",
     {link("quellan://play?token=A"), link("quellan://play?token=B")},
     {},
     "B"},
    {"InvalidLastFallsBack",
     {link("quellan://play?token=A"), link("quellan://play?token=")},
     {},
     "A"},
    {"RefusedTextIsNoLink",
     {link("quellan://play?token=A"), refused("quellan://play?token=B C")},
     {},
     "A"},
};

class PlayLinks : public testing::TestWithParam<HandleCase> {};

TEST_P(PlayLinks, StoreFocusAndEmitOnlyForAFoundToken) {
    const auto& c = GetParam();
    std::vector<boost::urls::url> links;
    for (const auto& text : c.links) {
        auto parsed = parse_link(text.text);
        ASSERT_EQ(parsed.has_value(), text.parses) << text.text;
        if (parsed) links.push_back(std::move(*parsed));
    }

    PlayRequest play_request;
    if (c.pending_before) play_request.replace({*c.pending_before, EARLIER});

    std::vector<std::string> effects_seen;
    std::optional<PendingPlayRequest> pending_at_focus;
    const LinkEffects effects{
        .focus_main_window =
            [&] {
                effects_seen.push_back("focus");
                // Taking the request here would deadlock if the lock were
                // still held; it is put back unchanged.
                pending_at_focus = play_request.take();
                if (pending_at_focus) play_request.replace(*pending_at_focus);
            },
        .emit_play_requested = [&] { effects_seen.push_back("emit"); },
    };
    handle_play_links(play_request, links, effects, NOW);

    const auto pending_after = play_request.take();
    if (c.stored) {
        ASSERT_TRUE(pending_after);
        EXPECT_EQ(pending_after->token, *c.stored);
        EXPECT_EQ(pending_after->received_at, NOW);
        EXPECT_EQ(effects_seen, (std::vector<std::string>{"focus", "emit"}));
        ASSERT_TRUE(pending_at_focus) << "the token must be stored before the window is focused";
        EXPECT_EQ(pending_at_focus->token, *c.stored);
    } else {
        EXPECT_TRUE(effects_seen.empty());
        ASSERT_EQ(pending_after.has_value(), c.pending_before.has_value());
        if (pending_after) {
            EXPECT_EQ(pending_after->token, *c.pending_before);
            EXPECT_EQ(pending_after->received_at, EARLIER);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlayLinks, testing::ValuesIn(HANDLE_CASES),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(PlayLinks, EffectsMayBeLeftUnset) {
    PlayRequest play_request;
    const auto links = parse_link("quellan://play?token=abc");
    ASSERT_TRUE(links);
    handle_play_links(play_request, {*links}, LinkEffects{}, NOW);
    const auto pending = play_request.take();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->token, "abc");
}

struct ParseCase {
    const char* text;
    bool parses;
};

class ParseLink : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseLink, AcceptsAbsoluteUrisKeepingTheTextAsWritten) {
    const auto& c = GetParam();
    const auto parsed = parse_link(c.text);
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (parsed) {
        EXPECT_EQ(parsed->buffer(), c.text) << "no normalisation may happen";
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseLink,
                         testing::Values(ParseCase{"quellan://play?token=x", true},
                                         ParseCase{"quellan:play?token=x", true},
                                         ParseCase{"quellan:///play", true},
                                         ParseCase{"QUELLAN://PL%61Y/a/../b?t=%2d#f", true},
                                         ParseCase{"https://example.com/?a=b#c", true},
                                         ParseCase{"", false}, ParseCase{"play?token=x", false},
                                         ParseCase{"//play?token=x", false},
                                         ParseCase{"quellan://play?token=a b", false},
                                         ParseCase{" quellan://play?token=x", false},
                                         ParseCase{"quellan://play?token=%zz", false},
                                         ParseCase{"quellan://play?token=%2", false},
                                         ParseCase{"1quellan://play?token=x", false},
                                         ParseCase{"quellan://play?token=x#a#b", false}));

}  // namespace
}  // namespace larkspur::game

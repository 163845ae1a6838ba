/*
 * Checks the way from a link's text to a stored play token. The first suite parses a row's texts
 * with parse_link, hands the parsed links to handle_play_links, and reads the outcome from a
 * PlayRequest and from the order in which two callbacks ran. The second suite looks at parse_link
 * alone and compares the parts it returns. Both are driven by tables, so a new rule usually needs
 * just a new row. Times are fixed constants, which lets the tests tell a fresh request from one
 * left in place.
 */
#include "game/links.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace larkspur::game {
namespace {

using namespace std::chrono_literals;

// The handler is given its time as an argument, so a fixed point will do. It lies 1000 hours after
// the clock's zero, which keeps EARLIER above zero as well.
const MonotonicClock::time_point NOW = MonotonicClock::time_point{} + 1000h;
const MonotonicClock::time_point EARLIER = NOW - 30s;

// Every character a token may hold, repeated to the wanted length.
std::string token_of_length(std::size_t length) {
    // Holds both ends of the letter and digit ranges, a middle letter of each case, and the two
    // signs. The ten characters repeat in order, so a length of 12 gives AZaz09-_MmAZ.
    constexpr std::string_view ALPHABET = "AZaz09-_Mm";
    std::string token;
    for (std::size_t i = 0; i < length; ++i)
        token += ALPHABET[i % ALPHABET.size()];
    return token;
}

// The two sides of the length limit. Both are made by the same pattern, so nothing but the one
// extra character can explain why the second is ignored. HANDLE_CASES copies them during static
// initialisation, which follows the order of definition, so they have to stay above it.
const std::string LONGEST_TOKEN = token_of_length(MAX_PLAY_TOKEN_LENGTH);
const std::string TOO_LONG_TOKEN = token_of_length(MAX_PLAY_TOKEN_LENGTH + 1);

// A text together with what parse_link must say to it.
struct LinkText {
    std::string text;
    bool parses;
};

// Says that the text parses as a URL, not that it holds a usable token: token=bad! is a link()
// too.
LinkText link(std::string text) {
    return {std::move(text), true};
}
LinkText refused(std::string text) {
    return {std::move(text), false};
}

struct HandleCase {
    const char* name;
    std::vector<LinkText> links;
    // The token of a request placed before the links are handled, with EARLIER as its time.
    std::optional<std::string> pending_before;
    // The token expected afterwards. Nothing here means that no link counted, and then a request
    // pending from before must survive with its old time.
    std::optional<std::string> stored;
};

// Within a query the first pair whose decoded key is token decides, even if its value is unusable.
// token=abc=def&token=ok splits at the first '=' into the value abc=def, which is no token, and
// the later ok is not tried, so nothing is stored. Between links it is the other way round: the
// last one with a usable token wins, so A then B stores B, and an unusable last link falls back to
// A. Values are decoded before they are judged: ab%2Dcd is stored as ab-cd, while ab+cd becomes
// "ab cd" and fails.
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
     {link("quellan://play?token=A"), refused("quellan://pl ay?token=B")},
     {},
     "A"},
    // What a browser leaves raw in a link of its own scheme is read, not
    // refused; the token rule itself is unchanged.
    {"RawBar", {link("quellan://play?token=abc&x=a|b")}, {}, "abc"},
    {"RawBraces", {link("quellan://play?token=abc&x={1}")}, {}, "abc"},
    {"RawBrackets", {link("quellan://play?token=abc&x=[1]")}, {}, "abc"},
    {"RawCaret", {link("quellan://play?token=abc&x=a^b")}, {}, "abc"},
    {"RawQuote", {link("quellan://play?token=abc&x=\"q\"")}, {}, "abc"},
    {"StrayPercent", {link("quellan://play?token=abc&x=100%")}, {}, "abc"},
    {"StrayPercentBeforeHex", {link("quellan://play?x=%zz&token=abc")}, {}, "abc"},
    {"NonAsciiText", {link("quellan://play?token=abc&n=J\xC3\xBCrgen")}, {}, "abc"},
    {"SecondHash", {link("quellan://play?token=abc#a#b")}, {}, "abc"},
    {"SpaceAfterTheToken", {link("quellan://play?token=abc&x=a b")}, {}, "abc"},
    {"SpacesAroundTheLink", {link(" quellan://play?token=abc\n")}, {}, "abc"},
    {"RawCharacterInTheToken", {link("quellan://play?token=a|b")}, {}, {}},
    {"StrayPercentInTheToken", {link("quellan://play?token=abc%")}, {}, {}},
    {"NonAsciiInTheToken", {link("quellan://play?token=J\xC3\xBCrgen")}, {}, {}},
    {"RawCharactersOtherHost", {link("quellan://stop?token=abc&x={1}")}, {}, {}},
    {"RawCharactersTooLongToken",
     {link("quellan://play?token=" + TOO_LONG_TOKEN + "&x=|")},
     {},
     {}},
};

class PlayLinks : public testing::TestWithParam<HandleCase> {};

TEST_P(PlayLinks, StoreFocusAndEmitOnlyForAFoundToken) {
    const auto& c = GetParam();
    std::vector<net::Url> links;
    for (const auto& text : c.links) {
        auto parsed = parse_link(text.text);
        // Stops the case here, because a link refused by mistake would otherwise look just like a
        // link without a token.
        ASSERT_EQ(parsed.has_value(), text.parses) << text.text;
        if (parsed) links.push_back(std::move(*parsed));
    }

    PlayRequest play_request;
    if (c.pending_before) play_request.replace({*c.pending_before, EARLIER});

    std::vector<std::string> effects_seen;
    // What the request held while the focus callback ran. It stays unset if the callback is not
    // called or finds nothing stored yet.
    std::optional<PendingPlayRequest> pending_at_focus;
    const LinkEffects effects{
        .focus_main_window =
            [&] {
                effects_seen.push_back("focus");
                // Taking the request here would deadlock if the lock were
                // still held; it is put back unchanged.
                pending_at_focus = play_request.take();
                // take() empties the request, and the check after the handler takes it once more,
                // so it has to go back.
                if (pending_at_focus) play_request.replace(*pending_at_focus);
            },
        .emit_play_requested = [&] { effects_seen.push_back("emit"); },
    };
    // The results are read straight after this call, so the handler must have run both callbacks
    // by the time it returns.
    handle_play_links(play_request, links, effects, NOW);

    const auto pending_after = play_request.take();
    if (c.stored) {
        ASSERT_TRUE(pending_after);
        EXPECT_EQ(pending_after->token, *c.stored);
        EXPECT_EQ(pending_after->received_at, NOW);
        // One focus and one emit for the whole list, in this order, even where two links hold
        // usable tokens.
        EXPECT_EQ(effects_seen, (std::vector<std::string>{"focus", "emit"}));
        ASSERT_TRUE(pending_at_focus) << "the token must be stored before the window is focused";
        EXPECT_EQ(pending_at_focus->token, *c.stored);
    } else {
        EXPECT_TRUE(effects_seen.empty());
        // Without a usable token the request is as it was: still empty, or still the old token
        // with its old time. A handler that stored the same token again would be caught by the
        // time.
        ASSERT_EQ(pending_after.has_value(), c.pending_before.has_value());
        if (pending_after) {
            EXPECT_EQ(pending_after->token, *c.pending_before);
            EXPECT_EQ(pending_after->received_at, EARLIER);
        }
    }
}

// The test framework builds test names from these, so they must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PlayLinks, testing::ValuesIn(HANDLE_CASES),
                         [](const auto& row) { return std::string(row.param.name); });

// The table's tests are registered as Cases/PlayLinks, so this plain test can share the name
// without mixing two fixtures in one suite.
TEST(PlayLinks, EffectsMayBeLeftUnset) {
    PlayRequest play_request;
    const auto links = parse_link("quellan://play?token=abc");
    ASSERT_TRUE(links);
    // With neither callback set the handler must still store the token and return normally.
    handle_play_links(play_request, {*links}, LinkEffects{}, NOW);
    const auto pending = play_request.take();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->token, "abc");
}

// A link's parts as a browser's URL parser gives them: the scheme in lower
// case, everything else as written.
struct ParseCase {
    const char* name;
    std::string text;
    // The expected parts; nothing means that parse_link must refuse the text.
    std::optional<net::Url> url;
};

class ParseLink : public testing::TestWithParam<ParseCase> {};

// Turns a result into one line of text, so that a failed comparison shows the differing part in
// words. A refusal is text as well, which lets one comparison cover both outcomes.
std::string parts(const std::optional<net::Url>& url) {
    if (!url) return "refused";
    // The quotes keep a part that is present but empty apart from one that is absent, which shows
    // as none.
    const auto shown = [](const std::optional<std::string>& part) {
        return part ? "\"" + *part + "\"" : std::string("none");
    };
    return "scheme \"" + url->scheme + "\" host " + shown(url->host) + " port " +
           (url->port ? std::to_string(*url->port) : "none") + " path \"" + url->path +
           "\" query " + shown(url->query) + " fragment " + shown(url->fragment);
}

TEST_P(ParseLink, ReadsItAsABrowserDoes) {
    EXPECT_EQ(parts(parse_link(GetParam().text)), parts(GetParam().url));
}

// Takes the port last, since few rows have one, and the fragment before it for the same reason.
net::Url url(std::string scheme, std::optional<std::string> host, std::string path,
             std::optional<std::string> query, std::optional<std::string> fragment = {},
             std::optional<std::uint16_t> port = {}) {
    // The braces fill net::Url by position, with the port third, so this order differs from that
    // of the parameters.
    return {std::move(scheme), std::move(host),  port,
            std::move(path),   std::move(query), std::move(fragment)};
}

// The port is read as decimal, so 0700 is 700, and 65536 is refused as one above the largest
// 16-bit value. With who@me@play the last @ ends the user part, leaving play as the host. The
// query ends at the first #, and the fragment keeps its own ? and #: ?a=1#b?c#d gives a=1 and
// b?c#d. Tabs and line breaks are dropped even inside the text. A control character within the
// host is escaped instead, \x01 becoming %01.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseLink,
    testing::Values(
        ParseCase{"PlayLink", "quellan://play?token=x", url("quellan", "play", "", "token=x")},
        ParseCase{"NoAuthority", "quellan:play?token=x", url("quellan", {}, "play", "token=x")},
        ParseCase{"EmptyHost", "quellan:///play", url("quellan", "", "/play", {})},
        ParseCase{"CaseAndEscapesKept", "QUELLAN://PL%61Y/a/../b?t=%2d#f",
                  url("quellan", "PL%61Y", "/a/../b", "t=%2d", "f")},
        ParseCase{"UserAndPort", "quellan://who@me@play:0700/p?q",
                  url("quellan", "play", "/p", "q", {}, 700)},
        ParseCase{"EmptyPort", "quellan://play:?q", url("quellan", "play", "", "q")},
        ParseCase{"Brackets", "quellan://[::1]:8080", url("quellan", "[::1]", "", {}, {}, 8080)},
        ParseCase{"QueryRaw", "quellan://play?token=a b&x={|}[^]\"%zz%2",
                  url("quellan", "play", "", "token=a b&x={|}[^]\"%zz%2")},
        ParseCase{"QueryEndsAtTheFirstHash", "quellan://play?a=1#b?c#d",
                  url("quellan", "play", "", "a=1", "b?c#d")},
        ParseCase{"HashBeforeQuestion", "quellan://play#a?b",
                  url("quellan", "play", "", {}, "a?b")},
        ParseCase{"ControlAndNonAsciiHostEscaped", "quellan://p\x01l\xC3\xA4y",
                  url("quellan", "p%01l%C3%A4y", "", {})},
        ParseCase{"BlanksAroundAndBreaksInside", "\x01 quellan://pl\tay?to\nken=x \r\n",
                  url("quellan", "play", "", "token=x")},
        ParseCase{"OtherScheme", "https://example.com/?a=b#c",
                  url("https", "example.com", "/", "a=b", "c")},
        ParseCase{"Empty", "", std::nullopt}, ParseCase{"NoScheme", "play?token=x", std::nullopt},
        ParseCase{"SlashesOnly", "//play?token=x", std::nullopt},
        ParseCase{"SchemeStartsWithADigit", "1quellan://play?token=x", std::nullopt},
        ParseCase{"SpaceInTheHost", "quellan://pl ay?token=x", std::nullopt},
        ParseCase{"ForbiddenInTheHost", "quellan://pl|ay?token=x", std::nullopt},
        ParseCase{"PortNotANumber", "quellan://play:x?token=x", std::nullopt},
        ParseCase{"PortTooLarge", "quellan://play:65536", std::nullopt},
        ParseCase{"PortWithoutHost", "quellan://:80/p", std::nullopt},
        ParseCase{"UserWithoutHost", "quellan://someone@?token=x", std::nullopt},
        ParseCase{"UnclosedBracket", "quellan://[::1?token=x", std::nullopt},
        ParseCase{"AfterTheBracket", "quellan://[::1]x", std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace larkspur::game

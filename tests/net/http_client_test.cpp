/*
 * Runs real exchanges of the HTTP client against a scripted server on the local machine and checks
 * what reaches the caller. Each test gives the server a handler that plays one kind of answer, or
 * none. Most then go through record(), which makes a client, performs the request and notes the
 * calls to the head and body handlers in their order. A failed exchange is judged by its error
 * kind, and where the wording matters by its message. Tests of time limits measure with the steady
 * clock and allow some slack above the limit.
 */
#include "net/http_client.hpp"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scripted_server.hpp"

namespace larkspur::net {
namespace {

using namespace std::chrono_literals;
using larkspur::fixtures::Connection;
using larkspur::fixtures::ScriptedRequest;
using larkspur::fixtures::ScriptedServer;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// Makes a new client for each call, so no connection or setting carries over from one exchange to
// the next.
Client test_client() {
    auto client = Client::create({.user_agent = "LarkspurLauncher", .connect_timeout = 15s});
    EXPECT_TRUE(client);
    return std::move(*client);
}

// What the handlers saw, filled in as it arrives, so it keeps the pieces of an exchange that fails
// later. There is one "body" event for each piece, not one for each answer.
struct Recorded {
    std::vector<std::string> events;
    std::string body;
    std::optional<ResponseHead> head;
};

// Both handlers return an empty expected, which lets the exchange go on; an unexpected text would
// end it. The return value is get()'s own, so a test can compare the head returned at the end with
// the events recorded on the way.
std::expected<ResponseHead, Error> record(const Request& request, Recorded& recorded) {
    return test_client().get(
        request,
        [&](const ResponseHead& head) {
            recorded.events.push_back("head " + std::to_string(head.status));
            recorded.head = head;
            return std::expected<void, std::string>{};
        },
        [&](std::span<const std::byte> piece) {
            recorded.events.push_back("body");
            // Appended by length, so a zero byte in the body does not cut it short.
            recorded.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            return std::expected<void, std::string>{};
        });
}

TEST(ClientSettings, RejectsSettingsThatCannotWork) {
    EXPECT_FALSE(Client::create({.user_agent = "", .connect_timeout = 1s}));
    // CR LF ends a header line, so this value would send a second header of its own.
    EXPECT_FALSE(Client::create({.user_agent = "a\r\nX-Injected: 1", .connect_timeout = 1s}));
    // To libcurl a connect timeout of 0 means its own default, not no waiting, so zero is refused
    // as a setting.
    EXPECT_FALSE(Client::create({.user_agent = "a", .connect_timeout = 0s}));
    EXPECT_TRUE(Client::create({.user_agent = "a", .connect_timeout = 1s}));
}

TEST(HttpClient, HeadComesBeforeTheBodyAndCarriesTheLength) {
    ScriptedServer server([](const ScriptedRequest&, Connection& connection) {
        connection.respond(206, {{"Content-Range", "bytes 5-9/10"}}, "56789");
    });
    Recorded recorded;
    const auto head =
        record({.url = server.url("/file"), .headers = {{"Range", "bytes=5-"}}}, recorded);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->status, 206);
    // The length is that of this answer, bytes 5 to 9 and so 5, not the 10 of the whole file.
    EXPECT_EQ(head->content_length, 5u);
    EXPECT_EQ(recorded.body, "56789");
    ASSERT_FALSE(recorded.events.empty());
    // Only the first event is compared, since the number of pieces a body arrives in is not fixed.
    EXPECT_EQ(recorded.events.front(), "head 206");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=5-");
    EXPECT_EQ(requests[0].header("User-Agent"), "LarkspurLauncher");
    // Without this header the client asks for no compression.
    EXPECT_FALSE(requests[0].header("Accept-Encoding"));
}

// The end of such a body is marked by the closed connection. Its length must then be absent, not
// 0, or a caller would take the answer for an empty one.
TEST(HttpClient, ABodyWithoutLengthHasNoContentLength) {
    ScriptedServer server([](const ScriptedRequest&, Connection& connection) {
        connection.respond(200, {}, "until the connection closes",
                           larkspur::fixtures::BodyLength::none);
    });
    Recorded recorded;
    const auto head = record({.url = server.url("/")}, recorded);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_FALSE(head->content_length);
    EXPECT_EQ(recorded.body, "until the connection closes");
}

// get() succeeds for a 416, and the caller has to look at the status itself. The empty body brings
// no call to the body handler, so the head is the only event.
TEST(HttpClient, AnErrorStatusIsAnAnswerWithItsText) {
    ScriptedServer server(
        [](const ScriptedRequest&, Connection& connection) { connection.respond(416, {}, ""); });
    Recorded recorded;
    const auto head = record({.url = server.url("/x")}, recorded);
    ASSERT_TRUE(head);
    EXPECT_EQ(recorded.events, std::vector<std::string>{"head 416"});
    EXPECT_EQ(
        status_error_text(*head),
        "HTTP status client error (416 Range Not Satisfiable) for url (" + server.url("/x") + ")");
    // 599 has no standard reason phrase, so the brackets hold the number alone. The first digit
    // picks the wording: 4 gives client error, 5 gives server error.
    EXPECT_EQ(status_error_text({.status = 599, .url = "u"}),
              "HTTP status server error (599) for url (u)");
}

// libcurl goes on from every 3xx answer with a Location, the unusual ones too;
// the caller sees only the final answer.
class Redirect : public testing::TestWithParam<int> {};

TEST_P(Redirect, IsFollowedAndOnlyTheFinalHeadIsDelivered) {
    const int status = GetParam();
    ScriptedServer server([status](const ScriptedRequest& request, Connection& connection) {
        if (request.target == "/final") {
            connection.respond(200, {}, "done");
        } else {
            // A 304 carries no body by the rules of HTTP. The others send "moved", which must not
            // show up among the recorded events or in the body.
            connection.respond(status, {{"Location", "/final"}}, status == 304 ? "" : "moved");
        }
    });
    Recorded recorded;
    const auto head = record({.url = server.url("/start")}, recorded);
    ASSERT_TRUE(head) << head.error().message;
    // The head names the address that answered last, not the one that was asked for.
    EXPECT_EQ(head->url, server.url("/final"));
    EXPECT_EQ(recorded.events, (std::vector<std::string>{"head 200", "body"}));
    EXPECT_EQ(recorded.body, "done");
}

// The last argument names each case after its status, so a failure reads as Statuses/Redirect with
// 304 at its end, not with an index.
INSTANTIATE_TEST_SUITE_P(Statuses, Redirect,
                         testing::Values(300, 301, 302, 303, 304, 305, 306, 307, 308),
                         [](const auto& test) { return std::to_string(test.param); });

// The counterpart to the redirects above: a 300 without a Location leaves nowhere to go, so its
// own head and body are delivered.
TEST(HttpClient, A3xxWithoutALocationIsTheFinalAnswer) {
    ScriptedServer server([](const ScriptedRequest&, Connection& connection) {
        connection.respond(300, {}, "choices");
    });
    Recorded recorded;
    const auto head = record({.url = server.url("/start")}, recorded);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->status, 300);
    EXPECT_EQ(recorded.events, (std::vector<std::string>{"head 300", "body"}));
    EXPECT_EQ(recorded.body, "choices");
}

TEST(HttpClient, AHandlerRefusalEndsTheExchangeWithItsText) {
    ScriptedServer server([](const ScriptedRequest&, Connection& connection) {
        // Far more than the 16 KB that libcurl hands over at once by default, so further pieces
        // would follow if the refusal did not end the exchange.
        connection.respond(200, {}, std::string(100000, 'x'));
    });
    int pieces = 0;
    const auto head =
        test_client().get({.url = server.url("/")}, nullptr, [&](std::span<const std::byte>) {
            ++pieces;
            return std::expected<void, std::string>(std::unexpected("No space left on device"));
        });
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, ErrorKind::handler);
    // The handler's text comes back unchanged, so a caller can show it as the reason.
    EXPECT_EQ(head.error().message, "No space left on device");
    EXPECT_EQ(pieces, 1);
}

// The head promises 1000 bytes and 10 are sent, which gives the 990 in the message. Those 10 had
// already gone to the body handler, so a caller can hold part of a body when get() fails.
TEST(HttpClient, ABodyCutShortIsATransportError) {
    ScriptedServer server([](const ScriptedRequest&, Connection& connection) {
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n");
        connection.send(std::string(10, 'x'));
    });
    Recorded recorded;
    const auto head = record({.url = server.url("/")}, recorded);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, ErrorKind::transport);
    EXPECT_THAT(head.error().message, HasSubstr("transfer closed with 990 bytes remaining"));
    EXPECT_EQ(recorded.body, std::string(10, 'x'));
}

TEST(HttpClient, NoAnswerHeadWithinTheAnswerLimitFails) {
    ScriptedServer server(
        [](const ScriptedRequest&, Connection& connection) { connection.stay_silent(); });
    const auto started = std::chrono::steady_clock::now();
    Recorded recorded;
    const auto head = record({.url = server.url("/"), .answer_timeout = 2s}, recorded);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, ErrorKind::answer_timeout);
    EXPECT_EQ(head.error().message, "no answer from the server within 2 seconds");
    // The lower bound shows that the client did not give up early. The upper one stays well below
    // the 15 s connect timeout, so that limit cannot be what ended the wait.
    EXPECT_GE(waited, 2s);
    EXPECT_LT(waited, 5s);
}

// With accept_short_body the exchange succeeds although 600 of the 1000 bytes are missing. The
// head still reports 1000, so the caller has to compare it with what it received.
TEST(HttpClient, AShortBodyEndsTheExchangeOnlyForACallerThatCountsBytes) {
    ScriptedServer server([](const ScriptedRequest&, Connection& connection) {
        connection.respond(200, {{"Content-Length", "1000"}}, std::string(400, 's'));
    });
    Recorded counted;
    const auto head = record({.url = server.url("/"), .accept_short_body = true}, counted);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->content_length, 1000u);
    EXPECT_EQ(counted.body.size(), 400u);

    // The same answer without the flag is an error, which is the default.
    Recorded strict;
    EXPECT_FALSE(record({.url = server.url("/")}, strict));
}

TEST(HttpClient, AStallBetweenPiecesFailsAfterTheStallLimitAndKeepsWhatCame) {
    ScriptedServer server([](const ScriptedRequest&, Connection& connection) {
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n");
        // These 5 of 100 bytes arrive at once, so the wait that follows falls within the body and
        // counts against the stall limit.
        connection.send("first");
        connection.stay_silent();
    });
    const auto started = std::chrono::steady_clock::now();
    Recorded recorded;
    const auto head = record({.url = server.url("/"), .stall_timeout = 2s}, recorded);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, ErrorKind::stalled);
    EXPECT_EQ(recorded.body, "first");
    EXPECT_GE(waited, 2s);
    EXPECT_LT(waited, 5s);
}

// Six pauses of 700 ms make about 4.2 s, over the limit of 2 s, while each gap stays under it. The
// limit therefore has to start again with each piece.
TEST(HttpClient, PiecesWellApartButWithinTheLimitDoNotStall) {
    ScriptedServer server([](const ScriptedRequest&, Connection& connection) {
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\n");
        for (int i = 0; i < 6; ++i) {
            // pause() reports whether to go on; on false the handler returns without sending the
            // rest.
            if (!connection.pause(700ms)) return;
            connection.send("x");
        }
    });
    Recorded recorded;
    const auto head = record({.url = server.url("/"), .stall_timeout = 2s}, recorded);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(recorded.body, "xxxxxx");
}

TEST(HttpClient, AStopRequestCancelsTheExchange) {
    ScriptedServer server(
        [](const ScriptedRequest&, Connection& connection) { connection.stay_silent(); });
    std::stop_source stop;
    // The delay lets the exchange get under way first, so the stop meets a client that is already
    // waiting. The thread is declared after the stop source and so is joined before that is
    // destroyed.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    const auto head =
        test_client().get({.url = server.url("/"), .stop = stop.get_token()}, nullptr, nullptr);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, ErrorKind::cancelled);
}

// Cancelling the client (the launcher closing) ends its exchange at once, not
// at libcurl's next progress call, which can be a second away.
TEST(HttpClient, CancellingTheClientEndsItsExchangeAtOnce) {
    ScriptedServer server(
        [](const ScriptedRequest&, Connection& connection) { connection.stay_silent(); });
    std::stop_source stop;
    // The stop token belongs to the client's settings here, not to the request as in the test
    // before.
    auto client = Client::create(
        {.user_agent = "LarkspurLauncher", .connect_timeout = 15s, .stop = stop.get_token()});
    ASSERT_TRUE(client) << client.error();
    std::chrono::steady_clock::time_point stopped_at;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(500ms);
        // Taken before the stop is requested, so the measured time covers the whole of the
        // cancelling.
        stopped_at = std::chrono::steady_clock::now();
        stop.request_stop();
    });
    const auto head = client->get({.url = server.url("/")}, nullptr, nullptr);
    const auto ended_at = std::chrono::steady_clock::now();
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, ErrorKind::cancelled);
    EXPECT_LT(ended_at - stopped_at, 300ms);
}

TEST(HttpClient, AClosedPortIsLibcurlsText) {
    std::string url;
    {
        // The server lives only in this block. Its address is kept, and by the time of the request
        // nothing listens on that port.
        ScriptedServer server([](const ScriptedRequest&, Connection&) {});
        url = server.url("/");
    }
    const auto head = test_client().get({.url = url}, nullptr, nullptr);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, ErrorKind::transport);
    EXPECT_THAT(head.error().message, StartsWith("Failed to connect to 127.0.0.1 port"));
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
    // The path names a file found on practically every Linux machine, so the failure comes from
    // the scheme and not from a missing file.
    const auto head = test_client().get({.url = "file:///etc/passwd"}, nullptr, nullptr);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, ErrorKind::transport);
}

}  // namespace
}  // namespace larkspur::net

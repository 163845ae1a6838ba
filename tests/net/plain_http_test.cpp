// Where plain http may be spoken: the rules on addresses as libcurl reads
// them, and whole exchanges against real peers: nginx over TLS with a root of
// the test's own, and a scripted server as the http proxy every request to a
// host other than this machine goes through, so that a request that went out
// is seen.
#include "net/plain_http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "support/connect_proxy.hpp"
#include "support/files.hpp"
#include "support/nginx_server.hpp"
#include "support/scripted_server.hpp"
#include "support/test_pki.hpp"

namespace larkspur::net {
namespace {

using namespace std::chrono_literals;
using fixtures::Connection;
using fixtures::ScriptedRequest;
using fixtures::ScriptedServer;

// Passing hosts are decimal four-part addresses of the 127 block, localhost in either case and the
// bracketed IPv6 loopback. The answer comes from the text alone, so nothing is looked up.
TEST(LoopbackHost, IsThisMachineWithoutANameServer) {
    for (const char* host :
         {"127.0.0.1", "127.255.255.254", "127.0.0.0", "localhost", "LocalHost", "[::1]"}) {
        EXPECT_TRUE(is_loopback_host(host)) << host;
    }
    // Each near miss must stay out: the blocks next to 127, three or five parts, a part over 255,
    // leading zeros that some parsers read as octal, a trailing dot, a longer name that merely
    // begins with a loopback address, an IPv4-mapped address, and the IPv6 address without the
    // brackets it has in a URL. The empty host is refused too.
    for (const char* host :
         {"128.0.0.1", "126.0.0.1", "127.0.0", "127.0.0.1.5", "127.0.0.256", "127.00.0.1",
          "0177.0.0.1", "127.0.0.1.example.com", "localhost.", "localhost.example.com",
          "[::ffff:127.0.0.1]", "::1", "[::2]", "1.127.0.0.1", "", "127..0.1"}) {
        EXPECT_FALSE(is_loopback_host(host)) << host;
    }
}

// Flattens the result into one string, so that a table row can state either outcome in a single
// column. The prefix keeps a refusal from being mistaken for a set of protocols.
std::string show(const std::expected<Protocols, std::string>& protocols) {
    if (!protocols) return "refused: " + protocols.error();
    return *protocols == Protocols::http_and_https ? "http and https" : "https only";
}

// Runs protocols_from over each address and rule. Under loopback_only the answer depends on the
// address: an https address yields https only, and a plain one on this machine yields both. Under
// allowed even an https address yields both, which leaves room for a later redirect to plain http.
TEST(FirstAddress, PlainHttpOnlyWhereTheRuleAllowsIt) {
    struct Case {
        const char* url;
        PlainHttp rule;
        const char* outcome;
    };
    const Case cases[] = {
        {"https://releases.example.com/VERSION", PlainHttp::loopback_only, "https only"},
        {"http://127.0.0.1:28412/VERSION", PlainHttp::loopback_only, "http and https"},
        {"HTTP://LOCALHOST:8080/VERSION", PlainHttp::loopback_only, "http and https"},
        {"http://[::1]:8080/VERSION", PlainHttp::loopback_only, "http and https"},
        // libcurl reads this as 127.0.0.1.
        {"http://127.1/VERSION", PlainHttp::loopback_only, "http and https"},
        {"http://releases.example.com/VERSION", PlainHttp::loopback_only,
         "refused: not an https address: http://releases.example.com/VERSION"},
        {"http://127.0.0.1@releases.example.com/", PlainHttp::loopback_only,
         "refused: not an https address: http://127.0.0.1@releases.example.com/"},
        {"http://127.0.0.1.example.com/", PlainHttp::loopback_only,
         "refused: not an https address: http://127.0.0.1.example.com/"},
        // Without a scheme libcurl guesses http.
        {"releases.example.com/VERSION", PlainHttp::loopback_only,
         "refused: not an https address: releases.example.com/VERSION"},
        {"http://127.0.0.1/VERSION", PlainHttp::refused,
         "refused: not an https address: http://127.0.0.1/VERSION"},
        {"https://releases.example.com/VERSION", PlainHttp::refused, "https only"},
        {"http://releases.example.com/VERSION", PlainHttp::allowed, "http and https"},
        {"https://releases.example.com/VERSION", PlainHttp::allowed, "http and https"},
        // Left to libcurl, which speaks neither.
        {"file:///etc/passwd", PlainHttp::loopback_only, "https only"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(show(protocols_from(c.url, c.rule)), c.outcome) << c.url;
    }
}

TEST(Redirect, ToPlainHttpOnlyFromPlainHttpOnThisMachineToThisMachine) {
    struct Case {
        const char* from;
        const char* location;
        PlainHttp rule;
        const char* refused;  // empty: followed
    };
    const Case cases[] = {
        {"http://127.0.0.1:1/a", "/b", PlainHttp::loopback_only, ""},
        {"http://127.0.0.1:1/a", "http://localhost:2/b", PlainHttp::loopback_only, ""},
        {"http://127.0.0.1:1/a", "https://cdn.example.com/b", PlainHttp::loopback_only, ""},
        {"https://releases.example.com/a", "https://cdn.example.com/b", PlainHttp::loopback_only,
         ""},
        {"https://releases.example.com/a", "b?c", PlainHttp::refused, ""},
        {"http://127.0.0.1:1/a", "http://releases.example.com/b", PlainHttp::loopback_only,
         "http://releases.example.com/b"},
        {"http://127.0.0.1:1/a", "//releases.example.com/b", PlainHttp::loopback_only,
         "http://releases.example.com/b"},
        {"http://127.0.0.1:1/a", "http://127.0.0.1@releases.example.com/", PlainHttp::loopback_only,
         "http://127.0.0.1@releases.example.com/"},
        {"https://releases.example.com/a", "HTTP://127.0.0.1/b", PlainHttp::loopback_only,
         "http://127.0.0.1/b"},
        {"https://127.0.0.1:1/a", "http://127.0.0.1:2/b", PlainHttp::loopback_only,
         "http://127.0.0.1:2/b"},
        {"https://releases.example.com/a", "http://releases.example.com/b", PlainHttp::refused,
         "http://releases.example.com/b"},
        {"https://releases.example.com/a", "http://releases.example.com/b", PlainHttp::allowed, ""},
    };
    for (const Case& c : cases) {
        const auto checked = check_redirect(c.from, c.location, c.rule);
        // An empty string stands for success on both sides, so one comparison covers followed and
        // refused rows, and a refusal with the wrong text fails as well.
        const std::string expected =
            *c.refused ? std::string("refused a redirect to plain http: ") + c.refused : "";
        EXPECT_EQ(checked ? "" : checked.error(), expected) << c.from << " -> " << c.location;
    }
}

// The https port of a server started with tls.
std::string tls_port(const fixtures::NginxServer& server) {
    const std::string base = server.https_url("");
    return base.substr(base.rfind(':') + 1);
}

// Every test gets its own keys, root and site folder. The client rule is the one setting that
// varies between clients, so a different outcome for the same address comes from the rule.
class Exchanges : public testing::Test {
protected:
    void SetUp() override {
        auto pki = fixtures::make_test_pki(keys_.path());
        // A fatal failure here leaves SetUp only, but GoogleTest then skips the test body, so no
        // test runs without its keys.
        ASSERT_TRUE(pki) << pki.error();
        pki_ = std::move(*pki);
        // This body is what shows that a chain of redirects was followed to its end.
        fixtures::write_file(site_.path() / "final", "arrived");
    }

    Client client(PlainHttp rule) const {
        auto made = Client::create({.user_agent = "LarkspurLauncher",
                                    .connect_timeout = 15s,
                                    .plain_http = rule,
                                    .trust_roots = pki_.root_pem()});
        EXPECT_TRUE(made) << made.error();
        return std::move(*made);
    }

    // The exchange's outcome: the body, or the error's text.
    static std::string get(const Client& with, const std::string& url) {
        // The body may arrive in several pieces, so the callback appends each one. Its empty
        // expected holds success, which tells the client to go on.
        std::string body;
        const auto head = with.get({.url = url}, nullptr, [&](std::span<const std::byte> piece) {
            body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            return std::expected<void, std::string>{};
        });
        if (!head) {
            // Failures in these tests must be refusals by rule. A connection or certificate error
            // would have another kind and fails the test here, even before the caller compares the
            // text.
            EXPECT_EQ(head.error().kind, ErrorKind::refused) << head.error().message;
            return head.error().message;
        }
        return body;
    }

    fixtures::TempDir keys_;
    fixtures::TempDir site_;
    fixtures::TestPki pki_;
};

// https /start -> http /middle (another server) -> https /final: one hop in
// the clear, which even a host on this machine may not take after https.
TEST_F(Exchanges, AnHttpsAnswerIsNeverFollowedToPlainHttp) {
    // The plain server starts first because the secure server's configuration needs its address.
    // It cannot know the secure port yet, so it takes it from the tls query argument of each
    // request, which nginx offers as $arg_tls.
    auto plain = fixtures::NginxServer::start(
        site_.path(), "location /middle { return 302 https://127.0.0.1:$arg_tls/final; }");
    ASSERT_TRUE(plain) << plain.error();
    auto secure = fixtures::NginxServer::start(
        site_.path(),
        "location = /start { return 302 " + plain->url("/middle?tls=$server_port") + "; }", 0,
        pki_.server);
    ASSERT_TRUE(secure) << secure.error();
    // nginx replaces $server_port with the port the request came in on, so the Location it sends
    // is this address with the real TLS port. The error text is compared with it in full.
    const std::string middle = plain->url("/middle?tls=") + tls_port(*secure);

    // Both rules must give the same refusal, since loopback_only permits plain http only when the
    // redirecting address was itself plain.
    for (const PlainHttp rule : {PlainHttp::refused, PlainHttp::loopback_only}) {
        EXPECT_EQ(get(client(rule), secure->https_url("/start")),
                  "refused a redirect to plain http: " + middle);
    }
    // The error text alone could also come from a client that asked first and complained later.
    // The empty log shows that the hop was refused before anything was sent.
    EXPECT_TRUE(plain->access_log().empty()) << "a request went out in the clear";

    // The same chain under allowed reaches the file and leaves one entry, which proves that the
    // redirects work and that the log does record such a request.
    EXPECT_EQ(get(client(PlainHttp::allowed), secure->https_url("/start")), "arrived");
    EXPECT_EQ(plain->access_log().size(), 1u);
}

// http /start -> https /secure -> http /final, all on this machine.
TEST_F(Exchanges, PlainHttpOnThisMachineEndsAtTheFirstHttpsAnswer) {
    auto plain = fixtures::NginxServer::start(
        site_.path(), "location = /start { return 302 https://127.0.0.1:$arg_tls/secure; }");
    ASSERT_TRUE(plain) << plain.error();
    auto secure = fixtures::NginxServer::start(
        site_.path(), "location = /secure { return 302 " + plain->url("/final") + "; }", 0,
        pki_.server);
    ASSERT_TRUE(secure) << secure.error();
    const std::string start = plain->url("/start?tls=") + tls_port(*secure);

    // The chain began in the clear and stays on this machine, yet the last hop is refused: what
    // counts is the address that sent the redirect, here an https one.
    EXPECT_EQ(get(client(PlainHttp::loopback_only), start),
              "refused a redirect to plain http: " + plain->url("/final"));
    // The single entry is /start itself, and a second one would mean that the refused address had
    // been requested.
    ASSERT_EQ(plain->access_log().size(), 1u) << "/final was asked for";
    EXPECT_EQ(secure->access_log().size(), 1u);
}

// Requests to hosts other than this machine go to a proxy that answers them
// all, so that a request that went out is recorded.
class ThroughARecordingProxy : public Exchanges {
protected:
    // Declared before the environment that points to it, because members are built in this order
    // and destroyed in reverse: the proxy's address exists when it is needed, and the variables go
    // before the server does.
    ScriptedServer proxy_{[](const ScriptedRequest&, Connection& connection) {
        connection.respond(200, {}, "from afar");
    }};
    fixtures::ProxyEnvironment through_{proxy_.url(""), "127.0.0.1"};
};

TEST_F(ThroughARecordingProxy, PlainHttpToAnotherHostIsRefusedBeforeAnyConnection) {
    const std::string afar = "http://releases.larkspur.test/VERSION";
    // The wording is that of the rule on first addresses, not the one on redirects, so the request
    // was stopped before its first hop.
    EXPECT_EQ(get(client(PlainHttp::loopback_only), afar), "not an https address: " + afar);
    EXPECT_TRUE(proxy_.requests().empty());

    // Names under .test do not exist in public DNS, so this answer can only have come through the
    // proxy. It also shows that the empty record above was not due to a proxy nobody used.
    EXPECT_EQ(get(client(PlainHttp::allowed), afar), "from afar");
    EXPECT_EQ(proxy_.requests().size(), 1u);
}

TEST_F(ThroughARecordingProxy, PlainHttpOnThisMachineIsNotRedirectedToAnotherHost) {
    ScriptedServer local([](const ScriptedRequest& request, Connection& connection) {
        if (request.target == "/here") {
            connection.respond(200, {}, "here");
        } else {
            // /near gets a relative location, which resolves to this same server, and other paths
            // are sent to a host elsewhere.
            const auto to = request.target == "/near" ? "/here" : "http://releases.larkspur.test/v";
            connection.respond(302, {{"Location", to}});
        }
    });
    EXPECT_EQ(get(client(PlainHttp::loopback_only), local.url("/near")), "here");
    EXPECT_EQ(get(client(PlainHttp::loopback_only), local.url("/far")),
              "refused a redirect to plain http: http://releases.larkspur.test/v");
    EXPECT_TRUE(proxy_.requests().empty());

    // Now both hops are taken. The first goes straight to the local server, so the proxy sees just
    // the second.
    EXPECT_EQ(get(client(PlainHttp::allowed), local.url("/far")), "from afar");
    EXPECT_EQ(proxy_.requests().size(), 1u);
}

}  // namespace
}  // namespace larkspur::net

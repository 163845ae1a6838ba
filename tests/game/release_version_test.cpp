/*
 * These tests check how the launcher learns the current release version from a VERSION file over
 * HTTP, and which exact error text each failure gives. One table of bodies drives both the plain
 * parser and a fetch through a real nginx, so the two cannot drift apart. Scripted servers supply
 * what nginx would not do by itself, such as stalled bodies, missing lengths and silence. Results
 * are compared as text through one helper, and several tests also check that the online probe
 * agrees with the fetch.
 */
#include "game/release_version.hpp"

#include <chrono>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/connect_proxy.hpp"
#include "support/nginx_server.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::game {
namespace {

// Runs the asynchronous probe to its end on a runtime of its own, so that tests can treat it as a
// plain function.
bool online(const ReleaseHost& host) {
    platform::Runtime runtime;
    return fixtures::run_task(runtime, is_online(runtime, host)).value();
}

using namespace std::chrono_literals;
using testing::StartsWith;

// The five characters "a1-_." a hundred times over give 500 characters, all of them allowed. It
// stands before the table because the table copies it, and globals in one file are initialized in
// order.
const std::string LONG_VERSION = [] {
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += "a1-_.";
    return text;
}();

// A response body and what must come of it: the version on success, or the full error message.
// `name` also serves as folder name, URL segment and test name, so it must suit all three.
struct BodyCase {
    const char* name;
    std::string body;
    std::expected<std::string, std::string> result;
};

// Shortens the table: a plain string converts to a successful result, while an error has to be
// wrapped explicitly.
std::expected<std::string, std::string> fails(std::string message) {
    return std::unexpected(std::move(message));
}

// Readable in a failure report, unlike the expected's bytes.
std::string show(const std::expected<std::string, std::string>& result) {
    return result ? "version " + *result : "error " + result.error();
}

const BodyCase BODY_CASES[] = {
    {"LineFeed", "1.4.0\n", "1.4.0"},
    {"CarriageReturnLineFeed", "1.4.0\r\n", "1.4.0"},
    {"UnicodeWhiteSpaceAround", "\xe3\x80\x80\t1.4.0 \xc2\x85\xc2\xa0", "1.4.0"},
    {"AllowedPunctuation", "v1_4-0.rc", "v1_4-0.rc"},
    {"FiveHundredCharacters", LONG_VERSION, LONG_VERSION},
    {"OnlyWhiteSpace", "  \r\n \n", fails(R"(unexpected VERSION contents: "")")},
    {"Empty", "", fails(R"(unexpected VERSION contents: "")")},
    {"InnerSpace", "1.4.0 beta\n", fails(R"(unexpected VERSION contents: "1.4.0 beta")")},
    {"PlusSign", "1.4.0+7", fails(R"(unexpected VERSION contents: "1.4.0+7")")},
    {"AccentedLetter", "1.4.\xc3\xa9", fails("unexpected VERSION contents: \"1.4.\xc3\xa9\"")},
    {"InvalidUtf8", "1.4.\xff", fails("unexpected VERSION contents: \"1.4.\xef\xbf\xbd\"")},
    {"QuotesAndControls", "\"a\\b\"\x01\tc",
     fails(R"(unexpected VERSION contents: "\"a\\b\"\u{1}\tc")")},
};

class VersionBody : public testing::TestWithParam<BodyCase> {
protected:
    // One nginx serves every body of the table, each under its own path.
    static void SetUpTestSuite() {
        root_ = new testing_support_root;
        for (const auto& c : BODY_CASES) {
            // The case name is the first segment of the path, so "Empty" is served at
            // /Empty/releases/main/VERSION and one server can hold all bodies side by side.
            const auto folder = root_->dir.path() / c.name / "releases" / "main";
            std::filesystem::create_directories(folder);
            // Binary mode matters here, because the cases differ in their line ends.
            std::ofstream(folder / "VERSION", std::ios::binary) << c.body;
        }
        auto nginx = larkspur::fixtures::NginxServer::start(root_->dir.path());
        ASSERT_TRUE(nginx) << nginx.error();
        root_->nginx.emplace(std::move(*nginx));
    }
    static void TearDownTestSuite() {
        // Members are destroyed in reverse order, so nginx goes before the folder it serves from.
        delete root_;
        root_ = nullptr;
    }

    // Holds what the suite shares. The server is optional because it can start only once the
    // folder is filled, and stays empty if starting fails.
    struct testing_support_root {
        larkspur::fixtures::TempDir dir;
        std::optional<larkspur::fixtures::NginxServer> nginx;
    };
    static inline testing_support_root* root_ = nullptr;
};

TEST(ParseReleaseVersion, FollowsTheSameRulesWithoutANetwork) {
    for (const auto& c : BODY_CASES) {
        EXPECT_EQ(show(parse_release_version(c.body)), show(c.result)) << c.name;
    }
}

TEST_P(VersionBody, FromNginxGivesTheVersionOrTheExactMessage) {
    // A failed assertion in the suite's setup leaves the server empty, so this is checked before
    // it is used.
    ASSERT_TRUE(root_ && root_->nginx);
    const ReleaseHost host{
        root_->nginx->url("/" + std::string(GetParam().name) + "/releases/main/VERSION"), ""};
    EXPECT_EQ(show(fetch_release_version(build_http_client(), host)), show(GetParam().result));
    // The probe must say online exactly when the body yields a version: a reachable host with an
    // unusable VERSION counts as offline.
    EXPECT_EQ(online(host), GetParam().result.has_value());
}

INSTANTIATE_TEST_SUITE_P(Bodies, VersionBody, testing::ValuesIn(BODY_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

class ReleaseHostFixture : public testing::Test {
protected:
    // Only writes the file. Each test starts nginx itself, since some need extra locations in its
    // configuration.
    void SetUp() override {
        const auto folder = dir_.path() / "releases" / "main";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "VERSION") << "1.4.0\n";
    }

    void start_nginx(std::string extra_locations = {}) {
        auto nginx =
            larkspur::fixtures::NginxServer::start(dir_.path(), std::move(extra_locations));
        ASSERT_TRUE(nginx) << nginx.error();
        nginx_.emplace(std::move(*nginx));
    }

    // Declared before the server so that it is destroyed after it.
    larkspur::fixtures::TempDir dir_;
    std::optional<larkspur::fixtures::NginxServer> nginx_;
};

TEST_F(ReleaseHostFixture, SendsOnlyTheLauncherUserAgentAndNoAcceptEncoding) {
    start_nginx();
    const ReleaseHost host{nginx_->url("/releases/main/VERSION"), ""};
    ASSERT_EQ(fetch_release_version(build_http_client(), host), "1.4.0");
    const auto log = nginx_->access_log();
    // One lookup is one request. The log is then inspected for what the client revealed about
    // itself.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].user_agent, "LarkspurLauncher");
    EXPECT_FALSE(log[0].accept_encoding);
    EXPECT_FALSE(log[0].range);
}

TEST_F(ReleaseHostFixture, MissingFileIsTheStatusErrorAndNotOnline) {
    start_nginx();
    const ReleaseHost host{nginx_->url("/missing/VERSION"), ""};
    // The message repeats the requested URL, so it is built from the host's own address, whose
    // port is known only at run time.
    EXPECT_EQ(
        show(fetch_release_version(build_http_client(), host)),
        show(fails("HTTP status client error (404 Not Found) for url (" + host.version_url + ")")));
    EXPECT_FALSE(online(host));
}

TEST(ReleaseVersion, ServerErrorIsTheStatusError) {
    larkspur::fixtures::ScriptedServer server(
        [](const auto&, auto& connection) { connection.respond(503, {}, "down"); });
    const ReleaseHost host{server.url("/releases/main/VERSION"), ""};
    EXPECT_EQ(show(fetch_release_version(build_http_client(), host)),
              show(fails("HTTP status server error (503 Service Unavailable) for url (" +
                         host.version_url + ")")));
}

// An error answer is judged by its status before its body is read: a body
// that stalls or breaks off changes nothing.
TEST(ReleaseVersion, AnErrorStatusIsJudgedBeforeItsBody) {
    struct Case {
        const char* name;
        int status;
        bool breaks_off;
        const char* reason;
    };
    for (const Case& c : {Case{"stalls", 500, false, "server error (500 Internal Server Error)"},
                          Case{"breaks off", 404, true, "client error (404 Not Found)"}}) {
        SCOPED_TRACE(c.name);
        // The head promises 1000 bytes but only 19 follow. In the first case the connection then
        // stays open and silent; in the second the handler returns with the body incomplete.
        larkspur::fixtures::ScriptedServer server([&c](const auto&, auto& connection) {
            connection.send_head(c.status, {{"Content-Length", "1000"}});
            connection.send("the start of a page");
            if (!c.breaks_off) connection.stay_silent();
        });
        const ReleaseHost host{server.url("/VERSION"), ""};
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(show(fetch_release_version(build_http_client(), host)),
                  show(fails(std::string("HTTP status ") + c.reason + " for url (" +
                             host.version_url + ")")));
        // Five seconds is well below the fifteen after which a silent host times out, so waiting
        // for the body would fail this check.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the body was waited for";
    }
}

TEST_F(ReleaseHostFixture, ClosedPortIsTheClientsTextAndNotOnline) {
    start_nginx();
    // The address is taken while the server runs; after the stop nothing listens on that port and
    // the connection is refused.
    const std::string url = nginx_->url("/releases/main/VERSION");
    nginx_->stop();
    const auto version = fetch_release_version(build_http_client(), {url, ""});
    ASSERT_FALSE(version);
    EXPECT_THAT(version.error(), StartsWith("Failed to connect to 127.0.0.1 port"));
    EXPECT_FALSE(online({url, ""}));
}

TEST_F(ReleaseHostFixture, TenRedirectsAreFollowedButNotEleven) {
    // /hopN is N redirects away from the VERSION file.
    std::string redirects = "location = /hop1 { return 302 /releases/main/VERSION; }\n";
    // Each location points one step down: /hop2 leads to /hop1, and /hop11 to /hop10. The loop
    // goes to 11 to have one chain just past the limit of ten.
    for (int i = 2; i <= 11; ++i) {
        redirects += "location = /hop" + std::to_string(i) + " { return 302 /hop" +
                     std::to_string(i - 1) + "; }\n";
    }
    start_nginx(redirects);
    EXPECT_EQ(show(fetch_release_version(build_http_client(), {nginx_->url("/hop10"), ""})),
              "version 1.4.0");
    EXPECT_EQ(show(fetch_release_version(build_http_client(), {nginx_->url("/hop11"), ""})),
              "error Maximum (10) redirects followed");
}

// A host that sends more than a VERSION file can hold is not read to the end:
// a stated length is judged before the body, a body without one as it comes.
TEST(ReleaseVersion, AtMostOneMebibyteOfBodyIsRead) {
    using larkspur::fixtures::BodyLength;
    const std::string too_large = "the VERSION file is larger than 1048576 bytes";
    // `read` tells whether the body should be accepted. The sizes sit on the bound and one byte
    // above it, each with and without a stated length.
    struct Case {
        const char* name;
        std::size_t size;
        BodyLength length;
        bool read;
    };
    for (const Case& c :
         {Case{"the bound, stated", MAX_VERSION_BYTES, BodyLength::automatic, true},
          Case{"the bound, unstated", MAX_VERSION_BYTES, BodyLength::none, true},
          Case{"a byte over, stated", MAX_VERSION_BYTES + 1, BodyLength::automatic, false},
          Case{"a byte over, unstated", MAX_VERSION_BYTES + 1, BodyLength::none, false}}) {
        SCOPED_TRACE(c.name);
        // The letter 'a' is allowed in a version, so a body of 1048576 of them is a valid one and
        // comes back whole. Only the size decides between the cases.
        const std::string body(c.size, 'a');
        larkspur::fixtures::ScriptedServer server(
            [&](const auto&, auto& connection) { connection.respond(200, {}, body, c.length); });
        EXPECT_EQ(show(fetch_release_version(build_http_client(), {server.url("/VERSION"), ""})),
                  show(c.read ? std::expected<std::string, std::string>(body) : fails(too_large)));
    }

    // Were the body waited for, the lookup would end at its time limit.
    larkspur::fixtures::ScriptedServer endless([](const auto&, auto& connection) {
        // States a length of 10 GiB and sends five bytes. The right answer can come this quickly
        // only from the stated length.
        connection.send_head(200, {{"Content-Length", "10737418240"}});
        connection.send("1.4.0");
        connection.stay_silent();
    });
    EXPECT_EQ(show(fetch_release_version(build_http_client(), {endless.url("/VERSION"), ""})),
              show(fails(too_large)));
}

// Requests to other hosts go to a proxy that records them, so that a request
// that went out is seen: the game's client sends none in plain http.
TEST(ReleaseVersion, PlainHttpGoesOnlyToThisMachine) {
    // Should a request reach the proxy, it would answer with a plausible version, and the lookup
    // would succeed instead of failing as expected.
    larkspur::fixtures::ScriptedServer proxy(
        [](const auto&, auto& connection) { connection.respond(200, {}, "9.9.9\n"); });
    const larkspur::fixtures::ProxyEnvironment through(proxy.url(""), "127.0.0.1");
    const std::string afar = "http://releases.larkspur.test/VERSION";
    // A local server, which may be asked in plain http, sends the client on to the remote address.
    // This tests the rule on redirects apart from the rule on the first address.
    larkspur::fixtures::ScriptedServer local([&afar](const auto&, auto& connection) {
        connection.respond(302, {{"Location", afar}});
    });

    EXPECT_EQ(show(fetch_release_version(build_http_client(), {afar, ""})),
              show(fails("not an https address: " + afar)));
    EXPECT_EQ(show(fetch_release_version(build_http_client(), {local.url("/VERSION"), ""})),
              show(fails("refused a redirect to plain http: " + afar)));
    EXPECT_FALSE(online({afar, ""}));
    // Neither the direct lookup, the redirect nor the probe sent anything out; the local server
    // saw just the one request that it answered with the redirect.
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_EQ(local.requests().size(), 1u);
}

TEST(ReleaseVersionSlow, ASilentHostFailsAfterFifteenSeconds) {
    larkspur::fixtures::ScriptedServer server(
        [](const auto&, auto& connection) { connection.stay_silent(); });
    const auto started = std::chrono::steady_clock::now();
    const auto version = fetch_release_version(build_http_client(), {server.url("/VERSION"), ""});
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(version);
    EXPECT_THAT(version.error(), StartsWith("Operation timed out after 15"));
    // The lower bound leaves a tenth of a second for timer differences, the upper one some room
    // for a busy machine.
    EXPECT_GE(waited, 14900ms);
    EXPECT_LT(waited, 20s);
}

}  // namespace
}  // namespace larkspur::game

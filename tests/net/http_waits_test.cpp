// The limits that keep an exchange from waiting for ever, against real peers
// that never answer at different points: over TLS with a root of the test's
// own, through nginx.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "support/nginx_server.hpp"
#include "support/scripted_server.hpp"
#include "support/test_pki.hpp"

namespace larkspur::net {
namespace {

using namespace std::chrono_literals;
using fixtures::Connection;
using fixtures::ScriptedRequest;
using fixtures::ScriptedServer;

constexpr auto ANSWER_LIMIT = 2s;

class Waits : public testing::Test {
protected:
    void SetUp() override {
        auto pki = fixtures::make_test_pki(keys_.path());
        ASSERT_TRUE(pki) << pki.error();
        pki_ = std::move(*pki);
    }

    Client client() const {
        auto made = Client::create({.user_agent = "LarkspurLauncher",
                                    .connect_timeout = 15s,
                                    .trust_roots = pki_.root_pem()});
        EXPECT_TRUE(made) << made.error();
        return std::move(*made);
    }

    // The exchange's outcome and how long it took.
    struct Outcome {
        std::expected<ResponseHead, Error> head;
        std::chrono::steady_clock::duration took;
        std::string body;
    };

    Outcome get(const Client& with, Request request) const {
        Outcome outcome{std::unexpected(Error{}), {}, {}};
        const auto started = std::chrono::steady_clock::now();
        outcome.head = with.get(request, nullptr, [&](std::span<const std::byte> piece) {
            outcome.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            return std::expected<void, std::string>{};
        });
        outcome.took = std::chrono::steady_clock::now() - started;
        return outcome;
    }

    static void expect_answer_timeout(const Outcome& outcome) {
        ASSERT_FALSE(outcome.head);
        EXPECT_EQ(outcome.head.error().kind, ErrorKind::answer_timeout)
            << outcome.head.error().message;
        EXPECT_EQ(outcome.head.error().message, "no answer from the server within 2 seconds");
        EXPECT_GE(outcome.took, ANSWER_LIMIT);
        EXPECT_LT(outcome.took, ANSWER_LIMIT + 3s);
    }

    fixtures::TempDir keys_;
    fixtures::TempDir site_;
    fixtures::TestPki pki_;
};

// The answer limit counts from the start of the exchange: a host that takes
// the connection and never starts TLS is bounded by it, not only by the
// (longer) connection limit.
TEST_F(Waits, AHostThatNeverStartsTlsIsBoundedByTheAnswerLimit) {
    ScriptedServer silent(
        [](const ScriptedRequest&, Connection& connection) { connection.stay_silent(); });
    const auto https = "https" + silent.url("/package").substr(4);
    expect_answer_timeout(get(client(), {.url = https, .answer_timeout = ANSWER_LIMIT}));
}

TEST_F(Waits, AHostThatReadsTheRequestOverTlsAndNeverAnswersIsBoundedByTheAnswerLimit) {
    ScriptedServer silent(
        [](const ScriptedRequest&, Connection& connection) { connection.stay_silent(); });
    auto nginx = fixtures::NginxServer::start(
        site_.path(),
        "location /silent { proxy_pass " + silent.url("") + "; proxy_read_timeout 1h; }", 0,
        pki_.server);
    ASSERT_TRUE(nginx) << nginx.error();
    const auto outcome =
        get(client(), {.url = nginx->https_url("/silent"), .answer_timeout = ANSWER_LIMIT});
    expect_answer_timeout(outcome);
}

// A head trickled out one line at a time never completes in time either.
TEST_F(Waits, AHeadThatNeverEndsIsBoundedByTheAnswerLimit) {
    ScriptedServer trickling([](const ScriptedRequest&, Connection& connection) {
        if (!connection.send("HTTP/1.1 200 OK\r\n")) return;
        for (int i = 0; connection.pause(300ms); ++i) {
            if (!connection.send("X-Line-" + std::to_string(i) + ": 1\r\n")) return;
        }
    });
    expect_answer_timeout(
        get(client(), {.url = trickling.url("/VERSION"), .answer_timeout = ANSWER_LIMIT}));
}

}  // namespace
}  // namespace larkspur::net

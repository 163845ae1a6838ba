#include "shell/updater/download.hpp"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "support/scripted_server.hpp"

namespace larkspur::shell::updater {
namespace {

using namespace std::chrono_literals;
using fixtures::BodyLength;
using fixtures::Connection;
using fixtures::ScriptedRequest;
using fixtures::ScriptedServer;

net::Client test_client() {
    return net::Client::create({.user_agent = "larkspur-test/1", .connect_timeout = 15s}).value();
}

TransferSettings plain_http() {
    return {.headers = {{"X-Test", "1"}},
            .manifest_timeout = 30s,
            .stall_timeout = 60s,
            .allow_plain_http = true};
}

struct Chunk {
    std::size_t length;
    std::optional<std::uint64_t> announced;
    bool operator==(const Chunk&) const = default;
};

struct Received {
    std::string body;
    std::vector<Chunk> chunks;
};

std::expected<Received, std::string> download(const std::string& url,
                                              const TransferSettings& settings = plain_http(),
                                              std::atomic<int>* counter = nullptr) {
    Received received;
    const auto sink = [&](std::span<const std::byte> piece) -> std::expected<void, std::string> {
        received.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
    };
    const auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> announced) {
        received.chunks.push_back({length, announced});
        if (counter != nullptr) ++*counter;
    };
    auto done = download_package(test_client(), url, settings, sink, on_chunk);
    if (!done) return std::unexpected(done.error());
    return received;
}

// The server sends each piece only once the client has reported the one
// before, so that no two pieces can arrive together.
class PiecewiseDownload : public testing::TestWithParam<bool> {};

TEST_P(PiecewiseDownload, ReportsEveryPieceWithTheAnnouncedLength) {
    const bool announce = GetParam();
    const std::string body = [] {
        std::string text;
        for (int i = 0; i < 1000; ++i)
            text += static_cast<char>('a' + i % 26);
        return text;
    }();
    std::atomic<int> reported{0};
    ScriptedServer server([&](const ScriptedRequest&, Connection& connection) {
        fixtures::HeaderList headers;
        if (announce) headers.emplace_back("Content-Length", "1000");
        connection.send_head(200, headers);
        fixtures::send_in_step(connection, body, {400, 400, 200}, reported);
    });
    const auto received = download(server.url("/larkspur-launcher"), plain_http(), &reported);
    ASSERT_TRUE(received) << received.error();
    EXPECT_EQ(received->body, body);
    const std::optional<std::uint64_t> announced =
        announce ? std::optional<std::uint64_t>(1000) : std::nullopt;
    EXPECT_EQ(received->chunks,
              (std::vector<Chunk>{{400, announced}, {400, announced}, {200, announced}}));
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.header("Accept"), "application/octet-stream");
    EXPECT_EQ(request.header("X-Test"), "1");
    EXPECT_EQ(request.header("User-Agent"), "larkspur-test/1");
}

INSTANTIATE_TEST_SUITE_P(Length, PiecewiseDownload, testing::Bool(), [](const auto& test) {
    return test.param ? "Announced" : "NotAnnounced";
});

struct StatusCase {
    int status;
    std::string error;  // after "for url (" comes the address
};

class RefusedStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(RefusedStatus, EndsBothTransfersWithoutTakingTheBody) {
    ScriptedServer server([](const ScriptedRequest&, Connection& connection) {
        connection.respond(GetParam().status, {}, "error page");
    });
    const auto url = server.url("/latest.json");
    const auto expected = GetParam().error + " for url (" + url + ")";
    const auto received = download(url);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error(), expected);
    const auto manifest = fetch_manifest(test_client(), url, plain_http());
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RefusedStatus,
    testing::Values(StatusCase{404, "HTTP status client error (404 Not Found)"},
                    StatusCase{503, "HTTP status server error (503 Service Unavailable)"},
                    StatusCase{204, "unexpected HTTP status 204"},
                    StatusCase{206, "unexpected HTTP status 206"}),
    [](const auto& test) { return "Status" + std::to_string(test.param.status); });

TEST(PackageDownload, AnnouncedLengthOverTheLimitIsRefusedBeforeTheBody) {
    ScriptedServer server([](const ScriptedRequest&, Connection& connection) {
        connection.send_head(200, {{"Content-Length", std::to_string(MAX_PACKAGE_BYTES + 1)}});
        connection.send("abc");
        connection.stay_silent();
    });
    const auto received = download(server.url("/larkspur-launcher"));
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error(), "the update package is larger than 536870912 bytes");
}

TEST(PackageDownload, SinkFailureEndsTheTransferWithItsText) {
    ScriptedServer server([](const ScriptedRequest&, Connection& connection) {
        connection.respond(200, {}, "package bytes");
    });
    int chunks = 0;
    const auto done = download_package(
        test_client(), server.url("/larkspur-launcher"), plain_http(),
        [](std::span<const std::byte>) -> std::expected<void, std::string> {
            return std::unexpected("writing /x: No space left on device");
        },
        [&](std::size_t, std::optional<std::uint64_t>) { ++chunks; });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "writing /x: No space left on device");
    EXPECT_EQ(chunks, 0);
}

TEST(PackageDownload, PlainHttpIsRefusedUnlessAllowed) {
    ScriptedServer server([](const ScriptedRequest&, Connection& connection) {
        connection.respond(200, {}, "package bytes");
    });
    auto settings = plain_http();
    settings.allow_plain_http = false;
    const auto url = server.url("/larkspur-launcher");
    const auto received = download(url, settings);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error(), "not an https address: " + url);
    const auto manifest = fetch_manifest(test_client(), url, settings);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error(), "not an https address: " + url);
}

TEST(ManifestFetch, ReadsTheWholeBodyAndAsksForJson) {
    ScriptedServer server([](const ScriptedRequest& request, Connection& connection) {
        if (request.target == "/moved") {
            connection.respond(302, {{"Location", "/launcher/latest.json"}});
            return;
        }
        connection.respond(200, {}, R"({"version":"0.2.0"})", BodyLength::none);
    });
    const auto manifest = fetch_manifest(test_client(), server.url("/moved"), plain_http());
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(*manifest, R"({"version":"0.2.0"})");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/launcher/latest.json");
    EXPECT_EQ(requests[1].header("Accept"), "application/json");
    EXPECT_EQ(requests[1].header("X-Test"), "1");
}

TEST(ManifestFetch, BodyOverTheLimitIsRefused) {
    for (const auto length : {BodyLength::automatic, BodyLength::none}) {
        ScriptedServer server([length](const ScriptedRequest&, Connection& connection) {
            connection.respond(200, {}, std::string(MAX_MANIFEST_BYTES + 1, ' '), length);
        });
        const auto manifest =
            fetch_manifest(test_client(), server.url("/latest.json"), plain_http());
        ASSERT_FALSE(manifest);
        EXPECT_EQ(manifest.error(), "the update manifest is larger than 1048576 bytes");
    }
}

TEST(ManifestFetch, BodyAtTheLimitIsRead) {
    ScriptedServer server([](const ScriptedRequest&, Connection& connection) {
        connection.respond(200, {}, std::string(MAX_MANIFEST_BYTES, ' '), BodyLength::none);
    });
    const auto manifest = fetch_manifest(test_client(), server.url("/latest.json"), plain_http());
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->size(), MAX_MANIFEST_BYTES);
}

TEST(ManifestFetch, UnreachableHostGivesTheClientsText) {
    std::string url;
    {
        ScriptedServer closed([](const ScriptedRequest&, Connection&) {});
        url = closed.url("/latest.json");
    }
    const auto manifest = fetch_manifest(test_client(), url, plain_http());
    ASSERT_FALSE(manifest);
    EXPECT_NE(manifest.error().find("Failed to connect"), std::string::npos) << manifest.error();
}

struct AddressCase {
    const char* url;
    bool plain_http_allowed;
    bool accepted;
};

TEST(Address, HttpsOnlyUnlessPlainHttpIsAllowed) {
    const AddressCase cases[] = {
        {"https://download.brindlemoor.com/launcher/latest.json", false, true},
        {"HTTPS://download.brindlemoor.com/x", false, true},
        {"http://127.0.0.1:8080/latest.json", false, false},
        {"http://127.0.0.1:8080/latest.json", true, true},
        {"ftp://host/latest.json", true, false},
        {"file:///etc/passwd", true, false},
        {"/launcher/latest.json", true, false},
        {"https://", true, false},
        {"https:///path", true, false},
        {"https://host/a b", true, false},
        {"", true, false},
    };
    for (const auto& c : cases) {
        const auto checked = check_address(c.url, c.plain_http_allowed);
        EXPECT_EQ(checked.has_value(), c.accepted) << c.url;
        if (!checked) {
            EXPECT_NE(checked.error().find(c.url), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace larkspur::shell::updater

#include "support/scripted_server.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace larkspur::fixtures {
namespace {

using namespace std::chrono_literals;

// A client socket that stays open as long as the test wants.
class ClientSocket {
public:
    explicit ClientSocket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected_ =
            fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~ClientSocket() { close(); }
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

    bool connected() const { return connected_; }
    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Everything received until the server closes; nullopt on timeout.
    std::optional<std::string> read_until_closed(std::chrono::milliseconds timeout) {
        std::string data;
        char chunk[4096];
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd in{fd_, POLLIN, 0};
            if (::poll(&in, 1, 50) <= 0) continue;
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return data;
            data.append(chunk, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

private:
    int fd_;
    bool connected_ = false;
};

TEST(ScriptedServerTest, RecordsTheRequestAndSendsTheScriptedResponse) {
    ScriptedServer server([](const ScriptedRequest& request, Connection& connection) {
        connection.respond(503, {{"Retry-After", "7"}}, "busy: " + request.target);
    });

    auto response = raw_http_exchange(server.port(),
                                      "GET /releases/VERSION?x=1 HTTP/1.1\r\n"
                                      "Host: 127.0.0.1\r\n"
                                      "User-Agent: SupportTest/2\r\n"
                                      "X-Custom: \t spaced value \r\n"
                                      "\r\n");

    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(*response,
              "HTTP/1.1 503 Service Unavailable\r\n"
              "Retry-After: 7\r\n"
              "Content-Length: 27\r\n"
              "Connection: close\r\n"
              "\r\n"
              "busy: /releases/VERSION?x=1");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/releases/VERSION?x=1");
    EXPECT_EQ(requests[0].version, "HTTP/1.1");
    EXPECT_EQ(requests[0].headers.size(), 3u);
    EXPECT_EQ(requests[0].header("user-agent"), "SupportTest/2");
    EXPECT_EQ(requests[0].header("X-CUSTOM"), "spaced value");
    EXPECT_EQ(requests[0].header("Accept-Encoding"), std::nullopt);
}

TEST(ScriptedServerTest, FramesResponsesAsScripted) {
    struct Case {
        const char* name;
        const char* method;
        std::function<void(Connection&)> script;
        const char* expected;
    };
    const Case cases[] = {
        {"length added", "GET", [](Connection& c) { c.respond(200, {}, "hello"); },
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
        {"body cut off before the announced length", "GET",
         [](Connection& c) {
             c.respond(200, {{"content-length", "100"}}, "partial");
         },
         "HTTP/1.1 200 OK\r\ncontent-length: 100\r\nConnection: close\r\n\r\npartial"},
        {"no length, ended by closing", "GET",
         [](Connection& c) { c.respond(200, {}, "until close", BodyLength::none); },
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil close"},
        {"HEAD announces the length but sends no body", "HEAD",
         [](Connection& c) { c.respond(200, {}, "hello"); },
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
        {"redirect", "GET",
         [](Connection& c) {
             c.respond(302, {{"Location", "/next"}});
         },
         "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"head then body in pieces", "GET",
         [](Connection& c) {
             c.send_head(206, {{"Content-Range", "bytes 0-5/6"}});
             c.send("abc");
             c.pause(20ms);
             c.send("def");
         },
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-5/6\r\nConnection: "
         "close\r\n\r\nabcdef"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(
            [&c](const ScriptedRequest&, Connection& connection) { c.script(connection); });
        auto response = raw_http_exchange(
            server.port(), std::string(c.method) + " /file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(*response, c.expected);
    }
}

TEST(ScriptedServerTest, SendReportsAPeerThatIsGoneWithoutRaisingSigpipe) {
    std::promise<bool> noticed;
    ScriptedServer server([&noticed](const ScriptedRequest&, Connection& connection) {
        const std::string chunk(64 * 1024, 'x');
        bool gone = false;
        for (int i = 0; i < 2000 && !gone; ++i)
            gone = !connection.send(chunk);
        noticed.set_value(gone);
    });
    auto result = noticed.get_future();

    {
        ClientSocket client(server.port());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }  // closed without reading

    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

TEST(ScriptedServerTest, StaySilentEndsWhenThePeerCloses) {
    std::promise<void> entered;
    std::promise<void> left;
    ScriptedServer server([&](const ScriptedRequest&, Connection& connection) {
        entered.set_value();
        connection.stay_silent();
        left.set_value();
    });
    auto entered_future = entered.get_future();
    auto left_future = left.get_future();

    ClientSocket client(server.port());
    ASSERT_TRUE(client.send("GET /silent HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_EQ(entered_future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(left_future.wait_for(200ms), std::future_status::timeout);
    client.close();

    EXPECT_EQ(left_future.wait_for(10s), std::future_status::ready);
}

TEST(ScriptedServerTest, DestructorEndsSilentAndPausingHandlersWhileClientsStayConnected) {
    std::atomic<int> entered{0};
    std::atomic<bool> silent_returned{false};
    std::atomic<int> pause_result{-1};
    auto server = std::make_unique<ScriptedServer>(
        [&](const ScriptedRequest& request, Connection& connection) {
            ++entered;
            if (request.target == "/silent") {
                connection.stay_silent();
                silent_returned = true;
            } else {
                pause_result = connection.pause(std::chrono::minutes(5)) ? 1 : 0;
            }
        });
    ClientSocket silent_client(server->port());
    ClientSocket pausing_client(server->port());
    ASSERT_TRUE(silent_client.send("GET /silent HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(pausing_client.send("GET /pause HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto wait_deadline = std::chrono::steady_clock::now() + 10s;
    while (entered < 2 && std::chrono::steady_clock::now() < wait_deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(entered, 2);

    const auto before = std::chrono::steady_clock::now();
    server.reset();
    const auto took = std::chrono::steady_clock::now() - before;

    // A hang check with a wide margin (the handlers would otherwise wait minutes).
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(silent_returned);
    EXPECT_EQ(pause_result, 0);
    // Both clients see their connection closed, with nothing sent.
    EXPECT_EQ(silent_client.read_until_closed(5s), "");
    EXPECT_EQ(pausing_client.read_until_closed(5s), "");
}

}  // namespace
}  // namespace larkspur::fixtures

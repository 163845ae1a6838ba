/*
 * Starts real nginx processes over temporary folders and checks what the fixture promises: the
 * bytes and headers nginx returns, and the access log read back afterwards. Requests go out as raw
 * text through raw_http_exchange, and split() cuts each reply so that headers and body can be
 * checked apart. Each test has its own site folder and server, so the log holds that test's
 * requests alone and can be compared exactly.
 */
#include "support/nginx_server.hpp"

#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::fixtures {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Split {
    std::string head;  // status line and headers, each ending in CRLF
    std::string body;
};

// Keeps the CRLF of the last header in the head, so a search for "\r\nName: value\r\n" matches
// there too. Without a blank line the whole response counts as head and the body is empty.
Split split(const std::string& response) {
    std::size_t end = response.find("\r\n\r\n");
    if (end == std::string::npos) return {response, {}};
    return {response.substr(0, end + 2), response.substr(end + 4)};
}

// Neighbouring blocks of 256 bytes differ, so a range served from the wrong offset shows: byte 0
// is 0, byte 256 is (1792 + 1) % 256 = 1.
std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7 + i / 256) % 256);
    return data;
}

void write_file(const std::filesystem::path& path, const std::string& data) {
    // The temporary stream closes at the end of this statement, so the data is flushed before
    // nginx reads the file.
    std::ofstream(path, std::ios::binary) << data;
}

TEST(NginxServerTest, ServesFilesAndRangesAndLogsEachRequest) {
    // Declared before the server and so destroyed after it: the folder outlasts the process
    // serving it.
    TempDir site;
    const std::string data = pattern(1000);
    write_file(site.path() / "data.bin", data);
    auto nginx = NginxServer::start(site.path());
    ASSERT_TRUE(nginx) << nginx.error();
    EXPECT_EQ(nginx->url("/data.bin"),
              "http://127.0.0.1:" + std::to_string(nginx->port()) + "/data.bin");

    auto full =
        raw_http_exchange(nginx->port(), "GET /data.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(full) << full.error();
    Split whole = split(*full);
    EXPECT_THAT(whole.head, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(whole.head, HasSubstr("\r\nContent-Type: application/octet-stream\r\n"));
    EXPECT_EQ(whole.body, data);

    // Quotes, a backslash and a tab in the User-Agent must come back from the log unchanged.
    auto ranged = raw_http_exchange(nginx->port(),
                                    "GET /data.bin?v=2 HTTP/1.0\r\n"
                                    "Host: 127.0.0.1\r\n"
                                    "Range: bytes=100-199\r\n"
                                    "User-Agent: Support \"Test\"\\1\t2\r\n"
                                    "Accept-Encoding: identity\r\n"
                                    "\r\n");
    ASSERT_TRUE(ranged) << ranged.error();
    Split part = split(*ranged);
    EXPECT_THAT(part.head, StartsWith("HTTP/1.1 206 Partial Content\r\n"));
    EXPECT_THAT(part.head, HasSubstr("\r\nContent-Range: bytes 100-199/1000\r\n"));
    // Both range ends are inclusive: 100-199 is 100 bytes.
    EXPECT_EQ(part.body, data.substr(100, 100));

    EXPECT_THAT(
        nginx->access_log(),
        ::testing::ElementsAre(
            AccessLogEntry{"GET", "/data.bin", 200, 1000, std::nullopt, std::nullopt, std::nullopt},
            AccessLogEntry{"GET", "/data.bin?v=2", 206, 100, "bytes=100-199",
                           "Support \"Test\"\\1\t2", "identity"}));
}

TEST(NginxServerTest, AddsExtraLocationsAndStopsOnRequest) {
    TempDir site;
    auto nginx = NginxServer::start(site.path(), "location = /r1 { return 302 /r2; }");
    ASSERT_TRUE(nginx) << nginx.error();

    auto redirect = raw_http_exchange(nginx->port(), "GET /r1 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(redirect) << redirect.error();
    Split head = split(*redirect);
    EXPECT_THAT(head.head, StartsWith("HTTP/1.1 302 "));
    EXPECT_THAT(
        head.head,
        HasSubstr("\r\nLocation: http://127.0.0.1:" + std::to_string(nginx->port()) + "/r2\r\n"));

    nginx->stop();
    nginx->stop();
    EXPECT_FALSE(nginx->running());
    auto gone = raw_http_exchange(nginx->port(), "GET /r1 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_FALSE(gone);
    EXPECT_THAT(gone.error(), HasSubstr("Connection refused"));
    // The log outlives the server.
    auto log = nginx->access_log();
    // The refused request left no entry.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].uri, "/r1");
    EXPECT_EQ(log[0].status, 302);
}

}  // namespace
}  // namespace larkspur::fixtures

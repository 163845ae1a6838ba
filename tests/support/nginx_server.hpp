// A real nginx serving a folder on 127.0.0.1, for tests that need a genuine
// static file server (byte ranges, 206/416, keep-alive, redirects).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "support/temp_dir.hpp"

namespace larkspur::fixtures {

// A loopback port that was free a moment ago (another process may take it
// before the caller binds it).
std::expected<std::uint16_t, std::string> free_port();

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool accepts_connections(std::uint16_t port);

// A server certificate and its key, PEM files (see support/test_pki.hpp).
struct TlsIdentity {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

// One line of the access log. nginx logs a header that was absent (or empty, or
// exactly "-") as "-": that becomes std::nullopt.
struct AccessLogEntry {
    std::string method;                     // "GET"
    std::string uri;                        // request target as sent, with the query: "/a.zip?x=1"
    int status = 0;                         // as sent to the client: 200, 206, 302, 416, ...
    std::uint64_t body_bytes_sent = 0;      // body bytes actually written
    std::optional<std::string> range;       // Range request header
    std::optional<std::string> user_agent;  // User-Agent request header
    std::optional<std::string> accept_encoding;  // Accept-Encoding request header

    bool operator==(const AccessLogEntry&) const = default;
};

// Lets GoogleTest show entries readably in failure messages.
void PrintTo(const AccessLogEntry& entry, std::ostream* out);

// Whether the request asked for a whole file, from its start or resumed
// from an offset ("bytes=N-"), rather than for a part of it as a patch does
// ("bytes=-N", "bytes=A-B").
inline bool asks_for_the_rest(const AccessLogEntry& entry) {
    if (!entry.range) return true;
    const std::string_view range = *entry.range;
    return range.ends_with('-') && !range.starts_with("bytes=-");
}

// A child nginx (the binary the build found, LARKSPUR_NGINX) serving `root` as
// static files on 127.0.0.1:<free port>, with sendfile, no gzip, default type
// application/octet-stream and keep-alive. Everything it writes (nginx.conf,
// pid file, error and access logs, temp folders) goes into its own temporary
// folder. It runs as a single process (master_process off), which receives
// SIGKILL should the thread that started it end without stopping it (so that
// not even a crashed test leaves it behind): start it from the test's own thread.
//
//   auto nginx = NginxServer::start(dir.path());
//   ASSERT_TRUE(nginx) << nginx.error();
//   client.get(nginx->url("/game.zip"));  auto log = nginx->access_log();
//
// Move-only; the destructor stops nginx (SIGTERM, then SIGKILL) and reaps it.
class NginxServer {
public:
    // Starts nginx and returns once its port accepts connections.
    // `extra_locations` is pasted verbatim into the server block, after the
    // server-level `root`; e.g. `location = /r1 { return 302 /r2; }` or
    // `location /slow/ { limit_rate 64k; }`. The server block itself defines no
    // `location /`, so a test may add one. Fails with nginx's own error output
    // if nginx does not start within a few seconds.
    // `fixed_port` (for programs built to use one address) instead of a
    // free one: nginx then fails when that port is taken.
    // With `tls`, the same server also speaks https on a second free port.
    static std::expected<NginxServer, std::string> start(std::filesystem::path root,
                                                         std::string extra_locations = {},
                                                         std::uint16_t fixed_port = 0,
                                                         std::optional<TlsIdentity> tls = {});

    // A caching reverse proxy in front of the server on 127.0.0.1:`origin`,
    // as a CDN stands in front of a release host: nginx's slice module asks
    // the origin for aligned slices of 1 MiB, keeps them, and answers every
    // request (ranges, If-Range) from them. Its access log holds what
    // players asked of the cache; the origin's what the cache asked of it.
    static std::expected<NginxServer, std::string> start_slice_cache(std::uint16_t origin);

    ~NginxServer();
    NginxServer(NginxServer&& other) noexcept;
    NginxServer& operator=(NginxServer&& other) noexcept;
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" + path
    std::string url(std::string_view path) const;
    // "https://127.0.0.1:<tls port>" + path; only for a server started with tls.
    std::string https_url(std::string_view path) const;
    const std::filesystem::path& root() const { return root_; }

    // The access log so far, oldest first. Every request whose response the
    // client has read completely is in it (nginx logs a request right after its
    // last byte is written; access_log() first makes one unlogged request
    // to nginx, which nginx only handles after that). A request the client
    // abandoned half-way is logged once nginx notices: use wait_for_access_log.
    std::vector<AccessLogEntry> access_log() const;
    // Polls access_log() until it has at least `count` entries or `timeout`
    // passes; returns the last result either way.
    std::vector<AccessLogEntry> wait_for_access_log(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // nginx's error log and its stderr, for diagnostics.
    std::string error_log() const;

    // Stops nginx (SIGTERM, SIGKILL after a few seconds) and reaps it; the port
    // then refuses connections. The logs stay readable. Idempotent.
    void stop() noexcept;
    bool running() const { return pid_ > 0; }

private:
    explicit NginxServer(TempDir dir, std::filesystem::path root);

    // `http_directives` go into the http block; "@DIR@" in them stands for
    // the server's own folder.
    static std::expected<NginxServer, std::string> start_with(std::filesystem::path root,
                                                              std::string extra_locations,
                                                              std::uint16_t fixed_port,
                                                              std::optional<TlsIdentity> tls,
                                                              std::string http_directives);

    std::filesystem::path file(std::string_view name) const { return dir_.path() / name; }

    TempDir dir_;
    std::filesystem::path root_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t tls_port_ = 0;
};

}  // namespace larkspur::fixtures

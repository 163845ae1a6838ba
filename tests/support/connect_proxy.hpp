// A real forward proxy on loopback (Debian's tinyproxy) that tunnels https
// through CONNECT and relays plain http, for tests of a launcher that runs
// with the proxy settings players' machines carry (https_proxy, http_proxy).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::fixtures {

class ConnectProxy {
public:
    // Starts tinyproxy on a free port and returns once it accepts connections.
    static std::expected<ConnectProxy, std::string> start();

    // "http://127.0.0.1:<port>", the value of https_proxy and http_proxy.
    std::string url() const;
    // tinyproxy's log so far: one line per connection and request it handled.
    std::string log() const;

private:
    ConnectProxy(TempDir dir, ChildProcess process, std::uint16_t port)
        : dir_(std::move(dir)), process_(std::move(process)), port_(port) {}

    TempDir dir_;
    ChildProcess process_;
    std::uint16_t port_;
};

// Sets the proxy variables of this process for as long as it lives (libcurl
// reads them for every transfer), and restores them after. Requests to the
// hosts of `no_proxy` ("127.0.0.1,localhost"), if any, go direct.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::string& proxy_url, const std::string& no_proxy = {});
    ~ProxyEnvironment();
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

private:
    std::optional<std::string> https_proxy_;
    std::optional<std::string> http_proxy_;
    std::optional<std::string> no_proxy_;
};

}  // namespace larkspur::fixtures

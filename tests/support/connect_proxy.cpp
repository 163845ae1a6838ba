/*
 * Runs tinyproxy on loopback for a test and points this process's proxy variables at a given
 * proxy. Starting it writes a configuration, launches the program and polls the port until it
 * answers; the resulting object owns the directory and the process. ProxyEnvironment works
 * separately, saving the variables when built and putting them back when destroyed, so nested ones
 * must end in reverse order.
 */
#include "support/connect_proxy.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/files.hpp"
#include "support/nginx_server.hpp"

namespace larkspur::fixtures {
namespace {

using namespace std::chrono_literals;

constexpr const char* TINYPROXY = "/usr/bin/tinyproxy";

// Tells an unset variable from an empty one, so that restore can unset it again. The value is
// copied because a later setenv may invalidate getenv's pointer.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

}  // namespace

std::expected<ConnectProxy, std::string> ConnectProxy::start() {
    TempDir dir("larkspur-proxy");
    auto port = free_port();
    if (!port) return std::unexpected(port.error());
    const auto log = dir.path() / "tinyproxy.log";
    // No ConnectPort line: CONNECT is allowed to every port, as the test
    // servers have free ones.
    write_file(dir.path() / "tinyproxy.conf", "Port " + std::to_string(*port) +
                                                  "\n"
                                                  "Listen 127.0.0.1\n"
                                                  "Allow 127.0.0.1\n"
                                                  "Timeout 60\n"
                                                  "MaxClients 20\n"
                                                  "LogLevel Info\n"
                                                  "LogFile \"" +
                                                  log.string() + "\"\n");
    // With -d tinyproxy stays in the foreground, so the process held here is the proxy itself and
    // not a parent that has already exited.
    auto process =
        ChildProcess::start({TINYPROXY, "-d", "-c", (dir.path() / "tinyproxy.conf").string()});
    if (!process) return std::unexpected(process.error());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Without this wait a test's first request could arrive before the proxy listens. On the early
    // return `process` is destroyed, which kills the proxy.
    while (!accepts_connections(*port)) {
        if (std::chrono::steady_clock::now() > deadline)
            return std::unexpected("tinyproxy did not start:\n" + read_file(log));
        std::this_thread::sleep_for(20ms);
    }
    // The process is declared after the directory in the class and so is destroyed first, ending
    // the proxy while its directory object still exists.
    return ConnectProxy(std::move(dir), std::move(*process), *port);
}

std::string ConnectProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string ConnectProxy::log() const {
    return read_file(dir_.path() / "tinyproxy.log");
}

// The initialisers save the old values before the body overwrites them.
ProxyEnvironment::ProxyEnvironment(const std::string& proxy_url, const std::string& no_proxy)
    : https_proxy_(variable("https_proxy")),
      http_proxy_(variable("http_proxy")),
      no_proxy_(variable("no_proxy")) {
    ::setenv("https_proxy", proxy_url.c_str(), 1);
    ::setenv("http_proxy", proxy_url.c_str(), 1);
    // An inherited no_proxy is removed, or its hosts would bypass the proxy under test.
    if (no_proxy.empty()) {
        ::unsetenv("no_proxy");
    } else {
        ::setenv("no_proxy", no_proxy.c_str(), 1);
    }
}

ProxyEnvironment::~ProxyEnvironment() {
    restore("https_proxy", https_proxy_);
    restore("http_proxy", http_proxy_);
    restore("no_proxy", no_proxy_);
}

}  // namespace larkspur::fixtures

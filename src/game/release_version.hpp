#pragma once

// Which game release is current, asked of the release host, and the HTTP
// client every network operation of the game side goes through.

#include <chrono>
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "platform/runtime.hpp"

namespace larkspur::game {

inline constexpr std::string_view USER_AGENT = "LarkspurLauncher";
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{15};
// The whole version lookup, from connecting until the body has been read.
inline constexpr std::chrono::seconds VERSION_LOOKUP_TIMEOUT{15};
// A VERSION file holds one short line; a host that sends more is not read to
// its end.
inline constexpr std::size_t MAX_VERSION_BYTES = 1024 * 1024;

// Where the release host serves the VERSION file and the release archives.
// The launcher uses the built-in addresses; tests point it at their own hosts.
struct ReleaseHost {
    std::string version_url;
    std::string release_base_url;  // no trailing slash
    // The base64 of the minisign public key that releases are signed with;
    // empty: releases are installed without a signed manifest.
    std::string release_key{};

    static ReleaseHost built_in();
};

// A new client with the launcher's settings. Its settings are fixed, so this
// cannot fail; each command that uses the network builds its own. It speaks
// https on every request and redirect, plain http only to this machine
// (net::PlainHttp::loopback_only). Its exchanges end once `stop` is
// triggered (the application is closing).
net::Client build_http_client(std::stop_token stop = {});

// One or more ASCII letters, digits, '-', '.' or '_'; no length limit.
bool is_valid_release_version(std::string_view text);

// The body of a VERSION file read as UTF-8 (invalid sequences replaced),
// trimmed of Unicode white space at both ends, and checked.
std::expected<std::string, std::string> parse_release_version(std::string_view body);

// The current release version, or the client's error text,
// "the VERSION file is larger than 1048576 bytes" or
// "unexpected VERSION contents: {}". Blocks for up to VERSION_LOOKUP_TIMEOUT:
// tasks run it on the blocking pool.
std::expected<std::string, std::string> fetch_release_version(const net::Client& client,
                                                              const ReleaseHost& host);

// The `is_online` command: true exactly when the version lookup succeeds.
platform::Task<bool> is_online(platform::Runtime& runtime, ReleaseHost host);

}  // namespace larkspur::game

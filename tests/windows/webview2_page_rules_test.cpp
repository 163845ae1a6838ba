// The rules the WebView2 host applies to the URIs the engine hands it: which
// page file a request asks for, where the page may navigate, and the header
// lines of a page file's response.

#include "shell/win32/webview2_page_rules.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace larkspur::shell::win32 {
namespace {

constexpr std::string_view ORIGIN = "https://larkspur.localhost";

struct RequestCase {
    std::string_view uri;
    std::optional<std::string> served;
};

TEST(Webview2PageFilePath, IsWhatServeIsAskedFor) {
    const RequestCase cases[] = {
        {"https://larkspur.localhost/index.html", "index.html"},
        {"https://larkspur.localhost/css/font/ImpressBT.ttf", "css/font/ImpressBT.ttf"},
        // Query and fragment are not part of the file's name.
        {"https://larkspur.localhost/js/index.js?v=2", "js/index.js"},
        {"https://larkspur.localhost/index.html#play", "index.html"},
        {"https://larkspur.localhost/index.html?a=b#c?d", "index.html"},
        {"https://larkspur.localhost/a#b?c", "a"},
        // Escapes name the bytes they stand for; a stray '%' stays.
        {"https://larkspur.localhost/img/my%20logo.png", "img/my logo.png"},
        {"https://larkspur.localhost/img/caf%C3%A9.png", "img/caf\xC3\xA9.png"},
        {"https://larkspur.localhost/100%.txt", "100%.txt"},
        {"https://larkspur.localhost/%zz", "%zz"},
        // Nothing above or beside the page's files.
        {"https://larkspur.localhost/../secret", std::nullopt},
        {"https://larkspur.localhost/css/../../secret", std::nullopt},
        {"https://larkspur.localhost/%2e%2e/secret", std::nullopt},
        {"https://larkspur.localhost/css/%2E%2E/index.html", std::nullopt},
        {"https://larkspur.localhost/./index.html", std::nullopt},
        {"https://larkspur.localhost/css%5c..%5csecret", std::nullopt},
        {"https://larkspur.localhost/index.html%00.png", std::nullopt},
        {"https://larkspur.localhost/css//style.css", std::nullopt},
        {"https://larkspur.localhost/css/", std::nullopt},
        {"https://larkspur.localhost/", std::nullopt},
        {"https://larkspur.localhost/?index.html", std::nullopt},
        // Other origins are not ours to answer.
        {"https://larkspur.localhost", std::nullopt},
        {"https://larkspur.localhost.evil.com/index.html", std::nullopt},
        {"https://larkspur.localhost:8443/index.html", std::nullopt},
        {"http://larkspur.localhost/index.html", std::nullopt},
        {"https://example.com/https://larkspur.localhost/index.html", std::nullopt},
    };
    for (const RequestCase& request : cases) {
        EXPECT_EQ(page_file_path(ORIGIN, request.uri), request.served) << request.uri;
    }
}

struct NavigationCase {
    std::string_view uri;
    bool allowed;
};

TEST(Webview2Navigation, OnlyBelowTheApplicationsOwnOrigin) {
    const NavigationCase cases[] = {
        {"https://larkspur.localhost/index.html", true},
        {"https://larkspur.localhost/", true},
        {"https://larkspur.localhost/other.html?x#y", true},
        // Look-alikes: a longer host, another port or scheme, user info.
        {"https://larkspur.localhost.evil.com/", false},
        {"https://larkspur.localhostevil.com/", false},
        {"https://larkspur.localhost:444/", false},
        {"https://larkspur.localhost@evil.com/", false},
        {"http://larkspur.localhost/index.html", false},
        {"https://evil.com/https://larkspur.localhost/", false},
        {"https://larkspur.localhost", false},
        {"about:blank", false},
        {"javascript:alert(1)", false},
        {"file:///C:/Windows/win.ini", false},
        {"", false},
    };
    for (const NavigationCase& navigation : cases) {
        EXPECT_EQ(navigation_allowed(ORIGIN, navigation.uri), navigation.allowed) << navigation.uri;
    }
}

// A message's source is the document that sent it, or its origin alone.
TEST(Webview2MessageSource, IsTheOriginOrADocumentBelowIt) {
    const NavigationCase cases[] = {
        {"https://larkspur.localhost", true},
        {"https://larkspur.localhost/", true},
        {"https://larkspur.localhost/index.html?x", true},
        {"https://larkspur.localhost.evil.com", false},
        {"https://larkspur.localhost:8443", false},
        {"https://larkspur.localhos", false},
        {"null", false},
        {"", false},
    };
    for (const NavigationCase& source : cases) {
        EXPECT_EQ(same_origin(ORIGIN, source.uri), source.allowed) << source.uri;
    }
}

TEST(Webview2ResponseHeaders, AreTheContentTypeAndThePolicyOnTheirOwnLines) {
    EXPECT_EQ(response_headers("text/html; charset=utf-8", "default-src 'self'"),
              "Content-Type: text/html; charset=utf-8\r\n"
              "Content-Security-Policy: default-src 'self'");
}

TEST(Webview2ResponseHeaders, ALineBreakInAValueAddsNoHeader) {
    const std::string headers =
        response_headers("text/html\r\nSet-Cookie: a=b", "default-src 'self'\nX-Other: 1");

    EXPECT_EQ(headers,
              "Content-Type: text/htmlSet-Cookie: a=b\r\n"
              "Content-Security-Policy: default-src 'self'X-Other: 1");
}

}  // namespace
}  // namespace larkspur::shell::win32

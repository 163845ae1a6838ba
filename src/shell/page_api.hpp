#pragma once

#include <string>
#include <string_view>

namespace larkspur::shell {

// The name of the script message handler the page API posts calls to
// (WebKit).
inline constexpr std::string_view MESSAGE_HANDLER = "larkspur";

// How the page's calls reach the application.
enum class PageTransport {
    // WebKit: a script message handler that answers each message.
    webkit_reply,
    // WebView2: texts posted both ways (see MessageBridge).
    web_message,
};

// Injected at document start, before the page's own scripts: the global
// `larkspur` object with `invoke`, `Channel` and `event.listen`, and the
// private hooks through which the application delivers channel messages and
// events.
std::string page_api_script(PageTransport transport);

}  // namespace larkspur::shell

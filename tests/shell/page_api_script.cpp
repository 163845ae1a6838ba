// Prints the page API script the shell injects, for the browser tests of its
// WebView2 transport (tests/page/page_api.test.mjs):
//   page-api-script webkit|webview2
#include <cstdio>
#include <string_view>

#include "shell/page_api.hpp"

int main(int argc, char** argv) {
    using larkspur::shell::PageTransport;
    const std::string_view transport = argc == 2 ? argv[1] : "";
    if (transport != "webkit" && transport != "webview2") {
        std::fputs("usage: page-api-script webkit|webview2\n", stderr);
        return 2;
    }
    const auto script = larkspur::shell::page_api_script(
        transport == "webkit" ? PageTransport::webkit_reply : PageTransport::web_message);
    return std::fwrite(script.data(), 1, script.size(), stdout) == script.size() ? 0 : 1;
}

/*
 * Connects the general `make_page_host` to the WebView2 host, handing on settings and result
 * unchanged.
 */
#include "shell/win32/page_host.hpp"

namespace larkspur::shell::win32 {

std::expected<std::unique_ptr<PageHost>, std::string> make_page_host(PageSettings settings) {
    return make_webview2_host(std::move(settings));
}

}  // namespace larkspur::shell::win32

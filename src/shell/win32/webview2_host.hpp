#pragma once

// The WebView2 host on the runtime registered under given keys;
// make_webview2_host (page_host.hpp) is this with installed_runtime_keys().

#include <span>

#include "shell/win32/page_host.hpp"
#include "shell/win32/webview2_runtime.hpp"

namespace larkspur::shell::win32 {

std::expected<std::unique_ptr<PageHost>, std::string> make_webview2_host(
    PageSettings settings, std::span<const webview2::RuntimeKey> keys);

}  // namespace larkspur::shell::win32

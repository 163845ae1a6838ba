#include "shell/win32/webview2_com.hpp"

#include <cstdio>

#include "platform/win32/wide.hpp"

namespace larkspur::shell::win32::webview2 {

std::string hresult_text(HRESULT result) {
    // A Win32 error wrapped in an HRESULT has its text under its own code.
    const DWORD code = HRESULT_FACILITY(result) == FACILITY_WIN32
                           ? static_cast<DWORD>(HRESULT_CODE(result))
                           : static_cast<DWORD>(result);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(result));
    const std::string text = platform::win32::system_text(code);
    // A value the system has no text for is shown in hex only.
    if (text == "error " + std::to_string(code)) return std::string("error ") + hex;
    return text + " (" + hex + ")";
}

std::expected<void, std::string> check(HRESULT result, std::string_view what) {
    if (SUCCEEDED(result)) return {};
    return std::unexpected(std::string(what) + ": " + hresult_text(result));
}

}  // namespace larkspur::shell::win32::webview2

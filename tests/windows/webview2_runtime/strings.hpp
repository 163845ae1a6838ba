#pragma once

// Texts the runtime hands its host through an out parameter: allocated with
// CoTaskMemAlloc, as WebView2 does, and the host's to free with
// CoTaskMemFree. A malloc spy registered with COM sees every free of the
// process, so the stand-in knows which of its texts were never freed.

#include <cstddef>
#include <string_view>

#include <windows.h>

namespace larkspur::stand_in {

// A copy of `text` for the host; E_OUTOFMEMORY when none can be made.
HRESULT hand_out(std::wstring_view text, LPWSTR* out);
// UTF-8 in, UTF-16 out.
HRESULT hand_out_utf8(std::string_view text, LPWSTR* out);

struct HandedOut {
    std::size_t texts = 0;
    // Not freed yet.
    std::size_t outstanding = 0;
};

HandedOut handed_out();

}  // namespace larkspur::stand_in

// A stand-in for the WebView2 runtime's client library, built as
// EmbeddedBrowserWebView.dll, for the tests of the host's start under Wine
// (where no runtime runs): its entry point records how it was called and
// answers with the result the test chose.

#include "windows/webview2_stand_in.hpp"

#include <cwchar>
#include <iterator>

#include "shell/win32/webview2.hpp"

using larkspur::fixtures::StandInCall;
using namespace larkspur::shell::win32::webview2;

namespace {

StandInCall last;
HRESULT answer = E_FAIL;
bool answer_through_handler = true;

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(BOOL check_running_instance, int runtime_kind,
                                                PCWSTR user_data_folder,
                                                IUnknown* environment_options,
                                                EnvironmentCompletedHandler* handler) {
    ++last.calls;
    last.check_running_instance = check_running_instance;
    last.runtime_kind = runtime_kind;
    std::wcsncpy(last.user_data_folder, user_data_folder == nullptr ? L"" : user_data_folder,
                 std::size(last.user_data_folder) - 1);
    last.options_given = environment_options != nullptr;
    if (!answer_through_handler) return answer;
    // As a runtime would: ask for the interface, keep it, answer, let go.
    void* asked = nullptr;
    last.handler_answered_its_interface =
        handler->QueryInterface(IID_EnvironmentCompletedHandler, &asked) == S_OK &&
        asked == handler;
    if (asked != nullptr) static_cast<IUnknown*>(asked)->Release();
    handler->AddRef();
    handler->Invoke(answer, nullptr);
    handler->Release();
    return S_OK;
}

__declspec(dllexport) void stand_in_answer(HRESULT result, bool through_handler) {
    answer = result;
    answer_through_handler = through_handler;
}

__declspec(dllexport) const StandInCall* stand_in_last_call() {
    return &last;
}
}

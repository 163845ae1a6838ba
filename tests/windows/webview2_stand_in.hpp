#pragma once

// What the stand-in for the WebView2 client library (webview2_stand_in.cpp)
// shares with the tests that load it.

#include <windows.h>

namespace larkspur::fixtures {

// How the stand-in's entry point was last called.
struct StandInCall {
    int calls = 0;
    BOOL check_running_instance = FALSE;
    int runtime_kind = -1;
    wchar_t user_data_folder[1024] = {};
    bool options_given = false;
    // The handler answered QueryInterface for its own IID with itself.
    bool handler_answered_its_interface = false;
};

// Exported as "stand_in_answer": the next call answers `result` through the
// completion handler, or returns it at once when `through_handler` is false.
using StandInAnswer = void (*)(HRESULT result, bool through_handler);
// Exported as "stand_in_last_call".
using StandInLastCall = const StandInCall* (*)();

}  // namespace larkspur::fixtures

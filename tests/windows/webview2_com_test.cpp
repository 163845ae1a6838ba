// Our WebView2 declarations against the published interface definition: the
// vtable slot of every method the host calls, counted by hand from
// WebView2.idl (IUnknown's three methods first, then the interface's in the
// order the IDL declares them); and the handler objects the host gives the
// engine, as COM objects.

#include "shell/win32/webview2_com.hpp"

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/win32/wide.hpp"

namespace larkspur::shell::win32::webview2 {
namespace {

// The vtable slot a pointer to a virtual member function names. GCC keeps,
// for Windows too, the Itanium C++ ABI's form: 1 + the byte offset in the
// vtable, then the adjustment of `this`.
template <class Pointer>
std::ptrdiff_t slot(Pointer method) {
    struct {
        std::ptrdiff_t pointer;
        std::ptrdiff_t adjustment;
    } raw;
    static_assert(sizeof method == sizeof raw);
    std::memcpy(&raw, &method, sizeof raw);
    return (raw.pointer - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

struct SlotCase {
    const char* method;
    std::ptrdiff_t declared;
    std::ptrdiff_t published;
};

TEST(Webview2Declarations, PutEveryCalledMethodInItsPublishedSlot) {
    const SlotCase cases[] = {
        {"Environment::CreateCoreWebView2Controller",
         slot(&ICoreWebView2Environment::CreateCoreWebView2Controller), 3},
        {"Environment::CreateWebResourceResponse",
         slot(&ICoreWebView2Environment::CreateWebResourceResponse), 4},
        {"Controller::put_IsVisible", slot(&ICoreWebView2Controller::put_IsVisible), 4},
        {"Controller::put_Bounds", slot(&ICoreWebView2Controller::put_Bounds), 6},
        {"Controller::MoveFocus", slot(&ICoreWebView2Controller::MoveFocus), 12},
        {"Controller::NotifyParentWindowPositionChanged",
         slot(&ICoreWebView2Controller::NotifyParentWindowPositionChanged), 23},
        {"Controller::Close", slot(&ICoreWebView2Controller::Close), 24},
        {"Controller::get_CoreWebView2", slot(&ICoreWebView2Controller::get_CoreWebView2), 25},
        {"WebView::get_Settings", slot(&ICoreWebView2::get_Settings), 3},
        {"WebView::Navigate", slot(&ICoreWebView2::Navigate), 5},
        {"WebView::add_NavigationStarting", slot(&ICoreWebView2::add_NavigationStarting), 7},
        {"WebView::add_ContentLoading", slot(&ICoreWebView2::add_ContentLoading), 9},
        {"WebView::add_NavigationCompleted", slot(&ICoreWebView2::add_NavigationCompleted), 15},
        {"WebView::add_ProcessFailed", slot(&ICoreWebView2::add_ProcessFailed), 25},
        {"WebView::AddScriptToExecuteOnDocumentCreated",
         slot(&ICoreWebView2::AddScriptToExecuteOnDocumentCreated), 27},
        {"WebView::Reload", slot(&ICoreWebView2::Reload), 31},
        {"WebView::PostWebMessageAsJson", slot(&ICoreWebView2::PostWebMessageAsJson), 32},
        {"WebView::add_WebMessageReceived", slot(&ICoreWebView2::add_WebMessageReceived), 34},
        {"WebView::add_NewWindowRequested", slot(&ICoreWebView2::add_NewWindowRequested), 44},
        {"WebView::add_WebResourceRequested", slot(&ICoreWebView2::add_WebResourceRequested), 55},
        {"WebView::AddWebResourceRequestedFilter",
         slot(&ICoreWebView2::AddWebResourceRequestedFilter), 57},
        {"Settings::put_IsWebMessageEnabled", slot(&ICoreWebView2Settings::put_IsWebMessageEnabled),
         6},
        {"Settings::put_IsStatusBarEnabled", slot(&ICoreWebView2Settings::put_IsStatusBarEnabled),
         10},
        {"Settings::put_AreDevToolsEnabled", slot(&ICoreWebView2Settings::put_AreDevToolsEnabled),
         12},
        {"Settings::put_AreDefaultContextMenusEnabled",
         slot(&ICoreWebView2Settings::put_AreDefaultContextMenusEnabled), 14},
        {"Settings::put_AreHostObjectsAllowed",
         slot(&ICoreWebView2Settings::put_AreHostObjectsAllowed), 16},
        {"Settings::put_IsZoomControlEnabled",
         slot(&ICoreWebView2Settings::put_IsZoomControlEnabled), 18},
        {"WebResourceRequest::get_Uri", slot(&ICoreWebView2WebResourceRequest::get_Uri), 3},
        {"WebResourceRequestedEventArgs::get_Request",
         slot(&ICoreWebView2WebResourceRequestedEventArgs::get_Request), 3},
        {"WebResourceRequestedEventArgs::put_Response",
         slot(&ICoreWebView2WebResourceRequestedEventArgs::put_Response), 5},
        {"NavigationStartingEventArgs::get_Uri",
         slot(&ICoreWebView2NavigationStartingEventArgs::get_Uri), 3},
        {"NavigationStartingEventArgs::put_Cancel",
         slot(&ICoreWebView2NavigationStartingEventArgs::put_Cancel), 8},
        {"NavigationStartingEventArgs::get_NavigationId",
         slot(&ICoreWebView2NavigationStartingEventArgs::get_NavigationId), 9},
        {"NavigationCompletedEventArgs::get_IsSuccess",
         slot(&ICoreWebView2NavigationCompletedEventArgs::get_IsSuccess), 3},
        {"NavigationCompletedEventArgs::get_WebErrorStatus",
         slot(&ICoreWebView2NavigationCompletedEventArgs::get_WebErrorStatus), 4},
        {"NavigationCompletedEventArgs::get_NavigationId",
         slot(&ICoreWebView2NavigationCompletedEventArgs::get_NavigationId), 5},
        {"ProcessFailedEventArgs::get_ProcessFailedKind",
         slot(&ICoreWebView2ProcessFailedEventArgs::get_ProcessFailedKind), 3},
        {"NewWindowRequestedEventArgs::put_Handled",
         slot(&ICoreWebView2NewWindowRequestedEventArgs::put_Handled), 6},
        {"WebMessageReceivedEventArgs::get_Source",
         slot(&ICoreWebView2WebMessageReceivedEventArgs::get_Source), 3},
        {"WebMessageReceivedEventArgs::TryGetWebMessageAsString",
         slot(&ICoreWebView2WebMessageReceivedEventArgs::TryGetWebMessageAsString), 5},
        {"EnvironmentCompletedHandler::Invoke", slot(&EnvironmentCompletedHandler::Invoke), 3},
        {"WebResourceRequestedEventHandler::Invoke",
         slot(&WebResourceRequestedEventHandler::Invoke), 3},
    };
    for (const SlotCase& method : cases) {
        EXPECT_EQ(method.declared, method.published) << method.method;
    }
}

TEST(Webview2Handler, AnswersForItsOwnInterfaceAndIUnknownOnly) {
    const auto handler = make_handler<ContentLoadingEventHandler>(
        [](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) { return S_OK; });

    void* object = nullptr;
    ASSERT_EQ(handler->QueryInterface(IID_ContentLoadingEventHandler, &object), S_OK);
    EXPECT_EQ(object, handler.get());
    static_cast<IUnknown*>(object)->Release();
    ASSERT_EQ(handler->QueryInterface(IID_IUnknown, &object), S_OK);
    static_cast<IUnknown*>(object)->Release();

    object = handler.get();
    EXPECT_EQ(handler->QueryInterface(IID_NavigationStartingEventHandler, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(handler->QueryInterface(IID_ContentLoadingEventHandler, nullptr), E_POINTER);
}

TEST(Webview2Handler, PassesItsArgumentsAndItsResult) {
    HRESULT seen_result = S_OK;
    std::wstring seen_id;
    const auto handler = make_handler<AddScriptCompletedHandler>([&](HRESULT result, LPCWSTR id) {
        seen_result = result;
        seen_id = id;
        return E_ABORT;
    });

    EXPECT_EQ(handler->Invoke(E_ACCESSDENIED, L"script-7"), E_ABORT);
    EXPECT_EQ(seen_result, E_ACCESSDENIED);
    EXPECT_EQ(seen_id, L"script-7");
}

TEST(Webview2Handler, LivesUntilItsLastReferenceIsReleased) {
    const auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;
    auto handler = make_handler<EnvironmentCompletedHandler>(
        [captured](HRESULT, ICoreWebView2Environment*) { return S_OK; });
    // The engine's reference, as when it keeps the handler.
    handler->AddRef();
    IUnknown* engine_reference = handler.get();

    handler.reset();
    EXPECT_EQ(watch.use_count(), 2) << "released while the engine still holds it";
    EXPECT_EQ(engine_reference->Release(), 0u);
    EXPECT_EQ(watch.use_count(), 1) << "kept after the last reference went";
}

TEST(Webview2HresultText, IsTheSystemsTextWithTheValue) {
    EXPECT_EQ(hresult_text(E_ACCESSDENIED),
              platform::win32::system_text(ERROR_ACCESS_DENIED) + " (0x80070005)");
    EXPECT_THAT(hresult_text(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)),
                ::testing::EndsWith("(0x80070002)"));
    // Wine has no text for E_NOINTERFACE, Windows has one: either way the
    // value is there, in hex.
    EXPECT_THAT(hresult_text(E_NOINTERFACE), ::testing::EndsWith("0x80004002"));
    EXPECT_THAT(hresult_text(E_NOINTERFACE), ::testing::Not(::testing::HasSubstr("2147500034")));
}

}  // namespace
}  // namespace larkspur::shell::win32::webview2

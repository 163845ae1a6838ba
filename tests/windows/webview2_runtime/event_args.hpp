#pragma once

// The objects the stand-in runtime hands its host with an event, and the
// requests and responses of page files.

#include <cstdint>
#include <string>

#include <objidl.h>
#include <windows.h>

#include "windows/webview2_runtime/com_object.hpp"

namespace larkspur::stand_in {

// One reference to a COM object (ours or the host's).
template <class T>
class Held {
public:
    Held() = default;
    // Takes a new reference.
    explicit Held(T* object) : object_(object) {
        if (object_ != nullptr) as_unknown()->AddRef();
    }
    Held(const Held& other) : Held(other.object_) {}
    Held& operator=(Held other) {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Held() {
        if (object_ != nullptr) as_unknown()->Release();
    }
    // Takes over the reference a maker handed out.
    static Held adopt(T* object) {
        Held held;
        held.object_ = object;
        return held;
    }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    IUnknown* as_unknown() const { return reinterpret_cast<IUnknown*>(object_); }

    T* object_ = nullptr;
};

// ICoreWebView2WebResourceResponse
struct Response : ComObject {
    Held<IStream> content;
    int status = 200;
    std::wstring reason;
    std::wstring headers;
};
Response* make_response(IStream* content, int status, std::wstring reason, std::wstring headers);
// The response behind a pointer the host passed back; null when not ours.
Response* response_of(IUnknown* pointer);

// ICoreWebView2WebResourceRequest
struct Request : ComObject {
    std::wstring uri;
    std::wstring method;
    std::wstring headers;
};

// ICoreWebView2WebResourceRequestedEventArgs
struct ResourceRequestedArgs : ComObject {
    Held<Request> request;
    Held<Response> response;
    int context = 0;
};
ResourceRequestedArgs* make_resource_requested(std::wstring uri, std::wstring method,
                                               std::wstring headers, int context);

// ICoreWebView2NavigationStartingEventArgs
struct NavigationStartingArgs : ComObject {
    std::wstring uri;
    BOOL user_initiated = FALSE;
    BOOL redirected = FALSE;
    BOOL cancel = FALSE;
    std::uint64_t navigation_id = 0;
};
NavigationStartingArgs* make_navigation_starting(std::wstring uri, bool user_initiated,
                                                 bool redirected, std::uint64_t navigation_id);

// ICoreWebView2ContentLoadingEventArgs
struct ContentLoadingArgs : ComObject {
    BOOL error_page = FALSE;
    std::uint64_t navigation_id = 0;
};
ContentLoadingArgs* make_content_loading(bool error_page, std::uint64_t navigation_id);

// ICoreWebView2NavigationCompletedEventArgs
struct NavigationCompletedArgs : ComObject {
    BOOL success = FALSE;
    int web_error_status = 0;
    std::uint64_t navigation_id = 0;
};
NavigationCompletedArgs* make_navigation_completed(bool success, int web_error_status,
                                                   std::uint64_t navigation_id);

// ICoreWebView2ProcessFailedEventArgs
struct ProcessFailedArgs : ComObject {
    int kind = 0;
};
ProcessFailedArgs* make_process_failed(int kind);

// ICoreWebView2WebMessageReceivedEventArgs: the message as JSON text, as
// the page's postMessage gave it.
struct MessageReceivedArgs : ComObject {
    std::wstring source;
    std::string json;
};
MessageReceivedArgs* make_message_received(std::wstring source, std::string json);

// ICoreWebView2NewWindowRequestedEventArgs
struct NewWindowRequestedArgs : ComObject {
    std::wstring uri;
    BOOL user_initiated = FALSE;
    BOOL handled = FALSE;
    Held<IUnknown> new_window;
};
NewWindowRequestedArgs* make_new_window_requested(std::wstring uri, bool user_initiated);

}  // namespace larkspur::stand_in

#include "windows/webview2_runtime/event_args.hpp"

#include <nlohmann/json.hpp>

#include "platform/win32/wide.hpp"
#include "windows/webview2_runtime/interfaces.hpp"
#include "windows/webview2_runtime/strings.hpp"

namespace larkspur::stand_in {
namespace {

HRESULT put_flag(BOOL* out, BOOL value) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
}

template <class T>
HRESULT put_number(T* out, T value) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
}

// Hands out a new reference to `object` (null stays null).
template <class T, class Out>
HRESULT share(T* object, Out** out) {
    if (out == nullptr) return E_POINTER;
    if (object != nullptr) reinterpret_cast<IUnknown*>(object)->AddRef();
    *out = reinterpret_cast<Out*>(object);
    return S_OK;
}

// --- ICoreWebView2WebResourceResponse: Content 3/4, Headers 5, StatusCode
// 6/7, ReasonPhrase 8/9.
HRESULT STDMETHODCALLTYPE response_get_content(Response* self, IStream** content) {
    return share(self->content.get(), content);
}
HRESULT STDMETHODCALLTYPE response_put_content(Response* self, IStream* content) {
    self->content = Held<IStream>(content);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE response_get_status(Response* self, int* status) {
    return put_number(status, self->status);
}
HRESULT STDMETHODCALLTYPE response_put_status(Response* self, int status) {
    self->status = status;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE response_get_reason(Response* self, LPWSTR* reason) {
    return hand_out(self->reason, reason);
}
HRESULT STDMETHODCALLTYPE response_put_reason(Response* self, LPCWSTR reason) {
    self->reason = reason == nullptr ? L"" : reason;
    return S_OK;
}
const SlotTable<RESPONSE, 10> response_table{
    in_slot(3, &response_get_content), in_slot(4, &response_put_content),
    in_slot(6, &response_get_status),  in_slot(7, &response_put_status),
    in_slot(8, &response_get_reason),  in_slot(9, &response_put_reason),
};

// --- ICoreWebView2WebResourceRequest: Uri 3/4, Method 5/6, Content 7/8,
// Headers 9.
HRESULT STDMETHODCALLTYPE request_get_uri(Request* self, LPWSTR* uri) {
    return hand_out(self->uri, uri);
}
HRESULT STDMETHODCALLTYPE request_put_uri(Request* self, LPCWSTR uri) {
    self->uri = uri == nullptr ? L"" : uri;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE request_get_method(Request* self, LPWSTR* method) {
    return hand_out(self->method, method);
}
HRESULT STDMETHODCALLTYPE request_put_method(Request* self, LPCWSTR method) {
    self->method = method == nullptr ? L"" : method;
    return S_OK;
}
// A page file request carries no body.
HRESULT STDMETHODCALLTYPE request_get_content(Request*, IStream** content) {
    return share<IStream>(nullptr, content);
}
HRESULT STDMETHODCALLTYPE request_put_content(Request*, IStream*) {
    return S_OK;
}
const SlotTable<REQUEST, 10> request_table{
    in_slot(3, &request_get_uri),     in_slot(4, &request_put_uri),
    in_slot(5, &request_get_method),  in_slot(6, &request_put_method),
    in_slot(7, &request_get_content), in_slot(8, &request_put_content),
};

// --- ICoreWebView2WebResourceRequestedEventArgs: Request 3, Response 4/5,
// GetDeferral 6, ResourceContext 7.
HRESULT STDMETHODCALLTYPE resource_get_request(ResourceRequestedArgs* self, IUnknown** request) {
    return share(self->request.get(), request);
}
HRESULT STDMETHODCALLTYPE resource_get_response(ResourceRequestedArgs* self, IUnknown** response) {
    return share(self->response.get(), response);
}
HRESULT STDMETHODCALLTYPE resource_put_response(ResourceRequestedArgs* self, IUnknown* response) {
    if (response == nullptr) {
        self->response = {};
        return S_OK;
    }
    Response* ours = response_of(response);
    if (ours == nullptr) return E_INVALIDARG;
    self->response = Held<Response>(ours);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE resource_get_context(ResourceRequestedArgs* self, int* context) {
    return put_number(context, self->context);
}
const SlotTable<RESOURCE_REQUESTED_ARGS, 8> resource_requested_table{
    in_slot(3, &resource_get_request),
    in_slot(4, &resource_get_response),
    in_slot(5, &resource_put_response),
    in_slot(7, &resource_get_context),
};

// --- ICoreWebView2NavigationStartingEventArgs: Uri 3, IsUserInitiated 4,
// IsRedirected 5, RequestHeaders 6, Cancel 7/8, NavigationId 9.
HRESULT STDMETHODCALLTYPE starting_get_uri(NavigationStartingArgs* self, LPWSTR* uri) {
    return hand_out(self->uri, uri);
}
HRESULT STDMETHODCALLTYPE starting_get_user_initiated(NavigationStartingArgs* self, BOOL* value) {
    return put_flag(value, self->user_initiated);
}
HRESULT STDMETHODCALLTYPE starting_get_redirected(NavigationStartingArgs* self, BOOL* value) {
    return put_flag(value, self->redirected);
}
HRESULT STDMETHODCALLTYPE starting_get_cancel(NavigationStartingArgs* self, BOOL* cancel) {
    return put_flag(cancel, self->cancel);
}
HRESULT STDMETHODCALLTYPE starting_put_cancel(NavigationStartingArgs* self, BOOL cancel) {
    self->cancel = cancel;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE starting_get_id(NavigationStartingArgs* self, std::uint64_t* id) {
    return put_number(id, self->navigation_id);
}
const SlotTable<NAVIGATION_STARTING_ARGS, 10> navigation_starting_table{
    in_slot(3, &starting_get_uri),        in_slot(4, &starting_get_user_initiated),
    in_slot(5, &starting_get_redirected), in_slot(7, &starting_get_cancel),
    in_slot(8, &starting_put_cancel),     in_slot(9, &starting_get_id),
};

// --- ICoreWebView2ContentLoadingEventArgs: IsErrorPage 3, NavigationId 4.
HRESULT STDMETHODCALLTYPE loading_get_error_page(ContentLoadingArgs* self, BOOL* value) {
    return put_flag(value, self->error_page);
}
HRESULT STDMETHODCALLTYPE loading_get_id(ContentLoadingArgs* self, std::uint64_t* id) {
    return put_number(id, self->navigation_id);
}
const SlotTable<CONTENT_LOADING_ARGS, 5> content_loading_table{
    in_slot(3, &loading_get_error_page),
    in_slot(4, &loading_get_id),
};

// --- ICoreWebView2NavigationCompletedEventArgs: IsSuccess 3,
// WebErrorStatus 4, NavigationId 5.
HRESULT STDMETHODCALLTYPE completed_get_success(NavigationCompletedArgs* self, BOOL* value) {
    return put_flag(value, self->success);
}
HRESULT STDMETHODCALLTYPE completed_get_status(NavigationCompletedArgs* self, int* status) {
    return put_number(status, self->web_error_status);
}
HRESULT STDMETHODCALLTYPE completed_get_id(NavigationCompletedArgs* self, std::uint64_t* id) {
    return put_number(id, self->navigation_id);
}
const SlotTable<NAVIGATION_COMPLETED_ARGS, 6> navigation_completed_table{
    in_slot(3, &completed_get_success),
    in_slot(4, &completed_get_status),
    in_slot(5, &completed_get_id),
};

// --- ICoreWebView2ProcessFailedEventArgs: ProcessFailedKind 3.
HRESULT STDMETHODCALLTYPE failed_get_kind(ProcessFailedArgs* self, int* kind) {
    return put_number(kind, self->kind);
}
const SlotTable<PROCESS_FAILED_ARGS, 4> process_failed_table{in_slot(3, &failed_get_kind)};

// --- ICoreWebView2WebMessageReceivedEventArgs: Source 3,
// WebMessageAsJson 4, TryGetWebMessageAsString 5.
HRESULT STDMETHODCALLTYPE message_get_source(MessageReceivedArgs* self, LPWSTR* source) {
    return hand_out(self->source, source);
}
HRESULT STDMETHODCALLTYPE message_get_json(MessageReceivedArgs* self, LPWSTR* json) {
    return hand_out_utf8(self->json, json);
}
// Only a message that is a string has a string; anything else fails with
// E_INVALIDARG and hands out nothing, as the runtime does.
HRESULT STDMETHODCALLTYPE message_get_string(MessageReceivedArgs* self, LPWSTR* text) {
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    const auto value = nlohmann::json::parse(self->json, nullptr, false);
    if (!value.is_string()) return E_INVALIDARG;
    return hand_out_utf8(value.get<std::string>(), text);
}
const SlotTable<MESSAGE_RECEIVED_ARGS, 6> message_received_table{
    in_slot(3, &message_get_source),
    in_slot(4, &message_get_json),
    in_slot(5, &message_get_string),
};

// --- ICoreWebView2NewWindowRequestedEventArgs: Uri 3, NewWindow put 4 and
// get 5, Handled put 6 and get 7 (the IDL puts each put first here),
// IsUserInitiated 8, GetDeferral 9, WindowFeatures 10.
HRESULT STDMETHODCALLTYPE new_window_get_uri(NewWindowRequestedArgs* self, LPWSTR* uri) {
    return hand_out(self->uri, uri);
}
HRESULT STDMETHODCALLTYPE new_window_put_window(NewWindowRequestedArgs* self, IUnknown* window) {
    self->new_window = Held<IUnknown>(window);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE new_window_get_window(NewWindowRequestedArgs* self, IUnknown** window) {
    return share(self->new_window.get(), window);
}
HRESULT STDMETHODCALLTYPE new_window_put_handled(NewWindowRequestedArgs* self, BOOL handled) {
    self->handled = handled;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE new_window_get_handled(NewWindowRequestedArgs* self, BOOL* handled) {
    return put_flag(handled, self->handled);
}
HRESULT STDMETHODCALLTYPE new_window_get_user_initiated(NewWindowRequestedArgs* self, BOOL* value) {
    return put_flag(value, self->user_initiated);
}
const SlotTable<NEW_WINDOW_REQUESTED_ARGS, 11> new_window_requested_table{
    in_slot(3, &new_window_get_uri),     in_slot(4, &new_window_put_window),
    in_slot(5, &new_window_get_window),  in_slot(6, &new_window_put_handled),
    in_slot(7, &new_window_get_handled), in_slot(8, &new_window_get_user_initiated),
};

}  // namespace

Response* make_response(IStream* content, int status, std::wstring reason, std::wstring headers) {
    auto* response = make_object<Response>(RESPONSE, response_table.get());
    response->content = Held<IStream>(content);
    response->status = status;
    response->reason = std::move(reason);
    response->headers = std::move(headers);
    return response;
}

Response* response_of(IUnknown* pointer) {
    return ours<Response>(pointer, response_table.get());
}

ResourceRequestedArgs* make_resource_requested(std::wstring uri, std::wstring method,
                                               std::wstring headers, int context) {
    auto* request = make_object<Request>(REQUEST, request_table.get());
    request->uri = std::move(uri);
    request->method = std::move(method);
    request->headers = std::move(headers);
    auto* args =
        make_object<ResourceRequestedArgs>(RESOURCE_REQUESTED_ARGS, resource_requested_table.get());
    args->request = Held<Request>::adopt(request);
    args->context = context;
    return args;
}

NavigationStartingArgs* make_navigation_starting(std::wstring uri, bool user_initiated,
                                                 bool redirected, std::uint64_t navigation_id) {
    auto* args = make_object<NavigationStartingArgs>(NAVIGATION_STARTING_ARGS,
                                                     navigation_starting_table.get());
    args->uri = std::move(uri);
    args->user_initiated = user_initiated ? TRUE : FALSE;
    args->redirected = redirected ? TRUE : FALSE;
    args->navigation_id = navigation_id;
    return args;
}

ContentLoadingArgs* make_content_loading(bool error_page, std::uint64_t navigation_id) {
    auto* args = make_object<ContentLoadingArgs>(CONTENT_LOADING_ARGS, content_loading_table.get());
    args->error_page = error_page ? TRUE : FALSE;
    args->navigation_id = navigation_id;
    return args;
}

NavigationCompletedArgs* make_navigation_completed(bool success, int web_error_status,
                                                   std::uint64_t navigation_id) {
    auto* args = make_object<NavigationCompletedArgs>(NAVIGATION_COMPLETED_ARGS,
                                                      navigation_completed_table.get());
    args->success = success ? TRUE : FALSE;
    args->web_error_status = web_error_status;
    args->navigation_id = navigation_id;
    return args;
}

ProcessFailedArgs* make_process_failed(int kind) {
    auto* args = make_object<ProcessFailedArgs>(PROCESS_FAILED_ARGS, process_failed_table.get());
    args->kind = kind;
    return args;
}

MessageReceivedArgs* make_message_received(std::wstring source, std::string json) {
    auto* args =
        make_object<MessageReceivedArgs>(MESSAGE_RECEIVED_ARGS, message_received_table.get());
    args->source = std::move(source);
    args->json = std::move(json);
    return args;
}

NewWindowRequestedArgs* make_new_window_requested(std::wstring uri, bool user_initiated) {
    auto* args = make_object<NewWindowRequestedArgs>(NEW_WINDOW_REQUESTED_ARGS,
                                                     new_window_requested_table.get());
    args->uri = std::move(uri);
    args->user_initiated = user_initiated ? TRUE : FALSE;
    return args;
}

}  // namespace larkspur::stand_in

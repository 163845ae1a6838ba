// What the page does in the WebView2 view: every request of the
// application's origin answered from the page files, navigations and new
// windows off it refused, the start page's load awaited, a render process
// that dies started again once, and the page's messages passed on.

#include <iterator>

#include <shlwapi.h>

#include "platform/win32/wide.hpp"
#include "shell/win32/webview2_page_rules.hpp"
#include "shell/win32/webview2_view.hpp"

namespace larkspur::shell::win32::webview2 {
namespace {

using platform::win32::widen;

// COREWEBVIEW2_WEB_ERROR_STATUS, in its order.
constexpr std::string_view WEB_ERROR_STATUS[] = {
    "unknown error",
    "the certificate's common name is incorrect",
    "the certificate has expired",
    "the client certificate contains errors",
    "the certificate has been revoked",
    "the certificate is invalid",
    "the server is unreachable",
    "the connection timed out",
    "the server's answer is invalid",
    "the connection was aborted",
    "the connection was reset",
    "the network is disconnected",
    "no connection could be made",
    "the host name could not be resolved",
    "the operation was cancelled",
    "a redirect failed",
    "an unexpected error occurred",
    "credentials are required",
    "proxy credentials are required",
};

std::string web_error_text(int status) {
    std::string text = status >= 0 && static_cast<std::size_t>(status) < std::size(WEB_ERROR_STATUS)
                           ? std::string(WEB_ERROR_STATUS[status])
                           : std::string("unknown error");
    return text + " (web error status " + std::to_string(status) + ")";
}

const PageResponse SERVER_ERROR{500, "Internal Server Error", "text/plain; charset=utf-8",
                                "the page file could not be answered"};
const PageResponse NOT_FOUND{404, "Not Found", "text/plain; charset=utf-8", "not found"};

}  // namespace

HRESULT View::resource_requested(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
    // Every request is answered here: one left unanswered would go to the
    // network, where *.localhost is this machine.
    if (auto response = make_response(answer(args))) return args->put_Response(response.get());
    if (auto response = make_response(SERVER_ERROR)) return args->put_Response(response.get());
    return E_OUTOFMEMORY;
}

PageResponse View::answer(ICoreWebView2WebResourceRequestedEventArgs* args) const {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request) return SERVER_ERROR;
    const auto uri = take_text([&](LPWSTR* raw) { return request->get_Uri(raw); });
    if (!uri) return SERVER_ERROR;
    const auto path = page_file_path(settings_.origin, *uri);
    if (!path) return NOT_FOUND;
    return settings_.serve(*path);
}

ComPtr<ICoreWebView2WebResourceResponse> View::make_response(const PageResponse& page) const {
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (!environment_) return response;
    // The stream holds its own copy of the body.
    const ComPtr<IStream> body = ComPtr<IStream>::adopt(::SHCreateMemStream(
        reinterpret_cast<const BYTE*>(page.body.data()), static_cast<UINT>(page.body.size())));
    if (!body) return response;
    const std::wstring headers =
        widen(response_headers(page.content_type, settings_.content_security_policy));
    if (FAILED(environment_->CreateWebResourceResponse(
            body.get(), page.status, widen(page.reason).c_str(), headers.c_str(), response.put())))
        response.reset();
    return response;
}

HRESULT View::navigation_starting(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
    const auto uri = take_text([&](LPWSTR* raw) { return args->get_Uri(raw); });
    if (!uri || !navigation_allowed(settings_.origin, *uri)) return args->put_Cancel(TRUE);
    // The first navigation after the host's own is the start page's.
    UINT64 id = 0;
    if (stage_ == Stage::loading && !start_navigation_ && SUCCEEDED(args->get_NavigationId(&id)))
        start_navigation_ = id;
    return S_OK;
}

HRESULT View::navigation_completed(ICoreWebView2*,
                                   ICoreWebView2NavigationCompletedEventArgs* args) {
    UINT64 id = 0;
    BOOL success = FALSE;
    if (FAILED(args->get_NavigationId(&id)) || FAILED(args->get_IsSuccess(&success))) return S_OK;
    if (stage_ == Stage::loading && start_navigation_ == id) {
        if (!success) {
            int status = 0;
            args->get_WebErrorStatus(&status);
            fail(std::unexpected("the page " + start_uri_ +
                                 " could not be loaded: " + web_error_text(status)));
            return S_OK;
        }
        stage_ = Stage::ready;
        events_->page_host_ready({});
        focus();
    } else if (stage_ == Stage::ready && success) {
        // A page that has loaded again may be reloaded after its next crash.
        reloaded_ = false;
    }
    return S_OK;
}

HRESULT View::process_failed(ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
    int kind = -1;
    if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
    if (kind == PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
        fail(std::unexpected(std::string("the WebView2 browser process ended")));
    } else if (kind == PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
        // Once the page has been shown, its render process is started
        // again by a reload; a page that dies before it loads is not.
        if (stage_ == Stage::ready && !std::exchange(reloaded_, true)) {
            fail(check(webview_->Reload(), "the page could not be reloaded"));
        } else {
            fail(std::unexpected(std::string("the page's render process ended")));
        }
    }
    return S_OK;
}

HRESULT View::new_window_requested(ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
    // Handled without a new view: nothing opens.
    return args->put_Handled(TRUE);
}

HRESULT View::content_loading(ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
    if (stage_ == Stage::loading || stage_ == Stage::ready) events_->page_started();
    return S_OK;
}

HRESULT View::message_received(ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
    if (stage_ != Stage::loading && stage_ != Stage::ready) return S_OK;
    const auto source = take_text([&](LPWSTR* raw) { return args->get_Source(raw); });
    if (!source || !same_origin(settings_.origin, *source)) return S_OK;
    // Anything but a string fails here and is not for us.
    if (auto text = take_text([&](LPWSTR* raw) { return args->TryGetWebMessageAsString(raw); }))
        events_->page_message(std::move(*text));
    return S_OK;
}

}  // namespace larkspur::shell::win32::webview2

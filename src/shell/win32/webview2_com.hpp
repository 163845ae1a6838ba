#pragma once

// The small COM pieces the WebView2 host needs: an owning pointer, the one
// class all our handlers are made from, texts the engine hands out, and the
// text of an HRESULT.

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/win32/wide.hpp"
#include "shell/win32/webview2.hpp"

namespace larkspur::shell::win32::webview2 {

// One reference to a COM object, released when the owner lets it go.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr& other) : pointer_(other.pointer_) {
        if (pointer_ != nullptr) pointer_->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(pointer_, other.pointer_);
        return *this;
    }
    ~ComPtr() { reset(); }

    // Takes a reference the caller already holds (as a creating call hands out).
    static ComPtr adopt(T* pointer) {
        ComPtr owner;
        owner.pointer_ = pointer;
        return owner;
    }
    // Takes a new reference to an object someone else holds (a callback's argument).
    static ComPtr share(T* pointer) {
        if (pointer != nullptr) pointer->AddRef();
        return adopt(pointer);
    }

    T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }
    // For an out parameter: releases what is held first.
    T** put() {
        reset();
        return &pointer_;
    }
    void reset() {
        if (pointer_ != nullptr) std::exchange(pointer_, nullptr)->Release();
    }

private:
    T* pointer_ = nullptr;
};

template <class Interface, class Function>
class Handler;

// Our handlers are COM objects: they go with their last Release, which
// deletes them as what they are, so they need no virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// A handler interface implemented by a function object: the object starts
// with one reference, held by the ComPtr that `make_handler` returns; the
// engine takes its own while it keeps the handler.
template <const GUID& Iid, class... Args, class Function>
class Handler<HandlerInterface<Iid, Args...>, Function> final
    : public HandlerInterface<Iid, Args...> {
public:
    explicit Handler(Function function) : function_(std::move(function)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID asked, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (asked == Iid || asked == IID_IUnknown) {
            *object = static_cast<HandlerInterface<Iid, Args...>*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

private:
    ~Handler() = default;

    std::atomic<ULONG> references_{1};
    Function function_;
};
#pragma GCC diagnostic pop

template <class Interface, class Function>
ComPtr<Interface> make_handler(Function function) {
    return ComPtr<Interface>::adopt(new Handler<Interface, Function>(std::move(function)));
}

// A text the engine allocated for us; it is ours to free. The getter runs
// first and its result comes in whole: `raw` is only read once it is set.
template <class Getter>
std::optional<std::string> take_text(Getter get) {
    LPWSTR raw = nullptr;
    const HRESULT result = get(&raw);
    std::optional<std::string> text;
    if (SUCCEEDED(result) && raw != nullptr) text = platform::win32::narrow(raw);
    ::CoTaskMemFree(raw);
    return text;
}

// The system's text for `result`, followed by its value in hex
// ("Access is denied. (0x80070005)"); "error 0x80004002" for a value the
// system has no text for.
std::string hresult_text(HRESULT result);

// Nothing when `result` is a success, else "<what>: <hresult_text>".
std::expected<void, std::string> check(HRESULT result, std::string_view what);

}  // namespace larkspur::shell::win32::webview2

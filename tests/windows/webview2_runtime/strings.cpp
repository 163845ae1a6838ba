/*
 * Copies texts into COM task memory and keeps account of those not yet freed. Each hand-out first
 * sees that the spy is registered, then records the new pointer; COM calls PreFree ahead of a
 * free, which strikes the pointer out again. The set and the running total are shared between
 * threads under one mutex, and handed_out reads them together.
 */
#include "windows/webview2_runtime/strings.hpp"

#include <cstring>
#include <mutex>
#include <unordered_set>

#include <objidl.h>

#include "platform/win32/wide.hpp"

namespace larkspur::stand_in {
namespace {

// Not recursive, and PreFree takes it: calling CoTaskMemFree while holding it would deadlock.
std::mutex texts_mutex;
std::unordered_set<void*> unfreed;
std::size_t texts_handed_out = 0;

// A COM interface has no destructor in its vtable; the one watch lives as
// long as the process.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// Watches the process's frees; everything else passes through unchanged.
class FreeWatch final : public IMallocSpy {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (iid != IID_IUnknown && iid != IID_IMallocSpy) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = static_cast<IMallocSpy*>(this);
        return S_OK;
    }
    // One object for the life of the process.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    // The entry has to go here because PostFree is not told the address. Erasing a pointer that
    // was never recorded, such as another component's block, changes nothing.
    void* STDMETHODCALLTYPE PreFree(void* request, BOOL) override {
        std::lock_guard lock(texts_mutex);
        unfreed.erase(request);
        return request;
    }
    void STDMETHODCALLTYPE PostFree(BOOL) override {}
    SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T size) override { return size; }
    void* STDMETHODCALLTYPE PostAlloc(void* actual) override { return actual; }
    SIZE_T STDMETHODCALLTYPE PreRealloc(void* request, SIZE_T size, void** new_request,
                                        BOOL) override {
        *new_request = request;
        return size;
    }
    void* STDMETHODCALLTYPE PostRealloc(void* actual, BOOL) override { return actual; }
    void* STDMETHODCALLTYPE PreGetSize(void* request, BOOL) override { return request; }
    SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T actual, BOOL) override { return actual; }
    void* STDMETHODCALLTYPE PreDidAlloc(void* request, BOOL) override { return request; }
    int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int actual) override { return actual; }
    void STDMETHODCALLTYPE PreHeapMinimize() override {}
    void STDMETHODCALLTYPE PostHeapMinimize() override {}
};
#pragma GCC diagnostic pop

// COM keeps the pointer to the spy, so the object is static, and call_once keeps later hand-outs
// from registering it again.
void watch_frees() {
    static FreeWatch watch;
    static std::once_flag registered;
    std::call_once(registered, [] { ::CoRegisterMallocSpy(&watch); });
}

}  // namespace

HRESULT hand_out(std::wstring_view text, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    watch_frees();
    // One more character for the terminator: "hi" takes (2 + 1) * 2 = 6 bytes.
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    auto* copy = static_cast<wchar_t*>(::CoTaskMemAlloc(bytes));
    *out = copy;
    // `*out` is already null here, so the host never sees a stale pointer after a failure.
    if (copy == nullptr) return E_OUTOFMEMORY;
    std::memcpy(copy, text.data(), text.size() * sizeof(wchar_t));
    copy[text.size()] = L'\0';
    std::lock_guard lock(texts_mutex);
    unfreed.insert(copy);
    ++texts_handed_out;
    return S_OK;
}

HRESULT hand_out_utf8(std::string_view text, LPWSTR* out) {
    return hand_out(platform::win32::widen(text), out);
}

HandedOut handed_out() {
    // One lock for both figures makes them belong to the same moment: three texts with one freed
    // give {3, 2}.
    std::lock_guard lock(texts_mutex);
    return {texts_handed_out, unfreed.size()};
}

}  // namespace larkspur::stand_in

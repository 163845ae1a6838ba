#include "windows/webview2_runtime/com_object.hpp"

namespace larkspur::stand_in {

HRESULT STDMETHODCALLTYPE query_interface(ComObject* self, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == self->info->iid) {
        add_ref(self);
        *object = self;
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE add_ref(ComObject* self) {
    return ++self->references;
}

ULONG STDMETHODCALLTYPE release(ComObject* self) {
    const ULONG left = --self->references;
    if (left == 0) self->destroy(self);
    return left;
}

}  // namespace larkspur::stand_in

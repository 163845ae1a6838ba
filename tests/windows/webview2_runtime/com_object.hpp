#pragma once

// The COM objects of the stand-in runtime, built the way a C client of the
// interfaces sees them: a pointer to a table of functions, one per slot. The
// tables are filled slot by slot with the numbers of the published
// interface definition (IUnknown's three methods in slots 0 to 2, then the
// interface's methods in the order WebView2.idl declares them), not from the
// launcher's own C++ declarations, so a method the launcher declares in the
// wrong place calls the wrong function here. A slot left empty answers
// E_NOTIMPL and is reported to the driver with its interface and number.

#include <array>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <utility>

#include <unknwn.h>
#include <windows.h>

namespace larkspur::stand_in {

// An interface whose table we fill: its name in reports and its IID.
struct InterfaceInfo {
    const char* name;
    GUID iid;
};

// Reports a call of a slot that has no method here (driver_link.cpp).
void report_missing_slot(const char* interface_name, std::size_t slot);

// The start of every object of ours. `table` must come first: it is what
// the caller's pointer points at.
struct ComObject {
    const void* const* table = nullptr;
    std::atomic<ULONG> references{1};
    const InterfaceInfo* info = nullptr;
    void (*destroy)(ComObject*) = nullptr;
};

HRESULT STDMETHODCALLTYPE query_interface(ComObject* self, REFIID iid, void** object);
ULONG STDMETHODCALLTYPE add_ref(ComObject* self);
ULONG STDMETHODCALLTYPE release(ComObject* self);

template <const InterfaceInfo& Info, std::size_t Slot>
HRESULT STDMETHODCALLTYPE missing_slot(ComObject*) {
    report_missing_slot(Info.name, Slot);
    return E_NOTIMPL;
}

// One method in its slot.
struct SlotMethod {
    std::size_t slot;
    const void* function;
};

template <class Function>
SlotMethod in_slot(std::size_t slot, Function* function) {
    return {slot, reinterpret_cast<const void*>(function)};
}

// The table of an interface with `Count` slots.
template <const InterfaceInfo& Info, std::size_t Count>
class SlotTable {
public:
    explicit SlotTable(std::initializer_list<SlotMethod> methods) {
        fill(std::make_index_sequence<Count>{});
        slots_[0] = reinterpret_cast<const void*>(&query_interface);
        slots_[1] = reinterpret_cast<const void*>(&add_ref);
        slots_[2] = reinterpret_cast<const void*>(&release);
        for (const SlotMethod& method : methods)
            slots_[method.slot] = method.function;
    }

    const void* const* get() const { return slots_.data(); }

private:
    template <std::size_t... Slots>
    void fill(std::index_sequence<Slots...>) {
        ((slots_[Slots] = reinterpret_cast<const void*>(&missing_slot<Info, Slots>)), ...);
    }

    std::array<const void*, Count> slots_{};
};

// A new object of type T (derived from ComObject) with one reference, held
// by the caller, answering for `info` with `table`.
template <class T, class... Args>
T* make_object(const InterfaceInfo& info, const void* const* table, Args&&... args) {
    T* object = new T(std::forward<Args>(args)...);
    object->table = table;
    object->info = &info;
    object->destroy = [](ComObject* done) { delete static_cast<T*>(done); };
    return object;
}

// The object behind an interface pointer, or null when the pointer is not
// one of ours with `table` (every COM object starts with its table).
template <class T>
T* ours(IUnknown* pointer, const void* const* table) {
    auto* object = reinterpret_cast<ComObject*>(pointer);
    if (object == nullptr || object->table != table) return nullptr;
    return static_cast<T*>(object);
}

// Calls a handler's Invoke, slot 3 of every handler interface of WebView2.
template <class... Args>
HRESULT invoke_handler(IUnknown* handler, Args... args) {
    using Invoke = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, Args...);
    const auto* table = *reinterpret_cast<void* const* const*>(handler);
    return reinterpret_cast<Invoke>(table[3])(handler, args...);
}

}  // namespace larkspur::stand_in

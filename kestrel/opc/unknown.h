#pragma once
// Reference-counted interfaces: the IUnknown base every OPC interface derives from, and ComPtr,
// the owner of one reference. Interfaces are found by interface id with QueryInterface; an
// interface type T names its id as T::iid.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/guid.h"
#include "kestrel/opc/hresult.h"

namespace kestrel {

using ULONG = uint32_t;
using DWORD = uint32_t;
using WORD = uint16_t;
using BOOL = int32_t;
using LCID = uint32_t;

// The component-object names of the GUID's roles.
using IID = GUID;
using CLSID = GUID;
using CATID = GUID;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// Ids of this layer's interfaces: "KE" + a serial number, then "OP", "C".
constexpr IID KestrelIid(uint32_t serial) {
    return IID{0x4B450000u + serial, 0x4F50, 0x4300, {0x8B, 0x5E, 0, 0, 0, 0, 0, 0x01}};
}

struct IUnknown {
    static constexpr IID iid{
        0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    // On success *ppv holds a new reference; on failure it is null. A null ppv gives E_INVALIDARG.
    virtual HRESULT QueryInterface(const IID& riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

  protected:
    ~IUnknown() = default;  // objects end through Release only
};

// Owns one reference to a T. Copy adds a reference, destruction releases it.
template <class T>
class ComPtr {
  public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Shares `p`: adds a reference of its own.
    explicit ComPtr(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U>
    ComPtr(const ComPtr<U>& o) : ComPtr(static_cast<T*>(o.Get())) {}
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComPtr() { Reset(); }

    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

    void Reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    // Takes over a reference the caller already owns (no AddRef).
    void Attach(T* p) {
        Reset();
        p_ = p;
    }
    // Gives up ownership without releasing.
    T* Detach() { return std::exchange(p_, nullptr); }
    // For out parameters that receive a new reference.
    T** ReleaseAndGetAddressOf() {
        Reset();
        return &p_;
    }
    void** PutVoid() { return reinterpret_cast<void**>(ReleaseAndGetAddressOf()); }

    // QueryInterface for U into `out`.
    template <class U>
    HRESULT As(ComPtr<U>* out) const {
        if (!out) return E_INVALIDARG;
        if (!p_) {
            out->Reset();
            return E_POINTER;
        }
        return p_->QueryInterface(U::iid, out->PutVoid());
    }
    template <class U>
    ComPtr<U> As() const {
        ComPtr<U> r;
        As(&r);
        return r;
    }

    friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }
    friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.p_ == nullptr; }

  private:
    T* p_ = nullptr;
};

// QueryInterface through an untyped IUnknown into a typed ComPtr.
template <class U>
HRESULT QueryAs(IUnknown* from, ComPtr<U>* out) {
    if (!out) return E_INVALIDARG;
    if (!from) {
        out->Reset();
        return E_POINTER;
    }
    return from->QueryInterface(U::iid, out->PutVoid());
}

}  // namespace kestrel

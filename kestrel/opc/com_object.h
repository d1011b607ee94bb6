#pragma once
// The implementation side of reference-counted interfaces: ComObject<I1, I2, ...> counts
// references, deletes itself on the last Release and answers QueryInterface for IUnknown and
// each listed interface. A derived object may withhold an interface by overriding Offers().
#include <atomic>
#include <utility>

#include "kestrel/opc/unknown.h"

namespace kestrel {

// Objects alive in the process (all ComObject kinds); lets tests prove nothing leaked.
long LiveComObjects();

namespace detail {
void CountComObject(int delta);
}

template <class First, class... Rest>
class ComObject : public First, public Rest... {
  public:
    ComObject() { detail::CountComObject(+1); }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }
    HRESULT QueryInterface(const IID& riid, void** ppv) override {
        if (!ppv) return E_INVALIDARG;
        *ppv = nullptr;
        if (riid == IUnknown::iid) {
            *ppv = static_cast<IUnknown*>(static_cast<First*>(this));
        } else if (Offers(riid)) {
            Find<First, Rest...>(riid, ppv);
        }
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

  protected:
    virtual ~ComObject() { detail::CountComObject(-1); }
    // Whether QueryInterface may hand out `riid` (IUnknown is always offered).
    virtual bool Offers(const IID& /*riid*/) const { return true; }

  private:
    template <class I, class... More>
    void Find(const IID& riid, void** ppv) {
        if (riid == I::iid) {
            *ppv = static_cast<I*>(this);
            return;
        }
        if constexpr (sizeof...(More) > 0) Find<More...>(riid, ppv);
    }

    std::atomic<ULONG> refs_{1};
};

// Creates an object owned by the returned pointer (reference count 1).
template <class T, class... Args>
ComPtr<T> MakeCom(Args&&... args) {
    ComPtr<T> p;
    p.Attach(new T(std::forward<Args>(args)...));
    return p;
}

}  // namespace kestrel

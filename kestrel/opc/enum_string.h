#pragma once
// Enumerators handed out by servers: IEnumString (browse names, access paths) and IEnumGUID
// (class ids of the server list), with one implementation over a vector for both.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kestrel/opc/com_object.h"

namespace kestrel {

struct IEnumString : IUnknown {
    static constexpr IID iid = KestrelIid(0x101);
    // Appends up to `celt` elements to `out`; S_OK when `celt` were fetched, S_FALSE when fewer.
    virtual HRESULT Next(ULONG celt, std::vector<std::u16string>* out) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
};

struct IEnumGUID : IUnknown {
    static constexpr IID iid = KestrelIid(0x102);
    virtual HRESULT Next(ULONG celt, std::vector<GUID>* out) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
};

template <class Interface, class T>
class VectorEnum final : public ComObject<Interface> {
  public:
    explicit VectorEnum(std::vector<T> items) : items_(std::move(items)) {}
    HRESULT Next(ULONG celt, std::vector<T>* out) override {
        if (!out) return E_INVALIDARG;
        ULONG n = 0;
        for (; n < celt && pos_ < items_.size(); ++n) out->push_back(items_[pos_++]);
        return n == celt ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG celt) override {
        const size_t left = items_.size() - pos_;
        pos_ += std::min<size_t>(celt, left);
        return celt <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        pos_ = 0;
        return S_OK;
    }

  private:
    std::vector<T> items_;
    size_t pos_ = 0;
};

using StringEnum = VectorEnum<IEnumString, std::u16string>;
using GuidEnum = VectorEnum<IEnumGUID, GUID>;

}  // namespace kestrel

#pragma once
// The server browser (IOPCServerList) and the component categories it lists.
#include <string>

#include "kestrel/opc/enum_string.h"

namespace kestrel {

constexpr CATID CATID_OPCDAServer20{
    0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
constexpr CATID CATID_OPCAEServer10{
    0x58E13251, 0xAC87, 0x11D1, {0x84, 0xD5, 0x00, 0x60, 0x8C, 0xB8, 0xA7, 0xE9}};
constexpr CLSID CLSID_OpcServerList{
    0x13486D51, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};

struct IOPCServerList : IUnknown {
    static constexpr IID iid{
        0x13486D50, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};
    // Classes that implement one of `rgcatidImpl` and every one of `rgcatidReq`.
    virtual HRESULT EnumClassesOfCategories(ULONG cImplemented, const CATID* rgcatidImpl,
                                            ULONG cRequired, const CATID* rgcatidReq,
                                            ComPtr<IEnumGUID>* ppenumClsid) = 0;
    virtual HRESULT GetClassDetails(const CLSID& clsid, std::u16string* ppszProgID,
                                    std::u16string* ppszUserType) = 0;
    virtual HRESULT CLSIDFromProgID(const std::u16string& szProgId, CLSID* clsid) = 0;
};

}  // namespace kestrel

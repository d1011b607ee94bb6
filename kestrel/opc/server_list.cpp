/*
 * Implements the server browser object behind CLSID_OpcServerList. EnumClassesOfCategories scans
 * every class in the ClassRegistry singleton, keeps the CLSIDs whose category lists pass the
 * caller's implemented and required filters, and hands them out through a GuidEnum.
 * GetClassDetails looks one class up in the same registry. The object holds no state of its own,
 * so each call sees the registry as it stands at that moment, including registrations added or
 * ended since the object was made.
 */
#include "kestrel/opc/server_list.h"

#include <algorithm>

#include "kestrel/opc/class_registry.h"

namespace kestrel {

namespace {

// A linear search of the class's category list; true when `cat` appears in it at least once.
bool Implements(const ClassInfo& c, const CATID& cat) {
    return std::find(c.categories.begin(), c.categories.end(), cat) != c.categories.end();
}

class ServerList final : public ComObject<IOPCServerList> {
  public:
    HRESULT EnumClassesOfCategories(ULONG cImplemented, const CATID* rgcatidImpl, ULONG cRequired,
                                    const CATID* rgcatidReq,
                                    ComPtr<IEnumGUID>* ppenumClsid) override {
        // A nonzero count with a null array is refused, but a zero count may come with a null
        // array, because the ranges below are then empty.
        if (!ppenumClsid || (cImplemented && !rgcatidImpl) || (cRequired && !rgcatidReq))
            return E_INVALIDARG;
        std::vector<GUID> found;
        for (const ClassInfo& c : ClassRegistry::Instance().Classes()) {
            // An empty implemented list accepts every class; otherwise one matching category is
            // enough.
            const bool any_impl = cImplemented == 0 ||
                                  std::any_of(rgcatidImpl, rgcatidImpl + cImplemented,
                                              [&](const CATID& cat) { return Implements(c, cat); });
            // all_of over an empty range is true, so cRequired 0 imposes no requirement.
            const bool all_req = std::all_of(rgcatidReq, rgcatidReq + cRequired,
                                             [&](const CATID& cat) { return Implements(c, cat); });
            // With no match the enumerator is simply empty, and the call still returns S_OK.
            if (any_impl && all_req) found.push_back(c.clsid);
        }
        *ppenumClsid = MakeCom<GuidEnum>(std::move(found));
        return S_OK;
    }
    HRESULT GetClassDetails(const CLSID& clsid, std::u16string* ppszProgID,
                            std::u16string* ppszUserType) override {
        if (!ppszProgID || !ppszUserType) return E_INVALIDARG;
        ClassInfo info;
        // An unregistered CLSID leaves both output strings untouched.
        if (!ClassRegistry::Instance().Find(clsid, &info, nullptr)) return REGDB_E_CLASSNOTREG;
        *ppszProgID = info.progId;
        *ppszUserType = info.userType;
        return S_OK;
    }
    HRESULT CLSIDFromProgID(const std::u16string& szProgId, CLSID* clsid) override {
        // The kestrel:: qualifier sends the call to the free function rather than back into this
        // override.
        return kestrel::CLSIDFromProgID(szProgId, clsid);
    }
};

}  // namespace

HRESULT CreateServerList(const IID& riid, void** ppv) {
    return MakeCom<ServerList>()->QueryInterface(riid, ppv);
}

}  // namespace kestrel

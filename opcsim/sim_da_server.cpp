/*
 * Implements the DA server object: group management, server status, item properties and browsing.
 * Each client call except the locale, client-name, error-string and connection-point calls first
 * passes engine_->Enter with its call name and returns any answer other than S_OK. The engine
 * mutex is held only around shared state: groups_, browse_position_ and item state. Groups are
 * built outside the lock and inserted only after QueryInterface succeeds. The browse position is
 * kept per server as a list of branch names, moved through AddressSpace::Descend and read back
 * with Find.
 */
#include "opcsim/sim_da_server.h"

#include <algorithm>

#include "common/text_codec.h"

namespace opcsim {

namespace {

// The lowest update rate granted to a group, also reported as every item's scan rate.
constexpr DWORD kFastestRateMs = 50;
// Days between 1899-12-30 (the DATE origin) and 1601-01-01, in FILETIME ticks.
constexpr uint64_t kDateOriginTicks = 94353120000000000ULL;

// DATE counts days as a double from its origin, and 86400 times the ticks per second makes one day
// of ticks. A timestamp equal to kDateOriginTicks gives 0.0, and one day of ticks later gives 1.0.
double FileTimeToDate(FILETIME ft) {
    return (static_cast<double>(ft.ticks) - static_cast<double>(kDateOriginTicks)) /
           (86400.0 * kFileTimeTicksPerSecond);
}

// Splits at every dot and keeps empty parts: "A." gives {"A",""} and "" gives {""}.
std::vector<std::string> SplitDotted(const std::string& dotted) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= dotted.size()) {
        const size_t cut = dotted.find('.', start);
        parts.push_back(
            dotted.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
        if (cut == std::string::npos) break;
        start = cut + 1;
    }
    return parts;
}

std::string JoinPath(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : ".") + p;
    return out;
}

struct PropertyInfo {
    DWORD id;
    const char16_t* description;
    VARTYPE type;
};
// The order here is the order QueryAvailableProperties reports, and GetItemProperties answers each
// of these ids in its switch.
constexpr PropertyInfo kProperties[] = {
    {OPC_PROP_CDT, u"Item Canonical DataType", VT_I2},
    {OPC_PROP_VALUE, u"Item Value", VT_VARIANT},
    {OPC_PROP_QUALITY, u"Item Quality", VT_I2},
    {OPC_PROP_TIME, u"Item Timestamp", VT_DATE},
    {OPC_PROP_RIGHTS, u"Item Access Rights", VT_I4},
    {OPC_PROP_SCANRATE, u"Server Scan Rate", VT_R4},
    {OPC_PROP_DESC, u"Item Description", VT_BSTR},
};

}  // namespace

SimDaServer::SimDaServer(std::shared_ptr<SimEngine> engine, ApartmentPtr apartment)
    : engine_(std::move(engine)),
      apartment_(std::move(apartment)),
      ae_(MakeCom<SimAeServer>(engine_, apartment_)),
      shutdown_point_(MakeCom<ConnectionPoint<IOPCShutdown>>()) {
    std::lock_guard lock(engine_->mutex());
    engine_->Attach(this);
}

SimDaServer::~SimDaServer() {
    std::lock_guard lock(engine_->mutex());
    engine_->Detach(this);
    // Each group is detached while the engine lock is held.
    for (auto& [handle, group] : groups_) group->Detach();
    // groups_ is released after the lock, with the members (a group's end takes the lock).
}

void SimDaServer::QueueShutdown(const std::u16string& reason) {
    // With no advised sinks, nothing is queued.
    auto sinks = shutdown_point_->Sinks();
    if (sinks.empty()) return;
    engine_->Queue(apartment_, [sinks = std::move(sinks), reason] {
        for (const auto& s : sinks) s->ShutdownRequest(reason);
    });
}

HRESULT SimDaServer::AddGroup(const std::u16string& szName, BOOL bActive,
                              DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                              const int32_t* /*pTimeBias*/, const float* pPercentDeadband,
                              LCID /*dwLCID*/, OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate,
                              const IID& riid, void** ppUnk) {
    if (HRESULT hr = engine_->Enter("IOPCServer::AddGroup"); hr != S_OK) return hr;
    if (!phServerGroup || !pRevisedUpdateRate || !ppUnk) return E_INVALIDARG;
    *ppUnk = nullptr;
    // The deadband is range-checked to 0..100 but is not passed to the group.
    if (pPercentDeadband && (*pPercentDeadband < 0 || *pPercentDeadband > 100)) return E_INVALIDARG;
    OPCHANDLE handle = 0;
    std::u16string name = szName;
    {
        std::lock_guard lock(engine_->mutex());
        const bool taken = std::any_of(groups_.begin(), groups_.end(),
                                       [&](const auto& g) { return g.second->name() == name; });
        // Only non-empty names are checked for duplicates.
        if (!name.empty() && taken) return OPC_E_DUPLICATENAME;
        // The handle is taken even if QueryInterface later fails, so handles are never reused. An
        // unnamed group gets a name from its handle, so handle 3 gives "Group3".
        handle = ++last_group_handle_;
        if (name.empty()) name = u"Group" + Utf8ToUtf16(std::to_string(handle));
    }
    // A request of 10 ms becomes 50 ms and answers OPC_S_UNSUPPORTEDRATE; 1000 ms is kept and
    // answers S_OK.
    const DWORD rate = std::max(dwRequestedUpdateRate, kFastestRateMs);
    auto group = MakeCom<SimGroup>(engine_, apartment_, name, handle, hClientGroup, rate, bActive);
    const HRESULT qi = group->QueryInterface(riid, ppUnk);
    // On failure the group is not stored and is released at return.
    if (FAILED(qi)) return qi;
    {
        std::lock_guard lock(engine_->mutex());
        groups_.emplace(handle, group);
    }
    *phServerGroup = handle;
    *pRevisedUpdateRate = rate;
    return rate == dwRequestedUpdateRate ? S_OK : OPC_S_UNSUPPORTEDRATE;
}

HRESULT SimDaServer::GetErrorString(HRESULT dwError, LCID /*dwLocale*/, std::u16string* pString) {
    // The locale is ignored.
    return GetErrorString(dwError, pString);
}

HRESULT SimDaServer::GetGroupByName(const std::u16string& szName, const IID& riid, void** ppUnk) {
    if (HRESULT hr = engine_->Enter("IOPCServer::GetGroupByName"); hr != S_OK) return hr;
    if (!ppUnk) return E_INVALIDARG;
    *ppUnk = nullptr;
    ComPtr<SimGroup> found;
    {
        std::lock_guard lock(engine_->mutex());
        for (const auto& [handle, group] : groups_) {
            if (group->name() == szName) found = group;
        }
    }
    // An unknown name gives E_INVALIDARG; QueryInterface runs outside the lock.
    return found ? found->QueryInterface(riid, ppUnk) : E_INVALIDARG;
}

HRESULT SimDaServer::GetStatus(OPCSERVERSTATUS* pServerStatus) {
    if (HRESULT hr = engine_->Enter("IOPCServer::GetStatus"); hr != S_OK) return hr;
    if (!pServerStatus) return E_INVALIDARG;
    std::lock_guard lock(engine_->mutex());
    *pServerStatus = OPCSERVERSTATUS{};
    pServerStatus->ftStartTime = engine_->StartTime();
    pServerStatus->ftCurrentTime = engine_->Now();
    pServerStatus->ftLastUpdateTime = engine_->Now();
    // The state is always reported as running.
    pServerStatus->dwServerState = OPC_STATUS_RUNNING;
    pServerStatus->dwGroupCount = static_cast<DWORD>(groups_.size());
    pServerStatus->wMajorVersion = 2;
    pServerStatus->szVendorInfo = Utf8ToUtf16(engine_->config().vendor);
    return S_OK;
}

HRESULT SimDaServer::RemoveGroup(OPCHANDLE hServerGroup, BOOL /*bForce*/) {
    if (HRESULT hr = engine_->Enter("IOPCServer::RemoveGroup"); hr != S_OK) return hr;
    // gone is declared before the lock guard, so it is destroyed after the lock is released. That
    // matters because the group's destruction takes the lock itself.
    ComPtr<SimGroup> gone;  // released after the lock
    std::lock_guard lock(engine_->mutex());
    auto it = groups_.find(hServerGroup);
    if (it == groups_.end()) return E_INVALIDARG;
    gone = std::move(it->second);
    groups_.erase(it);
    gone->Detach();
    return S_OK;
}

HRESULT SimDaServer::CreateGroupEnumerator(OPCENUMSCOPE /*dwScope*/,
                                           std::vector<ComPtr<IUnknown>>* groups) {
    if (HRESULT hr = engine_->Enter("IOPCServer::CreateGroupEnumerator"); hr != S_OK) return hr;
    if (!groups) return E_INVALIDARG;
    // References are copied under the lock and converted to IUnknown outside it.
    std::vector<ComPtr<SimGroup>> copy;
    {
        std::lock_guard lock(engine_->mutex());
        for (const auto& [handle, group] : groups_) copy.push_back(group);
    }
    groups->clear();
    for (const auto& g : copy) groups->push_back(g.As<IUnknown>());
    // An empty list answers S_FALSE.
    return groups->empty() ? S_FALSE : S_OK;
}

HRESULT SimDaServer::SetLocaleID(LCID dwLcid) {
    // Stored without validation and without an Enter call.
    locale_ = dwLcid;
    return S_OK;
}

HRESULT SimDaServer::GetLocaleID(LCID* pdwLcid) {
    if (!pdwLcid) return E_INVALIDARG;
    *pdwLcid = locale_;
    return S_OK;
}

HRESULT SimDaServer::GetErrorString(HRESULT dwError, std::u16string* ppString) {
    if (!ppString) return E_INVALIDARG;
    const std::string text = HresultMessage(dwError);
    // An error code with no message text answers E_INVALIDARG.
    if (text.empty()) return E_INVALIDARG;
    *ppString = Utf8ToUtf16(text);
    return S_OK;
}

HRESULT SimDaServer::SetClientName(const std::u16string& /*szName*/) {
    return S_OK;
}

HRESULT SimDaServer::FindConnectionPoint(const IID& riid, IConnectionPoint** ppCP) {
    if (!ppCP) return E_INVALIDARG;
    *ppCP = nullptr;
    if (riid != IOPCShutdown::iid) return CONNECT_E_NOCONNECTION;
    shutdown_point_->AddRef();
    *ppCP = shutdown_point_.Get();
    return S_OK;
}

HRESULT SimDaServer::QueryAvailableProperties(const std::u16string& szItemID,
                                              std::vector<DWORD>* ppPropertyIDs,
                                              std::vector<std::u16string>* ppDescriptions,
                                              std::vector<VARTYPE>* ppvtDataTypes) {
    if (HRESULT hr = engine_->Enter("IOPCItemProperties::QueryAvailableProperties"); hr != S_OK)
        return hr;
    if (!ppPropertyIDs || !ppDescriptions || !ppvtDataTypes) return E_INVALIDARG;
    // Every known item reports the same fixed property list.
    if (engine_->FindItem(szItemID) < 0) return OPC_E_UNKNOWNITEMID;
    ppPropertyIDs->clear();
    ppDescriptions->clear();
    ppvtDataTypes->clear();
    for (const PropertyInfo& p : kProperties) {
        ppPropertyIDs->push_back(p.id);
        ppDescriptions->push_back(p.description);
        ppvtDataTypes->push_back(p.type);
    }
    return S_OK;
}

HRESULT SimDaServer::GetItemProperties(const std::u16string& szItemID, DWORD dwCount,
                                       const DWORD* pdwPropertyIDs, std::vector<VARIANT>* ppvData,
                                       std::vector<HRESULT>* ppErrors) {
    if (HRESULT hr = engine_->Enter("IOPCItemProperties::GetItemProperties"); hr != S_OK) return hr;
    // A count of 0 answers E_INVALIDARG.
    if (dwCount == 0 || !pdwPropertyIDs || !ppvData || !ppErrors) return E_INVALIDARG;
    const int item = engine_->FindItem(szItemID);
    if (item < 0) return OPC_E_UNKNOWNITEMID;
    const SimItemDef& d = engine_->config().items[static_cast<size_t>(item)];
    std::lock_guard lock(engine_->mutex());
    const ItemState& s = engine_->Item(item);
    // Each entry starts empty and S_OK. An unknown property id leaves its value empty, marks it
    // OPC_E_INVALID_PID and makes the whole call answer S_FALSE.
    ppvData->assign(dwCount, VARIANT{});
    ppErrors->assign(dwCount, S_OK);
    HRESULT overall = S_OK;
    for (DWORD i = 0; i < dwCount; ++i) {
        VARIANT& v = (*ppvData)[i];
        switch (pdwPropertyIDs[i]) {
            case OPC_PROP_CDT:
                // For an array item this includes the VT_ARRAY bit.
                v = VARIANT::I2(static_cast<int16_t>(d.type));
                break;
            case OPC_PROP_VALUE:
                v = s.value;
                break;
            case OPC_PROP_QUALITY:
                v = VARIANT::I2(static_cast<int16_t>(s.quality));
                break;
            case OPC_PROP_TIME:
                v.vt = VT_DATE;
                v.dblVal = FileTimeToDate(s.timeStamp);
                break;
            case OPC_PROP_RIGHTS:
                v = VARIANT::I4(static_cast<int32_t>(d.accessRights));
                break;
            case OPC_PROP_SCANRATE:
                // The scan rate always reports the 50 ms minimum as a float.
                v = VARIANT::R4(static_cast<float>(kFastestRateMs));
                break;
            case OPC_PROP_DESC:
                v = VARIANT::Bstr(Utf8ToUtf16(d.description));
                break;
            default:
                (*ppErrors)[i] = OPC_E_INVALID_PID;
                overall = S_FALSE;
        }
    }
    return overall;
}

HRESULT SimDaServer::LookupItemIDs(const std::u16string& szItemID, DWORD dwCount,
                                   const DWORD* pdwPropertyIDs,
                                   std::vector<std::u16string>* ppszNewItemIDs,
                                   std::vector<HRESULT>* ppErrors) {
    if (HRESULT hr = engine_->Enter("IOPCItemProperties::LookupItemIDs"); hr != S_OK) return hr;
    if (dwCount == 0 || !pdwPropertyIDs || !ppszNewItemIDs || !ppErrors) return E_INVALIDARG;
    if (engine_->FindItem(szItemID) < 0) return OPC_E_UNKNOWNITEMID;
    // No property of a simulated item is an item of its own.
    ppszNewItemIDs->assign(dwCount, std::u16string());
    // Every requested property fails, so the call always answers S_FALSE for a known item.
    ppErrors->assign(dwCount, OPC_E_INVALID_PID);
    return S_FALSE;
}

HRESULT SimDaServer::QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) {
    if (HRESULT hr = engine_->Enter("IOPCBrowseServerAddressSpace::QueryOrganization"); hr != S_OK)
        return hr;
    if (!pNameSpaceType) return E_INVALIDARG;
    *pNameSpaceType = engine_->config().flat ? OPC_NS_FLAT : OPC_NS_HIERARCHIAL;
    return S_OK;
}

HRESULT SimDaServer::ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection,
                                          const std::u16string& szString) {
    if (HRESULT hr = engine_->Enter("IOPCBrowseServerAddressSpace::ChangeBrowsePosition");
        hr != S_OK)
        return hr;
    // A flat namespace refuses every direction with E_FAIL.
    if (engine_->config().flat) return E_FAIL;
    std::lock_guard lock(engine_->mutex());
    switch (dwBrowseDirection) {
        case OPC_BROWSE_UP:
            // Moving up from the root fails.
            if (browse_position_.empty()) return E_FAIL;
            browse_position_.pop_back();
            return S_OK;
        // On failure Descend leaves browse_position_ unchanged, so the position stays where it
        // was.
        case OPC_BROWSE_DOWN:
            // A dotted name is taken as a path below the current position.
            return engine_->space().Descend(browse_position_, Utf16ToUtf8(szString)) ? S_OK
                                                                                     : E_INVALIDARG;
        case OPC_BROWSE_TO: {
            std::vector<std::string> target;
            // An empty string goes to the root. Any other text is resolved from the root, and a
            // failed resolve leaves the old position in place.
            if (!szString.empty() && !engine_->space().Descend(target, Utf16ToUtf8(szString)))
                return E_INVALIDARG;
            browse_position_ = std::move(target);
            return S_OK;
        }
    }
    // An unknown direction answers E_INVALIDARG.
    return E_INVALIDARG;
}

HRESULT SimDaServer::BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType,
                                      const std::u16string& szFilterCriteria,
                                      VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                      ComPtr<IEnumString>* ppIEnumString) {
    if (HRESULT hr = engine_->Enter("IOPCBrowseServerAddressSpace::BrowseOPCItemIDs"); hr != S_OK)
        return hr;
    if (!ppIEnumString) return E_INVALIDARG;
    const auto& items = engine_->config().items;
    // A type filter of VT_EMPTY passes every type; any other filter must equal the canonical type
    // exactly, including VT_ARRAY for arrays. Every bit asked for in the access filter must be
    // present, so a filter of 0 passes all items.
    auto leaf_fits = [&](int i, const std::u16string& shown) {
        const SimItemDef& d = items[static_cast<size_t>(i)];
        return MatchesFilter(shown, szFilterCriteria) &&
               (vtDataTypeFilter == VT_EMPTY || vtDataTypeFilter == d.type) &&
               (d.accessRights & dwAccessRightsFilter) == dwAccessRightsFilter;
    };
    std::vector<std::u16string> names;
    // Full item ids from the whole space are listed, ignoring the browse position, and the name
    // filter is matched against the full id. In a flat namespace this also answers branch
    // requests.
    if (dwBrowseFilterType == OPC_FLAT || engine_->config().flat) {
        for (size_t i = 0; i < items.size(); ++i) {
            std::u16string id = Utf8ToUtf16(items[i].itemId);
            if (leaf_fits(static_cast<int>(i), id)) names.push_back(std::move(id));
        }
    } else {
        std::lock_guard lock(engine_->mutex());
        const SimBranch* here = engine_->space().Find(browse_position_);
        if (!here) return E_FAIL;
        // Branches are filtered by name only; the type and access filters apply to leaves alone.
        if (dwBrowseFilterType == OPC_BRANCH) {
            for (const SimBranch& b : here->children) {
                std::u16string name = Utf8ToUtf16(b.name);
                if (MatchesFilter(name, szFilterCriteria)) names.push_back(std::move(name));
            }
        } else if (dwBrowseFilterType == OPC_LEAF) {
            for (int i : here->leaves) {
                std::u16string name = Utf8ToUtf16(items[static_cast<size_t>(i)].name);
                if (leaf_fits(i, name)) names.push_back(std::move(name));
            }
        } else {
            // Any other browse type answers E_INVALIDARG.
            return E_INVALIDARG;
        }
    }
    const bool none = names.empty();
    *ppIEnumString = MakeCom<StringEnum>(std::move(names));
    // An empty result still returns an enumerator, with S_FALSE.
    return none ? S_FALSE : S_OK;
}

HRESULT SimDaServer::GetItemID(const std::u16string& szItemDataID, std::u16string* szItemID) {
    if (HRESULT hr = engine_->Enter("IOPCBrowseServerAddressSpace::GetItemID"); hr != S_OK)
        return hr;
    if (!szItemID) return E_INVALIDARG;
    std::string position;
    {
        std::lock_guard lock(engine_->mutex());
        position = JoinPath(browse_position_);
    }
    const std::string name = Utf16ToUtf8(szItemDataID);
    const std::string below = position.empty() ? name : position + "." + name;
    // The name below the current position is tried first, then the text as a full id. The first
    // candidate that is an item id or an exact branch path wins, so at Plant the name "Boiler"
    // tries "Plant.Boiler" before "Boiler".
    for (const std::string& candidate : {below, name}) {
        if (engine_->FindItem(Utf8ToUtf16(candidate)) >= 0 ||
            engine_->space().Find(SplitDotted(candidate))) {
            *szItemID = Utf8ToUtf16(candidate);
            return S_OK;
        }
    }
    return E_INVALIDARG;
}

HRESULT SimDaServer::BrowseAccessPaths(const std::u16string& szItemID,
                                       ComPtr<IEnumString>* ppIEnumString) {
    if (HRESULT hr = engine_->Enter("IOPCBrowseServerAddressSpace::BrowseAccessPaths"); hr != S_OK)
        return hr;
    if (!ppIEnumString) return E_INVALIDARG;
    const int item = engine_->FindItem(szItemID);
    // An unknown id gives OPC_E_UNKNOWNITEMID. A known item without paths gives an empty
    // enumerator and S_FALSE.
    if (item < 0) return OPC_E_UNKNOWNITEMID;
    std::vector<std::u16string> paths;
    for (const std::string& p : engine_->config().items[static_cast<size_t>(item)].accessPaths) {
        paths.push_back(Utf8ToUtf16(p));
    }
    const bool none = paths.empty();
    *ppIEnumString = MakeCom<StringEnum>(std::move(paths));
    return none ? S_FALSE : S_OK;
}

}  // namespace opcsim

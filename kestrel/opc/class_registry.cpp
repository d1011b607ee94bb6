/*
 * Keeps one process-wide table that maps each CLSID to its class information and factory, guarded
 * by a mutex. Registration handles remove their class when they are reset or destroyed. The
 * creation calls look up a factory, ask it for IUnknown, and then query the new object for each
 * interface requested. A node that is not local makes creation fail before any lookup. The
 * identifier conversions read and write the same table or the GUID text helpers.
 */
#include "kestrel/opc/class_registry.h"

#include <unistd.h>

#include <utility>

#include "kestrel/opc/server_list.h"

namespace kestrel {

namespace {

// Only A to Z are folded, so non-ASCII ProgIDs must match exactly.
char16_t LowerAscii(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

// Each byte becomes one char16_t, which is correct only for ASCII input such as host names.
std::u16string Widen(std::string_view ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

}  // namespace

// The function-local static is created once, on first use, and C++ makes that creation
// thread-safe.
ClassRegistry& ClassRegistry::Instance() {
    static ClassRegistry registry;
    return registry;
}

// The server browser is added without a Registration handle, so no handle's destruction removes
// it.
ClassRegistry::ClassRegistry() {
    classes_[CLSID_OpcServerList] =
        Entry{ClassInfo{CLSID_OpcServerList, u"OPC.ServerList.1", u"OpcEnum Class", {}},
              CreateServerList};
}

// The source is deactivated, so only one of the two handles will ever unregister the class.
ClassRegistry::Registration::Registration(Registration&& o) noexcept
    : clsid_(o.clsid_), active_(std::exchange(o.active_, false)) {}

// The class this handle held is unregistered before it takes over the other handle's class.
ClassRegistry::Registration& ClassRegistry::Registration::operator=(Registration&& o) noexcept {
    if (this != &o) {
        Reset();
        clsid_ = o.clsid_;
        active_ = std::exchange(o.active_, false);
    }
    return *this;
}

ClassRegistry::Registration::~Registration() {
    Reset();
}

void ClassRegistry::Registration::Reset() {
    // std::exchange clears the flag as it tests it, so repeated Reset calls and the destructor
    // unregister at most once.
    if (std::exchange(active_, false)) ClassRegistry::Instance().Unregister(clsid_);
}

// A null CLSID or an empty factory yields an inactive handle and registers nothing. A repeat CLSID
// replaces the entry, and whichever of the two handles is reset first removes it.
ClassRegistry::Registration ClassRegistry::Register(ClassInfo info, ClassFactory factory) {
    if (info.clsid == GUID_NULL || !factory) return {};
    const CLSID clsid = info.clsid;
    std::lock_guard lock(mutex_);
    classes_[clsid] = Entry{std::move(info), std::move(factory)};
    return Registration(clsid);
}

// `gone` is declared before the lock_guard, so the factory is destroyed after the mutex is
// released. That lets state captured by the factory call into the registry while it is destroyed,
// which the non-recursive mutex would not allow.
void ClassRegistry::Unregister(const CLSID& clsid) {
    Entry gone;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    auto it = classes_.find(clsid);
    if (it == classes_.end()) return;
    gone = std::move(it->second);
    classes_.erase(it);
}

// The scan runs in CLSID order and the first match wins. Skipping entries with no ProgID means an
// empty query never matches.
bool ClassRegistry::FindProgId(std::u16string_view progId, CLSID* clsid) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : classes_) {
        if (!entry.info.progId.empty() && EqualsNoCase(entry.info.progId, progId)) {
            if (clsid) *clsid = id;
            return true;
        }
    }
    return false;
}

// The factory is copied out, so callers run it after the lock is released.
bool ClassRegistry::Find(const CLSID& clsid, ClassInfo* info, ClassFactory* factory) const {
    std::lock_guard lock(mutex_);
    auto it = classes_.find(clsid);
    if (it == classes_.end()) return false;
    if (info) *info = it->second.info;
    if (factory) *factory = it->second.factory;
    return true;
}

std::vector<ClassInfo> ClassRegistry::Classes() const {
    std::lock_guard lock(mutex_);
    std::vector<ClassInfo> out;
    for (const auto& [id, entry] : classes_) out.push_back(entry.info);
    return out;
}

std::string ThisComputerName() {
    // The buffer is zeroed and one byte is held back, so the name stays NUL-terminated even if
    // gethostname truncates it.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// ThisComputerName is queried on every call. If it fails it yields an empty name, which only the
// empty node would match, and that node is already local.
bool IsLocalNode(std::u16string_view node) {
    return node.empty() || EqualsNoCase(node, u"localhost") || EqualsNoCase(node, u"127.0.0.1") ||
           EqualsNoCase(node, Widen(ThisComputerName()));
}

HRESULT CLSIDFromProgID(std::u16string_view progId, CLSID* clsid) {
    // *clsid is set to GUID_NULL before the lookup, so a failed lookup leaves a null CLSID rather
    // than stale data.
    if (!clsid) return E_INVALIDARG;
    *clsid = GUID_NULL;
    return ClassRegistry::Instance().FindProgId(progId, clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT CLSIDFromString(std::u16string_view text, CLSID* clsid) {
    if (!clsid) return E_INVALIDARG;
    const auto g = GuidFromString(text);
    *clsid = g.value_or(GUID_NULL);
    return g ? S_OK : CO_E_CLASSSTRING;
}

std::u16string StringFromCLSID(const CLSID& clsid) {
    return Widen(GuidToString(clsid, true));
}

HRESULT CoCreateInstanceEx(const CLSID& clsid, IUnknown* pUnkOuter, DWORD dwClsCtx,
                           const COSERVERINFO* pServerInfo, DWORD dwCount, MULTI_QI* pResults) {
    // The arguments are checked before any entry is touched; a null pIID found later returns with
    // the earlier entries already reset.
    if (dwCount == 0 || !pResults || (dwClsCtx & CLSCTX_SERVER) == 0) return E_INVALIDARG;
    for (DWORD i = 0; i < dwCount; ++i) {
        if (!pResults[i].pIID) return E_INVALIDARG;
        pResults[i].pItf.Reset();
        pResults[i].hr = E_NOINTERFACE;
    }
    // On a failure before creation, every request reports the same HRESULT as the call.
    auto fail_all = [&](HRESULT hr) {
        for (DWORD i = 0; i < dwCount; ++i) pResults[i].hr = hr;
        return hr;
    };
    if (pUnkOuter) return fail_all(CLASS_E_NOAGGREGATION);
    // A null pServerInfo means this computer; any other node fails as if the remote host could not
    // be reached.
    if (pServerInfo && !IsLocalNode(pServerInfo->pwszName))
        return fail_all(RPC_S_SERVER_UNAVAILABLE_HR);
    ClassFactory factory;
    if (!ClassRegistry::Instance().Find(clsid, nullptr, &factory))
        return fail_all(REGDB_E_CLASSNOTREG);

    ComPtr<IUnknown> object;
    // The factory is asked only for IUnknown; each requested interface is then obtained through
    // QueryInterface. Each obtained interface holds its own reference, so `object` can release its
    // reference on return.
    const HRESULT created = factory(IUnknown::iid, object.PutVoid());
    if (FAILED(created)) return fail_all(created);
    if (!object) return fail_all(E_UNEXPECTED);

    DWORD obtained = 0;
    for (DWORD i = 0; i < dwCount; ++i) {
        void* itf = nullptr;
        pResults[i].hr = object->QueryInterface(*pResults[i].pIID, &itf);
        if (SUCCEEDED(pResults[i].hr) && itf) {
            pResults[i].pItf.Attach(static_cast<IUnknown*>(itf));
            ++obtained;
        }
    }
    // For example, 3 requests with 2 obtained give CO_S_NOTALLINTERFACES, and 0 obtained give
    // E_NOINTERFACE.
    if (obtained == dwCount) return S_OK;
    return obtained > 0 ? CO_S_NOTALLINTERFACES : E_NOINTERFACE;
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* pUnkOuter, DWORD dwClsCtx, const IID& riid,
                         void** ppv) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    MULTI_QI qi;
    qi.pIID = &riid;
    // A single request with no server info always creates on the local node.
    const HRESULT hr = CoCreateInstanceEx(clsid, pUnkOuter, dwClsCtx, nullptr, 1, &qi);
    if (FAILED(hr)) return hr;
    if (FAILED(qi.hr)) return qi.hr;
    *ppv = qi.pItf.Detach();
    return S_OK;
}

// The authentication settings are ignored.
HRESULT CoSetProxyBlanket(IUnknown* pProxy, const COAUTHINFO& /*auth*/) {
    return pProxy ? S_OK : E_INVALIDARG;
}

}  // namespace kestrel

#pragma once
// The class registry: ProgID -> CLSID -> factory for the servers that live in this process, and
// the creation calls the gateway uses (CLSIDFromProgID, CLSIDFromString, CoCreateInstanceEx,
// CoCreateInstance). There is no remote facility: creating on another node fails with
// RPC_S_SERVER_UNAVAILABLE_HR, like an unreachable DCOM host. The server browser (OpcEnum,
// CLSID_OpcServerList) is always registered and lists what the registry holds.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/opc/unknown.h"

namespace kestrel {

// Class contexts.
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

constexpr DWORD SEC_WINNT_AUTH_IDENTITY_UNICODE = 2;
constexpr DWORD RPC_C_AUTHN_WINNT = 10;
constexpr DWORD RPC_C_AUTHZ_NONE = 0;
constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;

struct COAUTHIDENTITY {
    std::u16string User;
    std::u16string Domain;
    std::u16string Password;
    DWORD Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
};

struct COAUTHINFO {
    DWORD dwAuthnSvc = RPC_C_AUTHN_WINNT;
    DWORD dwAuthzSvc = RPC_C_AUTHZ_NONE;
    std::u16string pwszServerPrincName;
    DWORD dwAuthnLevel = RPC_C_AUTHN_LEVEL_CONNECT;
    DWORD dwImpersonationLevel = RPC_C_IMP_LEVEL_IMPERSONATE;
    const COAUTHIDENTITY* pAuthIdentityData = nullptr;
    DWORD dwCapabilities = 0;
};

struct COSERVERINFO {
    std::u16string pwszName;  // the node; empty = this computer
    const COAUTHINFO* pAuthInfo = nullptr;
};

// The node and, for a different user, the credentials of a server creation. The three records
// point into each other, so they live together and are never copied.
struct ServerIdentity {
    COAUTHIDENTITY identity;
    COAUTHINFO auth;
    COSERVERINFO server;

    ServerIdentity() = default;
    ServerIdentity(const ServerIdentity&) = delete;
    ServerIdentity& operator=(const ServerIdentity&) = delete;
    // The node names the server's computer; the credentials are offered only for a different
    // user.
    void Set(std::u16string node, std::u16string user, std::u16string domain,
             std::u16string password, bool diff_user) {
        identity = COAUTHIDENTITY{std::move(user), std::move(domain), std::move(password),
                                  SEC_WINNT_AUTH_IDENTITY_UNICODE};
        auth = COAUTHINFO{};
        auth.pAuthIdentityData = &identity;
        server = COSERVERINFO{std::move(node), diff_user ? &auth : nullptr};
    }
};

// One interface request of CoCreateInstanceEx. pItf holds the interface *pIID (as IUnknown).
struct MULTI_QI {
    const IID* pIID = nullptr;
    ComPtr<IUnknown> pItf;
    HRESULT hr = E_NOINTERFACE;
};

// The interface a request obtained, typed; null when it failed or asked for another interface.
template <class T>
ComPtr<T> MultiQiAs(const MULTI_QI& qi) {
    if (FAILED(qi.hr) || !qi.pItf || !qi.pIID || *qi.pIID != T::iid) return {};
    return ComPtr<T>(static_cast<T*>(qi.pItf.Get()));
}

// Creates an object and answers `riid` for it (new reference in *ppv).
using ClassFactory = std::function<HRESULT(const IID& riid, void** ppv)>;

struct ClassInfo {
    CLSID clsid;
    std::u16string progId;
    std::u16string userType;  // description shown by the server browser
    std::vector<CATID> categories;
};

class ClassRegistry {
  public:
    static ClassRegistry& Instance();

    // Keeps a class registered while it lives.
    class Registration {
      public:
        Registration() = default;
        explicit Registration(CLSID clsid) : clsid_(clsid), active_(true) {}
        Registration(Registration&& o) noexcept;
        Registration& operator=(Registration&& o) noexcept;
        ~Registration();
        void Reset();

      private:
        CLSID clsid_{};
        bool active_ = false;
    };

    // Registers (or replaces) a class; E_INVALIDARG for a null CLSID or an empty factory.
    [[nodiscard]] Registration Register(ClassInfo info, ClassFactory factory);
    void Unregister(const CLSID& clsid);

    // ProgIDs compare case-insensitively (ASCII).
    bool FindProgId(std::u16string_view progId, CLSID* clsid) const;
    bool Find(const CLSID& clsid, ClassInfo* info, ClassFactory* factory) const;
    std::vector<ClassInfo> Classes() const;

  private:
    ClassRegistry();
    struct Entry {
        ClassInfo info;
        ClassFactory factory;
    };
    mutable std::mutex mutex_;
    std::map<CLSID, Entry> classes_;
};

// The name of this computer (host name).
std::string ThisComputerName();
// Local: empty, "localhost", "127.0.0.1" or this computer's name, compared case-insensitively.
bool IsLocalNode(std::u16string_view node);

HRESULT CLSIDFromProgID(std::u16string_view progId, CLSID* clsid);
// Braced or unbraced GUID text; CO_E_CLASSSTRING when malformed.
HRESULT CLSIDFromString(std::u16string_view text, CLSID* clsid);
std::u16string StringFromCLSID(const CLSID& clsid);

// Creates the class and asks it for each of the `dwCount` interfaces: S_OK when all were
// obtained, CO_S_NOTALLINTERFACES when some, E_NOINTERFACE when none. REGDB_E_CLASSNOTREG for
// an unknown class, RPC_S_SERVER_UNAVAILABLE_HR for a remote node, a factory's failure as is.
HRESULT CoCreateInstanceEx(const CLSID& clsid, IUnknown* pUnkOuter, DWORD dwClsCtx,
                           const COSERVERINFO* pServerInfo, DWORD dwCount, MULTI_QI* pResults);
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* pUnkOuter, DWORD dwClsCtx, const IID& riid,
                         void** ppv);

// Sets the call security of a proxy. Objects of this layer are never proxies, so this only
// checks its argument.
HRESULT CoSetProxyBlanket(IUnknown* pProxy, const COAUTHINFO& auth);

}  // namespace kestrel

#pragma once
// Connecting to a DA server, one procedure for the run-time link and the browse connection: the
// class id (the ProgID on this computer first, then the CLSID text), local or remote, the
// identity offered when the device uses another account, and the server object created with the
// eight interface requests. It only makes the calls; each caller logs the outcome in its words.
#include <string>
#include <vector>

#include "kestrel/opc/class_registry.h"

namespace kestrel {

// Where the server is and who asks, copied from the device.
struct DaEndpointSettings {
    std::string node;
    bool diff_user = false;
    std::string account, domain, password;  // password in the clear, memory only
};

// The interfaces asked of a DA server object, in the order they are asked.
enum DaRequest : size_t {
    kDaServer,
    kDaCommon,
    kDaContainer,
    kDaItemProperties,
    kDaBrowse,
    kDaPublicGroups,
    kDaPersistFile,
    kDaEventServer,
    kDaRequestCount
};

// The ProgID first (registered on this computer), then the CLSID text; false when neither
// gives a class id. A remote server's ProgID is not known here, so it needs its CLSID text.
bool ResolveClassId(const std::string& progid, const std::string& clsid_text, CLSID* clsid);

// Why a DA server could not be had.
enum class DaConnectFailure {
    kNone,
    kCreate,           // the creation failed (result: its code)
    kServerInterface,  // the server gave no IOPCServer (result: that request's code)
};

// One connection's endpoint (local or remote, with the identity for another user) and the
// interface requests of its DA server. Not copyable: the identity records point into each other.
class DaConnection {
  public:
    DaConnection() = default;
    DaConnection(const DaConnection&) = delete;
    DaConnection& operator=(const DaConnection&) = delete;

    // Decides local or remote and builds the identity; calls nothing.
    void SetEndpoint(const DaEndpointSettings& settings);
    bool remote() const { return remote_; }

    // Creates class `clsid` on the endpoint with `count` interface requests: the remote class
    // context with the server information, or any context on this computer.
    HRESULT Create(const CLSID& clsid, DWORD count, MULTI_QI* requests) const;
    // Creates the DA server with the eight requests. On failure the requests are released and
    // *result holds the code of the failed step.
    DaConnectFailure CreateServer(const CLSID& clsid, HRESULT* result);
    // Remote for another user: sets the proxy security on every interface the server gave.
    // Returns the codes of the settings that failed.
    std::vector<HRESULT> SecureRequests() const;
    // Proxy security on one interface, only when the device uses another account.
    HRESULT SetProxySecurity(IUnknown* itf) const;

    // A request's interface, typed; null when it was not obtained.
    template <class T>
    ComPtr<T> Get(DaRequest request) const {
        return request < requests_.size() ? MultiQiAs<T>(requests_[request]) : ComPtr<T>();
    }
    HRESULT RequestResult(DaRequest request) const {
        return request < requests_.size() ? requests_[request].hr : E_NOINTERFACE;
    }
    // Lets go of every requested interface.
    void Release() { requests_.clear(); }

  private:
    bool remote_ = false;
    bool diff_user_ = false;
    ServerIdentity identity_;
    std::vector<MULTI_QI> requests_;
};

}  // namespace kestrel

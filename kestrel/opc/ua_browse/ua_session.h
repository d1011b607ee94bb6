#pragma once
// The client side of one edit-time OPC UA session: the stack's client configured from a device's
// endpoint, security and login, with the application certificate of the home's PKI folder when
// the session needs one. Used on one thread at a time.
#include <open62541/client.h>

#include <cstdint>
#include <string>

namespace kestrel {

class IBaseDevice;

// How often an idle session reads the server's state to stay alive.
constexpr uint32_t kUaKeepAliveMs = 30000;

// What an edit-time session takes from its device (copied: the device may be edited meanwhile).
struct UaSessionSettings {
    std::string endpoint_url;
    int32_t security_mode = 1;  // kUaSecurity*
    std::string security_policy = "None";
    std::string pki_dir;         // the home's PKI folder
    std::string trusted_folder;  // empty: the PKI folder's trusted/certs
    bool user_login = false;
    std::string account, password;  // password in the clear, memory only
};
UaSessionSettings UaSessionSettingsOf(const IBaseDevice& device, const std::string& pki_dir);

// The folder whose certificates the session trusts.
std::string TrustedFolderOf(const UaSessionSettings& settings);

// Owns one client of the stack.
class CUaSession {
  public:
    CUaSession() = default;
    ~CUaSession();
    CUaSession(const CUaSession&) = delete;
    CUaSession& operator=(const CUaSession&) = delete;

    // Makes the client and connects it. UA_STATUSCODE_GOOD, or why not, with `reason` saying it
    // as the log shows it.
    UA_StatusCode Connect(const UaSessionSettings& settings, std::string& reason);
    void Close();
    // The client while its session is activated, else null.
    UA_Client* Client() const;
    // Serves the channel's keep-alive and renewal between requests.
    void Iterate();

  private:
    UA_Client* client_ = nullptr;
};

// A client for discovery requests only (no session, no security).
UA_Client* NewDiscoveryClient();

}  // namespace kestrel

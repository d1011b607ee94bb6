/*
 * Opens and keeps one OPC UA client session from device settings and makes the client for
 * discovery. Connect closes any earlier client, loads the application certificate when security or
 * a user login needs it, builds a quiet client config, and connects, leaving no client behind on
 * failure. Client() returns the client only while its session is activated, and Iterate drives the
 * stack's keep-alive between requests. The settings come from a device's stored fields, with the
 * password decrypted.
 */
#include "kestrel/opc/ua_browse/ua_session.h"

#include <open62541/client_config_default.h>

#include <cstring>
#include <vector>

#include "common/format.h"
#include "common/platform/secret_store.h"
#include "kestrel/tagdb/base_model.h"
#include "kestrel/ua/ua_log.h"
#include "kestrel/ua/ua_pki.h"

namespace kestrel {

namespace {

// Borrows the bytes without copying; `b` must outlive every use of the view.
UA_ByteString View(const UaBytes& b) {
    return {b.size(), const_cast<UA_Byte*>(b.data())};
}

UA_ClientConfig QuietConfig() {
    UA_ClientConfig cc;
    // The defaults are set into a zeroed config by the setDefault calls that follow.
    std::memset(&cc, 0, sizeof cc);
    // The session's own lines say what went wrong; of the stack's only the fatal ones are kept.
    cc.logging = NewUaLogger("OpcUa", UA_LOGLEVEL_FATAL);
    return cc;
}

std::string StatusName(UA_StatusCode status) {
    return FormatText("%s (0x%08X)", UA_StatusCode_name(status), static_cast<unsigned>(status));
}

}  // namespace

UaSessionSettings UaSessionSettingsOf(const IBaseDevice& device, const std::string& pki_dir) {
    UaSessionSettings s;
    s.endpoint_url = device.ua.endpoint_url;
    s.security_mode = device.ua.security_mode;
    s.security_policy = device.ua.security_policy;
    s.pki_dir = pki_dir;
    s.trusted_folder = device.ua.trusted_folder;
    s.user_login = device.diff_user != 0;
    s.account = device.account;
    // A password that cannot be decrypted becomes empty rather than failing the settings.
    if (platform::UnprotectSecret(device.password, s.password) != platform::kSecretOk)
        s.password.clear();
    return s;
}

std::string TrustedFolderOf(const UaSessionSettings& settings) {
    // An empty folder setting falls back to the trusted folder under pki_dir.
    return settings.trusted_folder.empty() ? TrustedCertificateFolder(settings.pki_dir)
                                           : settings.trusted_folder;
}

CUaSession::~CUaSession() {
    Close();
}

UA_StatusCode CUaSession::Connect(const UaSessionSettings& settings, std::string& reason) {
    Close();
    const bool secure = settings.security_mode != kUaSecurityNone;
    // A user name may have to travel encrypted even on an unsecured channel: the certificate is
    // loaded for a login as well.
    const bool with_certificate = secure || settings.user_login;
    UaApplicationCertificate own;
    if (with_certificate) {
        const int pki = LoadOrCreateApplicationCertificate(
            settings.pki_dir, kUaClientCertificateName, kUaClientUri, own);
        // No client has been made yet, so client_ is still null after the Close above.
        if (pki != kUaPkiOk) {
            reason = FormatText("Client certificate unavailable in %s (%d)",
                                settings.pki_dir.c_str(), pki);
            return UA_STATUSCODE_BADCERTIFICATEINVALID;
        }
    }
    UA_ClientConfig cc = QuietConfig();
    if (with_certificate) {
        const std::vector<UaBytes> trusted = LoadCertificateFolder(TrustedFolderOf(settings));
        std::vector<UA_ByteString> trust;
        for (const UaBytes& t : trusted) trust.push_back(View(t));
        UA_ClientConfig_setDefaultEncryption(&cc, View(own.certificate), View(own.private_key),
                                             trust.data(), trust.size(), nullptr, 0);
        UA_String_clear(&cc.clientDescription.applicationUri);
        // The same URI is given to the certificate loader above, so the description and the
        // certificate name one application.
        cc.clientDescription.applicationUri = UA_STRING_ALLOC(kUaClientUri);
    } else {
        UA_ClientConfig_setDefault(&cc);
    }
    // The stored kUaSecurity* value is cast straight to the stack's enumeration, so the two must
    // share values.
    cc.securityMode = static_cast<UA_MessageSecurityMode>(settings.security_mode);
    UA_String_clear(&cc.securityPolicyUri);
    // Example: policy "Basic256Sha256" becomes the prefix followed by "Basic256Sha256".
    cc.securityPolicyUri =
        UA_STRING_ALLOC((std::string(kUaPolicyUriPrefix) + settings.security_policy).c_str());
    // A window may stay open for hours between requests: a read of the server's state now and
    // then keeps the session from timing out (Iterate serves it).
    cc.connectivityCheckInterval = kUaKeepAliveMs;
    if (settings.user_login)
        UA_ClientConfig_setAuthenticationUsername(&cc, settings.account.c_str(),
                                                  settings.password.c_str());
    client_ = UA_Client_newWithConfig(&cc);
    if (client_ == nullptr) {
        reason = "Out of memory";
        return UA_STATUSCODE_BADOUTOFMEMORY;
    }
    const UA_StatusCode status = UA_Client_connect(client_, settings.endpoint_url.c_str());
    if (status == UA_STATUSCODE_GOOD) return status;
    if (status == UA_STATUSCODE_BADCERTIFICATEUNTRUSTED) {
        reason =
            FormatText("Connect %s failed: the server's certificate is not trusted; put it in %s",
                       settings.endpoint_url.c_str(), TrustedFolderOf(settings).c_str());
    } else {
        reason = FormatText("Connect %s failed: %s", settings.endpoint_url.c_str(),
                            StatusName(status).c_str());
    }
    // The failed client is deleted, so Client() returns null until the next Connect.
    Close();
    return status;
}

void CUaSession::Close() {
    if (client_ == nullptr) return;
    UA_Client_disconnect(client_);
    UA_Client_delete(client_);
    client_ = nullptr;
}

UA_Client* CUaSession::Client() const {
    if (client_ == nullptr) return nullptr;
    UA_SessionState session = UA_SESSIONSTATE_CLOSED;
    UA_Client_getState(client_, nullptr, &session, nullptr);
    // A client that still exists but whose session is not activated counts as lost.
    return session == UA_SESSIONSTATE_ACTIVATED ? client_ : nullptr;
}

void CUaSession::Iterate() {
    // A timeout of 0 keeps the call from blocking the thread.
    if (client_ != nullptr) UA_Client_run_iterate(client_, 0);
}

UA_Client* NewDiscoveryClient() {
    // Without a certificate or security settings, the client can reach only the unsecured
    // discovery services.
    UA_ClientConfig cc = QuietConfig();
    UA_ClientConfig_setDefault(&cc);
    return UA_Client_newWithConfig(&cc);
}

}  // namespace kestrel

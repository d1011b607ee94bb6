// The client configuration of a connection: the application certificate of the home's PKI
// folder, the trusted servers, the message security the device asks for, the user-name login,
// and the check of the server's certificate against the trusted folder before any secure
// channel is opened (a refused certificate is kept in the rejected folder for the operator).
#include <open62541/client_config_default.h>
#include <open62541/plugin/log.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/format.h"
#include "kestrel/opc/ua_link/ua_link_thread.h"
#include "kestrel/opc/ua_link/ua_value.h"
#include "kestrel/ua/ua_pki.h"

namespace kestrel {

namespace {

constexpr uint32_t kRequestTimeoutMs = 5000;
constexpr uint32_t kKeepAliveMs = 5000;

UA_ByteString View(const UaBytes& bytes) {
    return UA_ByteString{bytes.size(), const_cast<UA_Byte*>(bytes.data())};
}

// A certificate file's DER bytes: PEM files are decoded, anything else is taken as DER.
UaBytes DerOf(const UaBytes& file) {
    static constexpr char kPem[] = "-----BEGIN";
    if (file.size() < sizeof kPem - 1 || std::memcmp(file.data(), kPem, sizeof kPem - 1) != 0)
        return file;
    UaBytes der;
    BIO* bio = BIO_new_mem_buf(file.data(), static_cast<int>(file.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    if (cert != nullptr) {
        const int n = i2d_X509(cert, nullptr);
        if (n > 0) {
            der.resize(static_cast<size_t>(n));
            unsigned char* p = der.data();
            i2d_X509(cert, &p);
        }
        X509_free(cert);
    }
    BIO_free(bio);
    return der;
}

std::string Thumbprint(const UA_ByteString& der) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(der.data, der.length, digest);
    std::string text;
    for (unsigned char b : digest) text += FormatText("%02X", b);
    return text;
}

// The stack's own log lines stay out of the link log: the link logs what it acts on itself.
void StackLog(void*, UA_LogLevel, UA_LogCategory, const char*, va_list) {}

void StackLogClear(UA_Logger* logger) {
    delete logger;
}

std::string UaTrustedFolder(const UaLinkSettings& s) {
    return s.ua.trusted_folder.empty() ? TrustedCertificateFolder(s.pki_dir) : s.ua.trusted_folder;
}

}  // namespace

bool CUaLinkThread::Configure(UA_ClientConfig& config) {
    config.logging = new UA_Logger{StackLog, this, StackLogClear};
    UaApplicationCertificate own;
    if (const int r = LoadOrCreateApplicationCertificate(
            settings_.pki_dir, kUaClientCertificateName, kUaClientUri, own);
        r != kUaPkiOk) {
        LogDevice(FormatText("Client certificate in %s could not be made (%d)",
                             settings_.pki_dir.c_str(), r));
        return false;
    }
    std::vector<UaBytes> trusted = LoadCertificateFolder(UaTrustedFolder(settings_));
    std::vector<UA_ByteString> trust;
    for (const UaBytes& t : trusted) trust.push_back(View(t));
    UA_StatusCode s =
        UA_ClientConfig_setDefaultEncryption(&config, View(own.certificate), View(own.private_key),
                                             trust.data(), trust.size(), nullptr, 0);
    if (s != UA_STATUSCODE_GOOD) {
        LogDevice(FormatText("Client security could not be set up: %s", UaStatusText(s).c_str()));
        return false;
    }
    UA_String_clear(&config.clientDescription.applicationUri);
    config.clientDescription.applicationUri = UA_STRING_ALLOC(kUaClientUri);
    config.clientContext = this;
    config.timeout = kRequestTimeoutMs;
    // A lost session is replaced by the link, which moves its subscriptions into the new one;
    // a bare new session opened by the stack would leave them behind.
    config.noNewSession = true;
    // The link sends the Publish requests itself (see ua_link_publish.cpp).
    config.outStandingPublishRequests = 0;
    // Keep-alive beside the subscriptions' own: a server that stops answering is given up and
    // connected again, as one that closed the connection.
    config.connectivityCheckInterval = kKeepAliveMs;
    config.inactivityCallback = [](UA_Client* client) {
        static_cast<CUaLinkThread*>(UA_Client_getContext(client))->OnInactive();
    };
    config.securityMode = static_cast<UA_MessageSecurityMode>(settings_.ua.security_mode);
    UA_String_clear(&config.securityPolicyUri);
    config.securityPolicyUri =
        UA_STRING_ALLOC((std::string(kUaPolicyUriPrefix) + settings_.ua.security_policy).c_str());
    if (settings_.user_login) {
        if (settings_.password_unreadable)
            LogDevice("The stored password cannot be read on this machine: enter it again");
        UA_ClientConfig_setAuthenticationUsername(&config, settings_.account.c_str(),
                                                  settings_.password.c_str());
    }
    return true;
}

bool CUaLinkThread::CheckServerCertificate(UA_ClientConfig& config) {
    // The endpoints are asked for over an unsecured channel, as every client must first.
    UA_ClientConfig probe;
    std::memset(&probe, 0, sizeof probe);
    probe.logging = new UA_Logger{StackLog, nullptr, StackLogClear};
    UA_ClientConfig_setDefault(&probe);
    probe.timeout = kRequestTimeoutMs;
    UA_Client* client = UA_Client_newWithConfig(&probe);
    if (client == nullptr) return false;
    size_t count = 0;
    UA_EndpointDescription* endpoints = nullptr;
    UA_StatusCode s =
        UA_Client_getEndpoints(client, settings_.ua.endpoint_url.c_str(), &count, &endpoints);
    bool trusted = false;
    if (s != UA_STATUSCODE_GOOD) {
        LogDevice(FormatText("Connect %s failed: %s", settings_.ua.endpoint_url.c_str(),
                             UaStatusText(s).c_str()));
    } else {
        const UA_EndpointDescription* match = nullptr;
        for (size_t i = 0; i < count && match == nullptr; ++i) {
            if (endpoints[i].securityMode == config.securityMode &&
                UA_String_equal(&endpoints[i].securityPolicyUri, &config.securityPolicyUri))
                match = &endpoints[i];
        }
        if (match == nullptr) {
            LogDevice(FormatText("%s offers no endpoint with security mode %d and policy %s",
                                 settings_.ua.endpoint_url.c_str(),
                                 static_cast<int>(settings_.ua.security_mode),
                                 settings_.ua.security_policy.c_str()));
        } else {
            const UA_ByteString& cert = match->serverCertificate;
            for (const UaBytes& file : LoadCertificateFolder(UaTrustedFolder(settings_))) {
                const UaBytes der = DerOf(file);
                if (der.size() == cert.length &&
                    std::memcmp(der.data(), cert.data, der.size()) == 0)
                    trusted = true;
            }
            if (!trusted) {
                const std::string rejected = RejectedCertificateFolder(settings_.pki_dir);
                const std::string file = rejected + "/" + Thumbprint(cert) + ".der";
                std::error_code ec;
                std::filesystem::create_directories(rejected, ec);
                std::ofstream out(file, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(cert.data),
                          static_cast<std::streamsize>(cert.length));
                LogDevice(FormatText(
                    "Server certificate of %s is not trusted: copied to %s; move it into %s to "
                    "trust this server",
                    settings_.ua.endpoint_url.c_str(), file.c_str(),
                    UaTrustedFolder(settings_).c_str()));
            }
        }
    }
    UA_Array_delete(endpoints, count, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
    UA_Client_delete(client);
    return trusted;
}

}  // namespace kestrel

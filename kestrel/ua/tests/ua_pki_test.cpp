// The application certificates, and the stack built with encryption: a server and a client made
// from them talk Basic256Sha256 with SignAndEncrypt over loopback, and a client that does not
// trust the server's certificate is refused.
#include "kestrel/ua/ua_pki.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/log_stdout.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

namespace kestrel {
namespace {

namespace fs = std::filesystem;

// The server certificate is made for this URI, and SecureServer announces the same URI in its
// description and endpoints.
constexpr char kServerUri[] = "urn:kestrel:test:server";
constexpr char kClientUri[] = "urn:kestrel:test:client";
// The full policy URI the client asks for, together with SignAndEncrypt, in ReadInt32.
constexpr char kBasic256Sha256[] = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";

// A unique folder made by mkdtemp under /tmp, removed with everything in it when the object goes;
// removal errors are swallowed by the error_code.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/kestrel_ua_XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Binds to port 0 on loopback, reads back the port the kernel chose and closes the socket, leaving
// that port number for the test server.
uint16_t FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Wraps the vector's bytes in a UA_ByteString without copying them; the result borrows from `b`,
// so it must not be cleared and must not outlive `b`.
UA_ByteString View(const UaBytes& b) {
    return {b.size(), const_cast<UA_Byte*>(b.data())};
}

TEST(UaPki, CertificateIsMadeOnceWithAPrivateKey) {
    TempDir home;
    const std::string pki = home.path() + "/pki";
    UaApplicationCertificate first;
    ASSERT_EQ(LoadOrCreateApplicationCertificate(pki, "client", kClientUri, first), kUaPkiOk);
    EXPECT_FALSE(first.certificate.empty());
    EXPECT_FALSE(first.private_key.empty());
    struct stat st {};
    ASSERT_EQ(::stat((pki + "/own/private/client.key.der").c_str(), &st), 0);
    // The private key file must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(TrustedCertificateFolder(pki).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    UaApplicationCertificate again;
    // The second call finds both files and loads them, so the bytes equal the first ones.
    ASSERT_EQ(LoadOrCreateApplicationCertificate(pki, "client", kClientUri, again), kUaPkiOk);
    EXPECT_EQ(again.certificate, first.certificate);
    EXPECT_EQ(again.private_key, first.private_key);

    // A certificate without its key is useless: both are made anew.
    fs::remove(pki + "/own/private/client.key.der");
    UaApplicationCertificate remade;
    ASSERT_EQ(LoadOrCreateApplicationCertificate(pki, "client", kClientUri, remade), kUaPkiOk);
    // With the key gone, a new key and certificate replace both files, so the certificate differs
    // from the first.
    EXPECT_NE(remade.certificate, first.certificate);
}

TEST(UaPki, AMissingFolderHoldsNoCertificates) {
    // The folder is read with an error code instead of an exception, so a missing folder yields an
    // empty list.
    EXPECT_TRUE(LoadCertificateFolder("/nonexistent/kestrel/trusted").empty());
}

// One server on its own thread, as the gateway runs the stack.
class SecureServer {
  public:
    // Configures a server with `own` and the `trusted` list, adds an Int32 variable
    // ns=1;s=Boiler.Temp holding 4711, starts it, and iterates it on a worker thread until
    // destruction.
    SecureServer(uint16_t port, const UaApplicationCertificate& own,
                 const std::vector<UaBytes>& trusted) {
        UA_ServerConfig config;
        std::memset(&config, 0, sizeof config);
        config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_ERROR);
        const UA_ByteString cert = View(own.certificate);
        const UA_ByteString key = View(own.private_key);
        std::vector<UA_ByteString> trust;
        // These views borrow the caller's bytes only for the configuration call below.
        for (const UaBytes& t : trusted) trust.push_back(View(t));
        UA_ServerConfig_setDefaultWithSecurityPolicies(&config, port, &cert, &key, trust.data(),
                                                       trust.size(), nullptr, 0, nullptr, 0);
        // Whatever application URI the defaults set is cleared and replaced, here and in every
        // endpoint description, so all of them match kServerUri, the URI the certificate carries.
        UA_String_clear(&config.applicationDescription.applicationUri);
        config.applicationDescription.applicationUri = UA_STRING_ALLOC(kServerUri);
        for (size_t i = 0; i < config.endpointsSize; ++i) {
            UA_String_clear(&config.endpoints[i].server.applicationUri);
            config.endpoints[i].server.applicationUri = UA_STRING_ALLOC(kServerUri);
        }
        server_ = UA_Server_newWithConfig(&config);
        UA_VariableAttributes attr = UA_VariableAttributes_default;
        UA_Int32 value = 4711;
        UA_Variant_setScalar(&attr.value, &value, &UA_TYPES[UA_TYPES_INT32]);
        UA_Server_addVariableNode(
            server_, UA_NODEID_STRING(1, const_cast<char*>("Boiler.Temp")),
            UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER), UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
            UA_QUALIFIEDNAME(1, const_cast<char*>("Boiler.Temp")),
            UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, nullptr, nullptr);
        UA_Server_run_startup(server_);
        // Each iterate call may wait for network activity (the true argument), and `stop_` is
        // checked between calls, so the join waits for at most one more iteration.
        thread_ = std::thread([this] {
            while (!stop_) UA_Server_run_iterate(server_, true);
        });
    }
    // The thread is stopped and joined before shutdown and delete, so no iterate call runs on a
    // freed server.
    ~SecureServer() {
        stop_ = true;
        thread_.join();
        UA_Server_run_shutdown(server_);
        UA_Server_delete(server_);
    }

  private:
    UA_Server* server_ = nullptr;
    // Atomic because the worker reads it while the test thread sets it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Connects to the loopback server with `own` and `trusted`, asking for Basic256Sha256 with
// SignAndEncrypt, and reads Boiler.Temp. `out` is written only after a good read of an Int32
// scalar. The connect status, or else the read status, is returned.
UA_StatusCode ReadInt32(uint16_t port, const UaApplicationCertificate& own,
                        const std::vector<UaBytes>& trusted, UA_Int32& out) {
    UA_ClientConfig cc;
    std::memset(&cc, 0, sizeof cc);
    cc.logging = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);
    std::vector<UA_ByteString> trust;
    for (const UaBytes& t : trusted) trust.push_back(View(t));
    UA_ClientConfig_setDefaultEncryption(&cc, View(own.certificate), View(own.private_key),
                                         trust.data(), trust.size(), nullptr, 0);
    cc.securityMode = UA_MESSAGESECURITYMODE_SIGNANDENCRYPT;
    cc.securityPolicyUri = UA_STRING_ALLOC(kBasic256Sha256);
    // The client announces kClientUri, the URI in its own certificate.
    UA_String_clear(&cc.clientDescription.applicationUri);
    cc.clientDescription.applicationUri = UA_STRING_ALLOC(kClientUri);
    UA_Client* client = UA_Client_newWithConfig(&cc);
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
    UA_StatusCode status = UA_Client_connect(client, url.c_str());
    // The client disconnects only after a successful connect, but it is deleted on every path.
    if (status == UA_STATUSCODE_GOOD) {
        UA_Variant value;
        UA_Variant_init(&value);
        status = UA_Client_readValueAttribute(
            client, UA_NODEID_STRING(1, const_cast<char*>("Boiler.Temp")), &value);
        if (status == UA_STATUSCODE_GOOD &&
            UA_Variant_hasScalarType(&value, &UA_TYPES[UA_TYPES_INT32]))
            out = *static_cast<UA_Int32*>(value.data);
        UA_Variant_clear(&value);
        UA_Client_disconnect(client);
    }
    UA_Client_delete(client);
    return status;
}

TEST(UaPki, SignAndEncryptRoundTripBetweenTrustedPeers) {
    TempDir home;
    UaApplicationCertificate server_cert;
    UaApplicationCertificate client_cert;
    ASSERT_EQ(LoadOrCreateApplicationCertificate(home.path() + "/server", "server", kServerUri,
                                                 server_cert),
              kUaPkiOk);
    ASSERT_EQ(LoadOrCreateApplicationCertificate(home.path() + "/client", "client", kClientUri,
                                                 client_cert),
              kUaPkiOk);
    const uint16_t port = FreeLoopbackPort();
    // The server trusts only the client's certificate and the client trusts only the server's, so
    // each side accepts the other.
    SecureServer server(port, server_cert, {client_cert.certificate});

    UA_Int32 value = 0;
    EXPECT_EQ(ReadInt32(port, client_cert, {server_cert.certificate}, value), UA_STATUSCODE_GOOD);
    EXPECT_EQ(value, 4711);

    // A client whose trust list lacks the server's certificate refuses to talk to it.
    UaApplicationCertificate stranger;
    // A second "server" certificate with the same URI but a new key, in a separate folder.
    // Trusting it in place of the real one must make the connection fail.
    ASSERT_EQ(
        LoadOrCreateApplicationCertificate(home.path() + "/other", "server", kServerUri, stranger),
        kUaPkiOk);
    value = 0;
    EXPECT_NE(ReadInt32(port, client_cert, {stranger.certificate}, value), UA_STATUSCODE_GOOD);
    // Stays 0 because `out` is written only after a good read.
    EXPECT_EQ(value, 0);
}

}  // namespace
}  // namespace kestrel

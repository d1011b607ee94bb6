/*
 * Wraps an open62541 client for tests of the gateway's OPC UA server. The constructor sets
 * security None. WithEncryption, called before Connect, switches the config to Basic256Sha256
 * SignAndEncrypt with a certificate loaded or created in a folder. Connect retries transport
 * failures until a deadline. Read, Write and Browse then each make one synchronous service call,
 * with tags addressed as string nodes Plant.Process.<tag> in namespace 2. RunUntil drives the
 * client's iterate loop while a condition is checked.
 */
#include "kestrel/testing/ua_test_client.h"

#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/pki_default.h>

#include <chrono>
#include <thread>

#include "kestrel/ua/ua_pki.h"

namespace kestrel::testing {

using namespace std::chrono_literals;

UA_NodeId UaTagId(const std::string& name) {
    // For example, "Level" gives the heap-allocated string node ns=2;s=Plant.Process.Level.
    return UA_NODEID_STRING_ALLOC(2, ("Plant.Process." + name).c_str());
}

UaTestClient::UaTestClient() {
    client = UA_Client_new();
    UA_ClientConfig* config = UA_Client_getConfig(client);
    UA_ClientConfig_setDefault(config);
    config->logging->context = nullptr;
    config->securityMode = UA_MESSAGESECURITYMODE_NONE;
    config->securityPolicyUri = UA_STRING_ALLOC("http://opcfoundation.org/UA/SecurityPolicy#None");
}

UaTestClient::~UaTestClient() {
    UA_Client_disconnect(client);
    UA_Client_delete(client);
}

bool UaTestClient::WithEncryption(const std::filesystem::path& pki_dir) {
    UA_ClientConfig* config = UA_Client_getConfig(client);
    UaApplicationCertificate own;
    // A nonzero result from loading or creating the certificate leaves the client's config
    // unchanged.
    if (LoadOrCreateApplicationCertificate(pki_dir.string(), "client",
                                           "urn:open62541.client.application", own) != 0)
        return false;
    // These byte strings borrow the buffers of `own` and do not own them.
    UA_ByteString cert{own.certificate.size(), own.certificate.data()};
    UA_ByteString key{own.private_key.size(), own.private_key.data()};
    if (UA_ClientConfig_setDefaultEncryption(config, cert, key, nullptr, 0, nullptr, 0) !=
        UA_STATUSCODE_GOOD)
        return false;
    // The default verification is replaced by one that accepts every server certificate, so the
    // server's certificate needs no trust setup.
    config->certificateVerification.clear(&config->certificateVerification);
    UA_CertificateVerification_AcceptAll(&config->certificateVerification);
    UA_String_clear(&config->clientDescription.applicationUri);
    // The client's application URI is set to the same URI the certificate was created with.
    config->clientDescription.applicationUri = UA_STRING_ALLOC("urn:open62541.client.application");
    config->securityMode = UA_MESSAGESECURITYMODE_SIGNANDENCRYPT;
    UA_String_clear(&config->securityPolicyUri);
    config->securityPolicyUri =
        UA_STRING_ALLOC("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
    return true;
}

// Only the four connection-level codes below lead to a retry, 100 ms later. Any other status, GOOD
// or a rejected user alike, returns at once. With patience_ms 0 exactly one attempt is made,
// because the deadline is checked after it.
UA_StatusCode UaTestClient::Connect(int port, const char* user, const char* password,
                                    int patience_ms) {
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
    UA_StatusCode status = UA_STATUSCODE_BAD;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
    do {
        status = user ? UA_Client_connectUsername(client, url.c_str(), user, password)
                      : UA_Client_connect(client, url.c_str());
        if (status != UA_STATUSCODE_BADDISCONNECT && status != UA_STATUSCODE_BADCONNECTIONCLOSED &&
            status != UA_STATUSCODE_BADCONNECTIONREJECTED &&
            status != UA_STATUSCODE_BADCOMMUNICATIONERROR)
            return status;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return status;
}

// The single result is copied out so the response can be cleared, and the caller owns and must
// clear the returned value. When the server returns no result, the service result becomes the
// value's status.
UA_DataValue UaTestClient::Read(const std::string& tag) {
    UA_ReadValueId id;
    UA_ReadValueId_init(&id);
    id.nodeId = UaTagId(tag);
    id.attributeId = UA_ATTRIBUTEID_VALUE;
    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    request.nodesToRead = &id;
    request.nodesToReadSize = 1;
    request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
    UA_ReadResponse response = UA_Client_Service_read(client, request);
    UA_DataValue out;
    UA_DataValue_init(&out);
    if (response.resultsSize == 1) {
        UA_DataValue_copy(&response.results[0], &out);
    } else {
        out.status = response.responseHeader.serviceResult;
        out.hasStatus = true;
    }
    UA_ReadResponse_clear(&response);
    // This frees the string allocated by UaTagId; the request and id themselves live on the stack.
    UA_NodeId_clear(&id.nodeId);
    return out;
}

UA_StatusCode UaTestClient::Write(const std::string& tag, const void* value,
                                  const UA_DataType* type) {
    UA_Variant v;
    // setScalar does not copy, so `value` must hold a `type` and must live through the write call.
    UA_Variant_setScalar(&v, const_cast<void*>(value), type);
    UA_NodeId id = UaTagId(tag);
    const UA_StatusCode status = UA_Client_writeValueAttribute(client, id, &v);
    UA_NodeId_clear(&id);
    return status;
}

// `done` is checked before each 20 ms iterate and once more after the 15 s deadline, so a
// condition met during the last iterate still counts.
bool UaTestClient::RunUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        UA_Client_run_iterate(client, 20);
    }
    return done();
}

std::vector<std::string> UaTestClient::Browse(const UA_NodeId& node) {
    UA_BrowseRequest request;
    UA_BrowseRequest_init(&request);
    UA_BrowseDescription description;
    UA_BrowseDescription_init(&description);
    description.nodeId = node;
    description.resultMask = UA_BROWSERESULTMASK_ALL;
    description.browseDirection = UA_BROWSEDIRECTION_FORWARD;
    // Hierarchical references with subtypes include children reached through Organizes or
    // HasComponent. The description borrows `node` and does not copy it.
    description.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HIERARCHICALREFERENCES);
    description.includeSubtypes = true;
    request.nodesToBrowse = &description;
    request.nodesToBrowseSize = 1;
    UA_BrowseResponse response = UA_Client_Service_browse(client, request);
    std::vector<std::string> names;
    for (size_t i = 0; i < response.resultsSize; ++i)
        for (size_t j = 0; j < response.results[i].referencesSize; ++j) {
            const UA_String& n = response.results[i].references[j].browseName.name;
            // Only the browse name's text is kept, without its namespace index.
            names.emplace_back(reinterpret_cast<const char*>(n.data), n.length);
        }
    UA_BrowseResponse_clear(&response);
    return names;
}

}  // namespace kestrel::testing

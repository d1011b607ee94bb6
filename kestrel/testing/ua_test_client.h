#pragma once
// open62541's client as the tests of the gateway's OPC UA server use it: security None by
// default or Basic256Sha256 with a certificate of the test's own, connects that retry while the
// gateway starts, and reads and writes of the tags of device "Plant", group "Process".
#include <open62541/client.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestrel::testing {

// The node of tag "Plant.Process.<name>" (namespace 2, string id); the caller clears it.
UA_NodeId UaTagId(const std::string& name);

class UaTestClient {
  public:
    UaTestClient();
    ~UaTestClient();
    UaTestClient(const UaTestClient&) = delete;
    UaTestClient& operator=(const UaTestClient&) = delete;

    // Basic256Sha256 SignAndEncrypt with the certificate of `pki_dir` (made there when missing);
    // false when the certificate or the stack's encryption could not be set up.
    bool WithEncryption(const std::filesystem::path& pki_dir);
    // Connects (with a user name when `user` is given), retrying for up to `patience_ms` while
    // the connection itself fails, as it does while the gateway starts.
    UA_StatusCode Connect(int port, const char* user = nullptr, const char* password = nullptr,
                          int patience_ms = 15000);
    UA_DataValue Read(const std::string& tag);
    UA_StatusCode Write(const std::string& tag, const void* value, const UA_DataType* type);
    // Runs the client until `done` or 15 s.
    bool RunUntil(const std::function<bool()>& done);
    // The browse names below `node`.
    std::vector<std::string> Browse(const UA_NodeId& node);

    UA_Client* client = nullptr;
};

}  // namespace kestrel::testing

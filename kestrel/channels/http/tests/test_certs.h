#pragma once
// Certificates for the TLS tests, made with OpenSSL's API: a CA and server certificates it
// signs, valid or expired, for whichever name the test asks.
#include <string>

namespace kestrel::httest {

struct TestCert {
    std::string cert_pem;
    std::string key_pem;
};

// A self-signed CA (P-256).
TestCert MakeTestCa();
// A server certificate signed by `ca` for the subjectAltName `san` ("IP:127.0.0.1",
// "DNS:elsewhere.example"), valid from `from_sec` to `to_sec` seconds after now.
TestCert MakeTestServerCert(const TestCert& ca, const std::string& san, long from_sec = -3600,
                            long to_sec = 86400);

}  // namespace kestrel::httest

#pragma once
// The application instance certificate of the OPC UA client and server, kept in the home's PKI
// folder and made at first use:
//   <pki>/own/certs/<name>.der         the certificate (DER)
//   <pki>/own/private/<name>.key.der   its private key (DER, 0600)
//   <pki>/trusted/certs/               peers' certificates the operator trusts
//   <pki>/rejected/certs/              certificates of peers that were refused, to be moved
//                                      to trusted/certs by the operator
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel {

using UaBytes = std::vector<uint8_t>;

enum UaPkiResult : int {
    kUaPkiOk = 0,
    kUaPkiFolder = -1,  // a folder could not be made
    kUaPkiUnreadable = -2,
    kUaPkiCreate = -3,  // the key or certificate could not be made
    kUaPkiWrite = -4,
};

struct UaApplicationCertificate {
    UaBytes certificate;
    UaBytes private_key;
};

// The one client certificate of a home, shared by the run-time links and the edit-time browse
// sessions: made once with this application URI, so whichever side makes it first, the other
// announces the URI the certificate carries.
constexpr const char* kUaClientCertificateName = "client";
constexpr const char* kUaClientUri = "urn:kestrel:client";
constexpr const char* kUaPolicyUriPrefix = "http://opcfoundation.org/UA/SecurityPolicy#";

// Loads certificate `name` (a file name part: "client", "server") for `application_uri` from
// `pki_dir`, making the folders, a 2048-bit RSA key and a self-signed certificate when they are
// missing. A certificate whose key is missing is made again.
int LoadOrCreateApplicationCertificate(const std::string& pki_dir, const std::string& name,
                                       const std::string& application_uri,
                                       UaApplicationCertificate& out);

// Every certificate file (DER or PEM) of `dir`, in name order; a missing folder gives none.
std::vector<UaBytes> LoadCertificateFolder(const std::string& dir);

std::string TrustedCertificateFolder(const std::string& pki_dir);
std::string RejectedCertificateFolder(const std::string& pki_dir);

}  // namespace kestrel

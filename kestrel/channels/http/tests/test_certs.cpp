/*
 * Builds PEM-encoded test certificates with OpenSSL. The private Make creates a fresh P-256 key
 * and an X.509 v3 certificate, sets its subject, issuer and validity relative to now, and adds
 * either CA or server extensions. It then signs the certificate and returns the certificate and
 * key as PEM text. MakeTestServerCert parses the CA's PEM back into OpenSSL objects so Make can
 * sign with them.
 */
#include "kestrel/channels/http/tests/test_certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestrel::httest {

namespace {

// The bytes are copied into the string before BIO_free, because `data` points into the BIO's own
// buffer.
std::string PemOf(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

std::string PemOf(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // The key is written without a cipher or passphrase, so ReadKey can parse it with no callback.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

EVP_PKEY* ReadKey(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

X509* ReadCert(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Passing the issuer lets extension values refer to the issuer's certificate.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Signed by `issuer_key` (itself when null), issuer name from `issuer` (itself when null).
TestCert Make(const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long from_sec,
              long to_sec, const std::string& san, bool ca) {
    // The counter is pre-incremented, so the first certificate gets serial 2, the next 3, and so
    // on.
    static long serial = 1;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
    // Offsets are in seconds from now: the CA's -3600 and 86400*30 make it valid from an hour ago
    // for 30 days.
    X509_gmtime_adj(X509_getm_notBefore(cert), from_sec);
    X509_gmtime_adj(X509_getm_notAfter(cert), to_sec);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // With no issuer the certificate names itself, which makes it self-signed.
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* ext_issuer = issuer != nullptr ? issuer : cert;
    if (ca) {
        AddExtension(cert, ext_issuer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert, ext_issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(cert, ext_issuer, NID_subject_alt_name, san);
        AddExtension(cert, ext_issuer, NID_ext_key_usage, "serverAuth");
    }
    X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
    TestCert out{PemOf(cert), PemOf(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace

TestCert MakeTestCa() {
    // `san` is left empty because the CA branch adds no subjectAltName.
    return Make("Kestrel Test CA", nullptr, nullptr, -3600, 86400 * 30, {}, true);
}

TestCert MakeTestServerCert(const TestCert& ca, const std::string& san, long from_sec,
                            long to_sec) {
    X509* ca_cert = ReadCert(ca.cert_pem);
    EVP_PKEY* ca_key = ReadKey(ca.key_pem);
    TestCert out = Make("kestrel test server", ca_cert, ca_key, from_sec, to_sec, san, false);
    X509_free(ca_cert);
    EVP_PKEY_free(ca_key);
    return out;
}

}  // namespace kestrel::httest

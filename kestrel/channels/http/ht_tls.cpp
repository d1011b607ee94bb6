/*
 * Reads the certificate and key PEM files, each capped at kMaxPemBytes, and parses both through
 * OpenSSL memory BIOs. It then checks that the key belongs to the certificate, and only then hands
 * the texts to the caller. On any failure `out` is left untouched and `problem` names the file.
 * The deleter structs let each unique_ptr free its OpenSSL object on every early return.
 */
#include "kestrel/channels/http/ht_tls.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "common/atomic_file.h"

namespace kestrel {

namespace {

// Certificate chains and keys are a few KB; a larger file is not one.
constexpr size_t kMaxPemBytes = 1 << 20;

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The BIO reads the string's buffer in place, so the string must outlive the BIO. Here both live
// in LoadTlsFiles' scope.
std::unique_ptr<BIO, BioFree> MemoryBio(const std::string& text) {
    return std::unique_ptr<BIO, BioFree>(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

bool ReadPem(const char* what, const std::string& path, std::string& out, std::string& problem) {
    if (path.empty()) {
        problem = std::string("no ") + what + " file is set";
        return false;
    }
    ReadFailure why = ReadFailure::kNone;
    // A read result of 0 means success. Any failure other than a missing file is reported as
    // unreadable.
    if (ReadWholeFile(path, out, &why, kMaxPemBytes) == 0) return true;
    problem = std::string("the ") + what + " file " + path +
              (why == ReadFailure::kMissing ? " does not exist" : " cannot be read");
    return false;
}

}  // namespace

int LoadTlsFiles(const std::string& cert_file, const std::string& key_file, HtTlsFiles& out,
                 std::string& problem) {
    HtTlsFiles files;
    // The certificate is read first, so the key file is not read when the certificate file fails.
    if (!ReadPem("certificate", cert_file, files.cert_pem, problem) ||
        !ReadPem("key", key_file, files.key_pem, problem))
        return -1;
    auto cert_bio = MemoryBio(files.cert_pem);
    std::unique_ptr<X509, X509Free> cert(
        cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) {
        problem = "the certificate file " + cert_file + " holds no PEM certificate";
        return -1;
    }
    auto key_bio = MemoryBio(files.key_pem);
    // No passphrase callback: an encrypted key cannot be used by an unattended service.
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, const_cast<char*>(""))
                : nullptr);
    if (!key) {
        problem = "the key file " + key_file + " holds no unencrypted PEM private key";
        // The key text is wiped before `files` goes out of scope. On success it is moved into
        // `out` instead.
        OPENSSL_cleanse(files.key_pem.data(), files.key_pem.size());
        return -1;
    }
    // X509_check_private_key returns 1 only when the key matches the certificate's public key.
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        problem = "the key in " + key_file + " does not belong to the certificate in " + cert_file;
        OPENSSL_cleanse(files.key_pem.data(), files.key_pem.size());
        return -1;
    }
    out = std::move(files);
    return 0;
}

}  // namespace kestrel

/*
 * Checks a detached Ed25519 signature with OpenSSL. The signature file and the PEM public key are
 * read whole, the key must be of type Ed25519, and EVP_DigestVerify checks the signature over the
 * given bytes. VerifyFileSignature reads a file and hands its bytes to VerifySignature. Each
 * OpenSSL object is held in a unique_ptr with its own free function, so every early return
 * releases it.
 */
#include "common/signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "common/atomic_file.h"

namespace kestrel {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> ReadEd25519PublicKey(const std::string& path) {
    std::string pem;
    if (ReadWholeFile(path, pem) != 0) return nullptr;
    // The BIO reads from `pem` in place; it is declared after `pem`, so it is destroyed first.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    // Any other key type, such as RSA, is refused, so only Ed25519 verification is ever attempted.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
    return key;
}

}  // namespace

SignatureResult VerifySignature(std::string_view bytes, const std::string& signature_file,
                                const std::string& public_key_pem) {
    std::string sig;
    // The signature file is read before the key, so a missing signature reports kUnreadableFile
    // even when the key is unreadable as well.
    if (ReadWholeFile(signature_file, sig) != 0) return SignatureResult::kUnreadableFile;
    const auto key = ReadEd25519PublicKey(public_key_pem);
    if (!key) return SignatureResult::kUnreadableKey;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Ed25519 signs the message itself: no separate digest.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return SignatureResult::kUnreadableKey;
    }
    const int verified =
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // Every result but 1, including one for a signature of the wrong length, counts as a bad
    // signature.
    return verified == 1 ? SignatureResult::kValid : SignatureResult::kBadSignature;
}

SignatureResult VerifyFileSignature(const std::string& file, const std::string& signature_file,
                                    const std::string& public_key_pem) {
    std::string bytes;
    // The whole file is held in memory for the check.
    if (ReadWholeFile(file, bytes) != 0) return SignatureResult::kUnreadableFile;
    return VerifySignature(bytes, signature_file, public_key_pem);
}

}  // namespace kestrel

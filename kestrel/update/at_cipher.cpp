/*
 * Encrypts and decrypts byte buffers with AES-128-CBC through one shared helper, Run. Run makes a
 * fresh OpenSSL context for each call and frees it on every return.
 */
#include "kestrel/update/at_cipher.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace kestrel {

namespace {

constexpr size_t kBlock = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// One pass of the cipher over `in` (padding on, OpenSSL's default).
bool Run(const ATKeys& keys, bool encrypt, const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    out.clear();
    // EVP lengths are int, and the output can be one block longer than the input, so n + 16 must
    // fit in an int.
    if (n > static_cast<size_t>(INT_MAX) - kBlock) return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, keys.key.data(),
                                  keys.iv.data(), encrypt ? 1 : 0) != 1)
        return false;
    // This leaves room for the worst case, where padding adds a full block. For example, 20 bytes
    // encrypt to 16 from the update step and 16 from the final step, 32 in all; the resize below
    // trims out to what was written.
    out.resize(n + kBlock);
    int len = 0;
    int tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &len, in, static_cast<int>(n)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
        out.clear();
        return false;
    }
    out.resize(static_cast<size_t>(len + tail));
    return true;
}

}  // namespace

bool ATEncrypt(const ATKeys& keys, const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    return Run(keys, true, in, n, out);
}

bool ATDecrypt(const ATKeys& keys, const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    // Cipher text is always whole blocks, so any other length is refused before OpenSSL is asked.
    if (n == 0 || n % kBlock != 0) {
        out.clear();
        return false;
    }
    return Run(keys, false, in, n, out);
}

}  // namespace kestrel

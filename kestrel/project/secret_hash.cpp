/*
 * Hashes and checks secrets with PBKDF2-HMAC-SHA256 through OpenSSL. HashSecret draws a random
 * salt, derives a 32-byte key at a fixed iteration count, and writes scheme, count, salt and key
 * as a '$'-separated string, with salt and key in lowercase hex. VerifySecret splits that string,
 * checks each part, re-derives the key with the stored salt and count, and compares the keys in
 * constant time. Hex and Unhex are the matching text forms; Unhex accepts only the lowercase
 * digits Hex writes.
 */
#include "kestrel/project/secret_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace kestrel {

namespace {

constexpr const char* kHashScheme = "pbkdf2-sha256";
constexpr int kHashIterations = 100000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// A stored hash is outside input: a huge iteration count would stall every log-in.
constexpr long kMaxIterations = 10000000;

// Each byte becomes two digits, high nibble first: 0xA7 gives "a7".
std::string Hex(const unsigned char* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 15]);
    }
    return out;
}

// Text that is empty, of odd length, or contains uppercase or other characters is refused; `out`
// is cleared only after the length check.
bool Unhex(const std::string& text, std::vector<unsigned char>& out) {
    if (text.empty() || text.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        for (size_t j = i; j < i + 2; ++j) {
            const char c = text[j];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else
                return false;
        }
        out.push_back(static_cast<unsigned char>(value));
    }
    return true;
}

bool Derive(const std::string& secret, const unsigned char* salt, size_t salt_size, int iterations,
            unsigned char* out, size_t out_size) {
    return PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), salt,
                             static_cast<int>(salt_size), iterations, EVP_sha256(),
                             static_cast<int>(out_size), out) == 1;
}

}  // namespace

std::string HashSecret(const std::string& secret) {
    unsigned char salt[kSaltBytes];
    unsigned char hash[kHashBytes];
    // An empty string is the failure result for both the random source and the derivation.
    if (RAND_bytes(salt, sizeof salt) != 1) return {};
    if (!Derive(secret, salt, sizeof salt, kHashIterations, hash, sizeof hash)) return {};
    return std::string(kHashScheme) + "$" + std::to_string(kHashIterations) + "$" +
           Hex(salt, sizeof salt) + "$" + Hex(hash, sizeof hash);
}

bool VerifySecret(const std::string& secret, const std::string& stored) {
    // scheme$iterations$salt$hash
    const size_t a = stored.find('$');
    // A missing '$' carries npos forward, so any string with fewer than three separators ends with
    // c == npos and is refused.
    const size_t b = a == std::string::npos ? a : stored.find('$', a + 1);
    const size_t c = b == std::string::npos ? b : stored.find('$', b + 1);
    // compare(0, a, ...) requires the whole first field to equal the scheme, not just start with
    // it.
    if (c == std::string::npos || stored.compare(0, a, kHashScheme) != 0) return false;
    const std::string count = stored.substr(a + 1, b - a - 1);
    // At most eight digits keeps std::stol below 100000000, so it cannot overflow; the range check
    // then accepts 1 up to kMaxIterations. "100000" passes, while "0" and "99999999" are refused.
    if (count.empty() || count.size() > 8 ||
        count.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long iterations = std::stol(count);
    if (iterations < 1 || iterations > kMaxIterations) return false;
    std::vector<unsigned char> salt, expected;
    // Salt and hash must each be non-empty, even-length lowercase hex. The stored hash's length
    // sets how many bytes are derived and compared.
    if (!Unhex(stored.substr(b + 1, c - b - 1), salt) || !Unhex(stored.substr(c + 1), expected))
        return false;
    std::vector<unsigned char> actual(expected.size());
    if (!Derive(secret, salt.data(), salt.size(), static_cast<int>(iterations), actual.data(),
                actual.size()))
        return false;
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return CRYPTO_memcmp(actual.data(), expected.data(), actual.size()) == 0;
}

}  // namespace kestrel

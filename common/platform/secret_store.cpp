/*
 * Encrypts and decrypts short secrets with AES-256-GCM under a 32-byte key kept in a file,
 * creating that file once when allowed. LoadKey finds the key through SecretKeyPath and reads it.
 * Only when no file exists does it write a fresh random key through a temporary file and a hard
 * link. ProtectSecret lays out a random IV, the ciphertext and the tag in one buffer and
 * base64-encodes it after the prefix. UnprotectSecret undoes those steps, checking the tag before
 * any plain text is handed back. Key bytes live in SecretKey objects, wiped on destruction.
 */
#include "common/platform/secret_store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/platform/unique_fd.h"

namespace kestrel::platform {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kIvSize = 12;
// GCM ciphertext is as long as the plain text, so n plain bytes take 12 + n + 16 blob bytes; 5
// bytes give a 33-byte blob.
constexpr size_t kTagSize = 16;

// Key bytes are wiped when they go out of scope.
struct SecretKey {
    std::array<unsigned char, kKeySize> bytes{};
    ~SecretKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Creates the missing parents of `path` with mode 0700.
void MakeParentDirs(const std::string& path) {
    // Starts after index 0 so a leading slash does not yield an empty path. mkdir errors, such as
    // EEXIST for parents already there, are ignored. For /h/u/.config/kestrel/secret.key it makes
    // /h, /h/u, /h/u/.config and /h/u/.config/kestrel.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0700);
    }
}

bool ReadKeyFile(const std::string& path, SecretKey& key) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid()) return false;
    struct stat st {};
    // Any size but exactly 32 bytes counts as unreadable, so a truncated or padded key is never
    // used.
    if (::fstat(fd.Get(), &st) != 0 || st.st_size != static_cast<off_t>(kKeySize)) return false;
    size_t got = 0;
    while (got < kKeySize) {
        const ssize_t n = ::read(fd.Get(), key.bytes.data() + got, kKeySize - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file before 32 bytes also fails.
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// The new key is written to a private temporary file and linked into place, so a process that
// races us either sees no key file or a complete one, and only one key ever wins.
bool CreateKeyFile(const std::string& path) {
    MakeParentDirs(path);
    SecretKey key;
    if (RAND_bytes(key.bytes.data(), static_cast<int>(kKeySize)) != 1) return false;
    // The pid in the name keeps concurrent processes off each other's temporary file. A stale one
    // left by an earlier process with the same pid is removed first so that O_EXCL can succeed.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.Valid()) return false;
    // fsync before linking makes the key's bytes durable before its name can appear.
    const bool written =
        ::write(fd.Get(), key.bytes.data(), kKeySize) == static_cast<ssize_t>(kKeySize) &&
        ::fsync(fd.Get()) == 0;
    fd.Reset();
    // link, unlike rename, never replaces an existing key file. Losing the race gives EEXIST,
    // which counts as success, and LoadKey then reads the winner's key.
    const bool linked = written && (::link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST);
    ::unlink(tmp.c_str());
    return linked;
}

bool LoadKey(SecretKey& key, KeyCreation creation = KeyCreation::kAllowed) {
    const std::string path = SecretKeyPath();
    if (path.empty()) return false;
    // Reading comes first, so an existing key is used even under KeyCreation::kNever.
    if (ReadKeyFile(path, key)) return true;
    if (creation == KeyCreation::kNever) return false;
    if (::access(path.c_str(), F_OK) == 0)
        return false;  // present but unreadable or damaged: never replace it
    // Re-reading rather than keeping the generated bytes makes every process end up with whichever
    // key was linked into place.
    return CreateKeyFile(path) && ReadKeyFile(path, key);
}

std::string Base64Encode(const std::vector<unsigned char>& bytes) {
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes. A 33-byte blob takes 44 characters, and the resize drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

bool Base64Decode(std::string_view text, std::vector<unsigned char>& out) {
    // Only whole 4-character groups are accepted, and the loop below rejects any character outside
    // the base64 alphabet before the padding.
    if (text.empty() || text.size() % 4 != 0) return false;
    size_t pad = 0;
    while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
    for (size_t i = 0; i < text.size() - pad; ++i) {
        if (!IsBase64Char(text[i])) return false;
    }
    out.resize(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    // EVP_DecodeBlock also counts the bytes that padding characters stand for, so they are taken
    // off: a 4-character group with one '=' decodes to 3 bytes, of which 2 are kept.
    if (n < 0 || static_cast<size_t>(n) < pad) return false;
    out.resize(static_cast<size_t>(n) - pad);
    return true;
}

// The prefix is authenticated too, so a stored form cannot be relabelled as another version.
const unsigned char* Aad() {
    return reinterpret_cast<const unsigned char*>(kSecretPrefix.data());
}
int AadSize() {
    return static_cast<int>(kSecretPrefix.size());
}

}  // namespace

std::string SecretKeyPath() {
    if (const char* p = std::getenv("KESTREL_SECRET_KEY"); p != nullptr && *p != '\0') return p;
    if (const char* p = std::getenv("XDG_CONFIG_HOME"); p != nullptr && *p != '\0')
        return std::string(p) + "/kestrel/secret.key";
    if (const char* p = std::getenv("HOME"); p != nullptr && *p != '\0')
        return std::string(p) + "/.config/kestrel/secret.key";
    // With no known place, LoadKey fails and both directions report kSecretNoKey.
    return {};
}

int ProtectSecret(std::string_view plain, std::string& stored, KeyCreation creation) {
    // Cleared first so every failure return leaves `stored` empty, which the string-returning
    // overload relies on.
    stored.clear();
    // Returns before loading the key, so an empty value never creates a key file.
    if (plain.empty()) return kSecretOk;
    SecretKey key;
    if (!LoadKey(key, creation)) return kSecretNoKey;

    std::vector<unsigned char> blob(kIvSize + plain.size() + kTagSize);
    unsigned char* iv = blob.data();
    unsigned char* cipher = iv + kIvSize;
    unsigned char* tag = cipher + plain.size();
    // A fresh random IV on each call, so protecting the same text twice gives different stored
    // forms.
    if (RAND_bytes(iv, static_cast<int>(kIvSize)) != 1) return kSecretCipherError;

    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    int fin = 0;
    // The steps run in the order GCM needs: key and IV, then the prefix as authenticated data with
    // no output, then the plain text, then Final (which adds no bytes in this mode), and only then
    // the tag.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), iv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, Aad(), AadSize()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipher, &len,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipher + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) !=
            1) {
        return kSecretCipherError;
    }
    // A 5-byte secret gives 33 blob bytes, 44 base64 characters, and 49 characters with the
    // prefix.
    stored = std::string(kSecretPrefix) + Base64Encode(blob);
    OPENSSL_cleanse(blob.data(), blob.size());
    return kSecretOk;
}

std::string ProtectSecret(std::string_view plain) {
    std::string stored;
    ProtectSecret(plain, stored);
    return stored;
}

bool IsProtectedSecret(std::string_view stored) {
    // A shorter input compares unequal, because substr clamps the count.
    return stored.substr(0, kSecretPrefix.size()) == kSecretPrefix;
}

int UnprotectSecret(std::string_view stored, std::string& plain) {
    plain.clear();
    if (!IsProtectedSecret(stored)) {
        // Returned unchanged so that values written before encryption still load.
        plain.assign(stored);
        return kSecretOk;
    }
    std::vector<unsigned char> blob;
    // Decoding and the size check come before loading the key, so malformed text is reported as
    // such and never leads to key creation. The 28-byte minimum allows an empty ciphertext.
    if (!Base64Decode(stored.substr(kSecretPrefix.size()), blob) ||
        blob.size() < kIvSize + kTagSize) {
        return kSecretMalformed;
    }
    SecretKey key;
    if (!LoadKey(key)) return kSecretNoKey;

    const size_t cipher_size = blob.size() - kIvSize - kTagSize;
    unsigned char* iv = blob.data();
    unsigned char* cipher = iv + kIvSize;
    unsigned char* tag = cipher + cipher_size;
    std::string out(cipher_size, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());

    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    int fin = 0;
    // The expected tag must be set before DecryptFinal, which compares it; until then the text
    // written to `out` is not trusted.
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), iv) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, Aad(), AadSize()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), dst, &len, cipher, static_cast<int>(cipher_size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) !=
            1) {
        return kSecretCipherError;
    }
    if (EVP_DecryptFinal_ex(ctx.get(), dst + len, &fin) != 1) {
        // A failed check still leaves decrypted bytes in `out`, so they are wiped, and `plain`
        // stays empty.
        OPENSSL_cleanse(out.data(), out.size());
        return kSecretRejected;
    }
    plain = std::move(out);
    return kSecretOk;
}

}  // namespace kestrel::platform

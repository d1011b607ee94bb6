/*
 * Loads, checks and makes the update server's user records, each a password hashed with
 * PBKDF2-HMAC-SHA256. Load reads the whole file, skips blank lines and '#' lines, and hands every
 * other line to AddLine. AddLine splits the line into five colon fields, checks the scheme, the
 * iteration range and the hex salt and hash, and stores the entry in the map under the user name.
 * Check derives a hash from the offered password with the stored salt and iteration count, and
 * compares it in constant time. MakeUserLine builds a line in the same format with a fresh random
 * salt, so AddLine accepts its output.
 */
#include "tools/kestrel-update-server/user_list.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <vector>

#include "common/atomic_file.h"

namespace kestrel::updsrv {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// Upper bound on a line's iteration field; lines above it are rejected, which bounds the work one
// Check can cost.
constexpr int kMaxIterations = 10000000;

// Two lowercase digits per byte, high nibble first; for example, byte 0xA5 gives "a5".
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// An odd length fails at once. Each pair must be exactly two base-16 digits, and from_chars takes
// either case; a sign or an "0x" prefix fails. On failure `out` may hold the bytes decoded so far.
bool Unhex(std::string_view hex, std::string& out) {
    if (hex.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned v = 0;
        const auto r = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
        if (r.ec != std::errc() || r.ptr != hex.data() + i + 2) return false;
        out += static_cast<char>(v);
    }
    return true;
}

// Returns an empty string when OpenSSL fails. MakeUserLine tests for that, and Check treats it as
// a mismatch because its size is not kHashBytes.
std::string Derive(const std::string& password, const std::string& salt, int iterations) {
    std::string out(kHashBytes, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(),
                          static_cast<int>(out.size()),
                          reinterpret_cast<unsigned char*>(out.data())) != 1)
        return {};
    return out;
}

// Splits at ':' into exactly `n` fields.
bool Split(std::string_view line, std::vector<std::string_view>& parts, size_t n) {
    parts.clear();
    // Always pushes at least one field. An empty line gives one empty field, and a trailing colon
    // gives an empty last field; for example, "a:b:c:d:e:f" gives 6 fields and fails the count.
    for (;;) {
        const size_t colon = line.find(':');
        parts.push_back(line.substr(0, colon));
        if (colon == std::string_view::npos) break;
        line.remove_prefix(colon + 1);
    }
    return parts.size() == n;
}

}  // namespace

bool CUserList::AddLine(std::string_view line) {
    std::vector<std::string_view> f;
    // Field 0 is the user and must not be empty; field 1 must equal the scheme exactly.
    if (!Split(line, f, 5) || f[0].empty() || f[1] != kScheme) return false;
    Entry e;
    // The iteration count must fill the whole field, so a leading space, a '+' or trailing text
    // fails. It must also lie in 1..kMaxIterations.
    const auto r = std::from_chars(f[2].data(), f[2].data() + f[2].size(), e.iterations);
    if (r.ec != std::errc() || r.ptr != f[2].data() + f[2].size() || e.iterations < 1 ||
        e.iterations > kMaxIterations)
        return false;
    // The salt may be any non-empty length, but the hash must decode to exactly 32 bytes (64 hex
    // digits).
    if (!Unhex(f[3], e.salt) || e.salt.empty() || !Unhex(f[4], e.hash) ||
        e.hash.size() != kHashBytes)
        return false;
    // A repeated user name replaces the earlier entry.
    users_[std::string(f[0])] = std::move(e);
    return true;
}

int CUserList::Load(const std::string& path) {
    std::string text;
    if (ReadWholeFile(path, text) != 0) return -1;
    int number = 0;
    size_t at = 0;
    // Uses `<=` so a last line without '\n' is still read. After a final '\n', one empty line is
    // seen and skipped, then `at` passes the end.
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        ++number;
        // Strips a CR so files with CRLF line ends load the same.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        // `number` counts from 1, so a bad third line returns -4 and never collides with -1. Lines
        // before the bad one stay added.
        if (!AddLine(line)) return -(number + 1);
    }
    return 0;
}

// An unknown user returns false without deriving anything.
bool CUserList::Check(const std::string& user, const std::string& password) const {
    const auto it = users_.find(user);
    if (it == users_.end()) return false;
    const std::string derived = Derive(password, it->second.salt, it->second.iterations);
    return derived.size() == it->second.hash.size() &&
           CRYPTO_memcmp(derived.data(), it->second.hash.data(), derived.size()) == 0;
}

// The user must be non-empty and free of ':' because ':' separates the fields. The password is
// never stored, so it may contain ':'.
std::string MakeUserLine(const std::string& user, const std::string& password, int iterations) {
    std::string salt(kSaltBytes, '\0');
    if (user.empty() || user.find(':') != std::string::npos ||
        RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) !=
            1)
        return {};
    const std::string hash = Derive(password, salt, iterations);
    if (hash.empty()) return {};
    return user + ":" + std::string(kScheme) + ":" + std::to_string(iterations) + ":" + Hex(salt) +
           ":" + Hex(hash);
}

}  // namespace kestrel::updsrv

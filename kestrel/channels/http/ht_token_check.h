#pragma once
// Bearer tokens of the HTTP channel: which token, if any, an "Authorization" header presents.
// Channel thread only.
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrel/project/http_channel_settings.h"

namespace kestrel {

enum class HtAuth {
    kOpen,     // no tokens configured: every request is served as before
    kMissing,  // tokens configured, none presented (401)
    kInvalid,  // a token presented that matches none (401)
    kRead,     // a read token: reads served, "/set" refused (403)
    kWrite,    // a read-write token
};

struct HtIdentity {
    HtAuth auth = HtAuth::kOpen;
    std::string name;  // the token's name when one matched
};

class CHtTokenCheck {
  public:
    // Verified tokens remembered at once; when full the memory starts again.
    static constexpr size_t kMaxRemembered = 256;
    // Longer than any token the gateway makes; a longer header is not hashed at all.
    static constexpr size_t kMaxTokenLength = 512;

    void Configure(std::vector<HttpTokenEntry> tokens);
    bool configured() const { return !tokens_.empty(); }
    // `authorization` is the header's value, null when absent.
    HtIdentity Check(const char* authorization);

  private:
    // Each stored hash costs 100,000 PBKDF2 rounds to check, far too much per request. The
    // outcome is remembered under the SHA-256 of the presented token: that costs about a
    // microsecond, and equal digests mean the same token, so a hit needs no further compare.
    // Misses are remembered too, so one bad token repeated costs its PBKDF2 rounds once.
    static constexpr size_t kNoToken = static_cast<size_t>(-1);
    std::vector<HttpTokenEntry> tokens_;
    std::unordered_map<std::string, size_t> remembered_;  // digest -> index or kNoToken
};

}  // namespace kestrel

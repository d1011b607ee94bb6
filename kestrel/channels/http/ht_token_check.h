#pragma once
// Bearer tokens of the HTTP channel: which token, if any, an "Authorization" header presents.
// Channel thread only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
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
    // Unknown tokens remembered at once; when full that memory starts again.
    static constexpr size_t kMaxRemembered = 256;
    // Longer than any token the gateway makes; a longer header is not hashed at all.
    static constexpr size_t kMaxTokenLength = 512;
    // A peer address whose new tokens failed this often within the window has its further new
    // tokens refused without hashing them until the window ends.
    static constexpr int kMaxFailuresPerWindow = 5;
    static constexpr uint64_t kFailureWindowMs = 60000;
    static constexpr size_t kMaxPeersFollowed = 1024;  // beyond it the counts start again

    void Configure(std::vector<HttpTokenEntry> tokens);
    bool configured() const { return !tokens_.empty(); }
    // `authorization` is the header's value, null when absent; `peer` the client's address
    // (without port) and `now_ms` a monotonic time, for the failure counts.
    HtIdentity Check(const char* authorization, const std::string& peer, uint64_t now_ms);
    // Presented tokens compared with the stored hashes so far (each costs the PBKDF2 rounds).
    uint64_t tokens_hashed() const { return tokens_hashed_; }

  private:
    // Each stored hash costs 100,000 PBKDF2 rounds to check, far too much per request. The
    // outcome is remembered under the SHA-256 of the presented token: that costs about a
    // microsecond, and equal digests mean the same token, so a hit needs no further compare.
    // Misses are remembered too, so one bad token repeated costs its PBKDF2 rounds once; a
    // stream of made-up tokens is bounded per peer by the failure counts, and can never push the
    // valid tokens out of memory (there are at most as many as configured).
    struct Failures {
        uint64_t since_ms = 0;
        int count = 0;
    };
    std::vector<HttpTokenEntry> tokens_;
    std::unordered_map<std::string, size_t> known_;       // digest -> index into tokens_
    std::unordered_set<std::string> unknown_;             // digests that matched no token
    std::unordered_map<std::string, Failures> failures_;  // by peer address
    uint64_t tokens_hashed_ = 0;
};

}  // namespace kestrel

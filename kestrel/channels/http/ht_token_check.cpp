/*
 * Maps an Authorization header to an HtIdentity. It takes the Bearer token, uses its SHA-256
 * digest as a cache key in known_ and unknown_, and runs the costly VerifySecret over the stored
 * hashes only for a digest it has not seen. Those runs are limited per peer by failures_.
 * Configure clears every cache, because known_ holds indices into tokens_.
 */
#include "kestrel/channels/http/ht_token_check.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cstring>

#include "common/format.h"
#include "kestrel/core/log.h"
#include "kestrel/project/secret_hash.h"

namespace kestrel {

namespace {

constexpr const char kScheme[] = "Bearer";

// The token of "Bearer <token>" (scheme case-insensitive); empty when the header is not that.
std::string PresentedToken(const char* header) {
    constexpr size_t n = sizeof kScheme - 1;
    // The scheme must be followed directly by a space: "Bearer\tabc" gives nothing, while "bearer
    // abc  " gives "abc".
    if (strncasecmp(header, kScheme, n) != 0 || header[n] != ' ') return {};
    const char* p = header + n;
    while (*p == ' ') ++p;
    const char* end = p + std::strlen(p);
    while (end > p && (end[-1] == ' ' || end[-1] == '\t')) --end;
    // A token longer than kMaxTokenLength is never hashed and reads as invalid.
    if (end == p || static_cast<size_t>(end - p) > CHtTokenCheck::kMaxTokenLength) return {};
    return std::string(p, end);
}

std::string Digest(const std::string& token) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // A digest failure returns empty text, which Check treats as an invalid token.
    if (EVP_Digest(token.data(), token.size(), md, &size, EVP_sha256(), nullptr) != 1) return {};
    return std::string(reinterpret_cast<const char*>(md), size);
}

}  // namespace

void CHtTokenCheck::Configure(std::vector<HttpTokenEntry> tokens) {
    tokens_ = std::move(tokens);
    known_.clear();
    unknown_.clear();
    failures_.clear();
}

HtIdentity CHtTokenCheck::Check(const char* authorization, const std::string& peer,
                                uint64_t now_ms) {
    // With no tokens configured, the default identity, kOpen, is returned.
    if (tokens_.empty()) return {};
    if (authorization == nullptr) return {HtAuth::kMissing, {}};
    const std::string token = PresentedToken(authorization);
    if (token.empty()) return {HtAuth::kInvalid, {}};
    const std::string digest = Digest(token);
    if (digest.empty()) return {HtAuth::kInvalid, {}};
    auto it = known_.find(digest);
    if (it == known_.end()) {
        // A digest already known to be bad is refused at once and does not count as a new failure.
        if (unknown_.count(digest) != 0) return {HtAuth::kInvalid, {}};
        // Once kMaxPeersFollowed peers are followed, a new peer clears all counts.
        if (failures_.size() >= kMaxPeersFollowed && failures_.count(peer) == 0) failures_.clear();
        Failures& failed = failures_[peer];
        // A fresh entry has since_ms 0, so its first use starts a window at now_ms. Example:
        // failures at 1000 ms and then at 62000 ms start the count again.
        if (now_ms - failed.since_ms >= kFailureWindowMs) failed = {now_ms, 0};
        // While the limit holds, new tokens from this peer are neither hashed nor remembered.
        if (failed.count >= kMaxFailuresPerWindow) return {HtAuth::kInvalid, {}};
        size_t found = tokens_.size();
        ++tokens_hashed_;
        for (size_t i = 0; i < tokens_.size() && found == tokens_.size(); ++i)
            if (VerifySecret(token, tokens_[i].hash)) found = i;
        if (found == tokens_.size()) {
            // The warning is logged once per window, at exactly the fifth failure.
            if (++failed.count == kMaxFailuresPerWindow)
                Log(kLogWarning, "Http",
                    FormatText("HTTP tokens: %d unknown tokens from %s; its new tokens are refused "
                               "unchecked for %llu s.",
                               kMaxFailuresPerWindow, peer.c_str(),
                               static_cast<unsigned long long>(kFailureWindowMs / 1000)));
            // When the memory of unknown digests is full, it is cleared as a whole.
            if (unknown_.size() >= kMaxRemembered) unknown_.clear();
            unknown_.insert(digest);
            return {HtAuth::kInvalid, {}};
        }
        // Only matches enter known_, and each maps to the index of the first stored hash that
        // verified.
        it = known_.emplace(digest, found).first;
    }
    const HttpTokenEntry& entry = tokens_[it->second];
    return {entry.scope == HttpTokenScope::kWrite ? HtAuth::kWrite : HtAuth::kRead, entry.name};
}

}  // namespace kestrel

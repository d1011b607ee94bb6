/*
 * Parses allow-list text into address ranges, matches peer addresses against them, formats socket
 * addresses as text and limits how often a refused peer is logged. Parse builds a fresh range
 * vector and swaps it in only when every entry is valid. IPv4-mapped IPv6 forms are folded to IPv4
 * both for ranges and for peers, so one IPv4 rule covers a peer whichever form the listener
 * reports.
 */
#include "kestrel/net/address_allow_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "common/format.h"
#include "kestrel/core/log.h"

namespace kestrel {

namespace {

constexpr std::string_view kSeparators = " \t\r\n,;";

// ::ffff:a.b.c.d
bool IsMappedV4(const uint8_t* b) {
    static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(b, kPrefix, sizeof kPrefix) == 0;
}

// Compares the first `prefix` bits: whole bytes with memcmp, then the top `prefix % 8` bits of the
// next byte. For prefix 20 that is 2 bytes plus the top 4 bits of byte 2 (mask 0xf0). Prefix 0
// compares nothing and matches every address.
bool PrefixMatches(const uint8_t* a, const uint8_t* b, int prefix) {
    const int whole = prefix / 8;
    if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
    const int rest = prefix % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

bool AddressAllowList::Parse(std::string_view text, std::string* bad_entry) {
    std::vector<Range> ranges;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = text.find_first_not_of(kSeparators, pos);
        if (start == std::string_view::npos) break;
        // A run of separators ends an entry, so empty entries such as ",," are skipped.
        size_t end = text.find_first_of(kSeparators, start);
        if (end == std::string_view::npos) end = text.size();
        const std::string entry(text.substr(start, end - start));
        pos = end;

        Range range;
        const size_t slash = entry.find('/');
        const std::string address = entry.substr(0, slash);
        // A colon selects IPv6 and its absence IPv4; inet_pton then decides whether the text is
        // valid for that family.
        range.v6 = address.find(':') != std::string::npos;
        const int max_prefix = range.v6 ? 128 : 32;
        bool ok =
            inet_pton(range.v6 ? AF_INET6 : AF_INET, address.c_str(), range.bytes.data()) == 1;
        range.prefix = max_prefix;
        if (ok && slash != std::string::npos) {
            const std::string digits = entry.substr(slash + 1);
            // Digits only and at most three, so stoi cannot throw or overflow. A slash with
            // nothing after it fails the entry.
            ok = !digits.empty() && digits.size() <= 3 &&
                 digits.find_first_not_of("0123456789") == std::string::npos;
            if (ok) range.prefix = std::stoi(digits);
            ok = ok && range.prefix <= max_prefix;
        }
        if (!ok) {
            if (bad_entry != nullptr) *bad_entry = entry;
            return false;
        }
        // "::ffff:10.0.0.0/104" means an IPv4 range; keep one form of it.
        if (range.v6 && IsMappedV4(range.bytes.data()) && range.prefix >= 96) {
            std::memmove(range.bytes.data(), range.bytes.data() + 12, 4);
            std::memset(range.bytes.data() + 4, 0, 12);
            range.v6 = false;
            range.prefix -= 96;
        }
        ranges.push_back(range);
    }
    ranges_ = std::move(ranges);
    // A successful parse also clears a Nobody() list. Text with no entries leaves an empty list,
    // which admits everyone.
    nobody_ = false;
    return true;
}

bool AddressAllowList::Matches(bool v6, const uint8_t* bytes) const {
    if (v6 && IsMappedV4(bytes)) {
        v6 = false;
        bytes += 12;
    }
    for (const Range& r : ranges_)
        if (r.v6 == v6 && PrefixMatches(r.bytes.data(), bytes, r.prefix)) return true;
    return false;
}

bool AddressAllowList::Admits(const sockaddr* address) const {
    if (empty()) return true;
    if (address == nullptr) return false;
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return Matches(false, reinterpret_cast<const uint8_t*>(&in->sin_addr));
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        return Matches(true, in6->sin6_addr.s6_addr);
    }
    return false;
}

bool AddressAllowList::Admits(std::string_view address) const {
    if (empty()) return true;
    const std::string text(address);
    uint8_t bytes[16] = {};
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return Matches(false, bytes);
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return Matches(true, bytes);
    return false;
}

std::string PeerAddressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address == nullptr) return {};
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                  sizeof text);
    } else if (address->sa_family == AF_INET6) {
        const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
        if (IsMappedV4(b))
            inet_ntop(AF_INET, b + 12, text, sizeof text);
        else
            inet_ntop(AF_INET6, b, text, sizeof text);
    }
    return text;
}

std::string PeerEndpointText(const sockaddr* address) {
    if (address == nullptr) return {};
    int port = 0;
    if (address->sa_family == AF_INET)
        port = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    else if (address->sa_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    return PeerAddressText(address) + ":" + std::to_string(port);
}

bool CRefusedPeerLog::Note(const char* source, const std::string& server,
                           const std::string& address, uint64_t now_ms) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = last_ms_.find(address);
        // A now_ms below the stored time wraps the unsigned difference to a large value, so that
        // peer is logged again.
        if (it != last_ms_.end() && now_ms - it->second < kQuietMs) return false;
        // Only a new address can grow the table. At 4096 entries the table is cleared whole, so
        // every address may be logged once more.
        if (it == last_ms_.end() && last_ms_.size() >= kMaxAddresses) last_ms_.clear();
        last_ms_[address] = now_ms;
    }
    // The log line is written outside the lock, so a slow log does not hold up other threads that
    // are noting peers.
    Log(kLogWarning, source,
        FormatText("%s: connection from %s refused (not in the address allow-list)", server.c_str(),
                   address.c_str()));
    return true;
}

}  // namespace kestrel

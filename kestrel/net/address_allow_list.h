#pragma once
// The peer addresses a server admits, as ranges in CIDR form (IPv4 and IPv6), and the log line of
// a refused peer. An empty list admits everyone, so a server without one behaves as it always did.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrel {

class AddressAllowList {
  public:
    // Entries separated by blanks, commas or semicolons: "10.0.0.0/8 192.168.1.7 fd00::/8"; a bare
    // address is a range of one. On a bad entry: false, `bad_entry` names it and the list stays
    // as it was.
    bool Parse(std::string_view text, std::string* bad_entry = nullptr);
    // A list that admits no one: what a list whose text does not parse stands for, so a typing
    // error never opens a server to everyone.
    static AddressAllowList Nobody() {
        AddressAllowList list;
        list.nobody_ = true;
        return list;
    }
    bool empty() const { return ranges_.empty() && !nobody_; }
    size_t size() const { return ranges_.size(); }

    // An IPv4-mapped IPv6 peer (::ffff:a.b.c.d, as a dual-stack listener reports it) is matched
    // as its IPv4 address. A peer of another family, or none, is refused by a non-empty list.
    bool Admits(const sockaddr* address) const;
    // The same for an address in text form (dotted IPv4 or IPv6).
    bool Admits(std::string_view address) const;

  private:
    struct Range {
        bool v6 = false;
        std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4
        int prefix = 0;
    };
    bool Matches(bool v6, const uint8_t* bytes) const;

    std::vector<Range> ranges_;
    bool nobody_ = false;
};

// The text of a socket address: dotted IPv4, IPv6, or IPv4 for an IPv4-mapped IPv6 address.
std::string PeerAddressText(const sockaddr* address);
// "<address>:<port>" of a socket address, the address as PeerAddressText gives it.
std::string PeerEndpointText(const sockaddr* address);

// Refused peers in the log, one line per address per minute, so a scanner knocking on a port
// does not flood it. Any thread.
class CRefusedPeerLog {
  public:
    static constexpr uint64_t kQuietMs = 60000;
    static constexpr size_t kMaxAddresses = 4096;  // beyond: the table starts again

    // Logs "<server>: connection from <address> refused (not in the address allow-list)" under
    // `source` unless that address was logged within the last minute (uptime `now_ms`).
    // True when it logged.
    bool Note(const char* source, const std::string& server, const std::string& address,
              uint64_t now_ms);

  private:
    std::mutex mu_;
    std::unordered_map<std::string, uint64_t> last_ms_;
};

}  // namespace kestrel

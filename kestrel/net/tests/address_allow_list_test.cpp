// The allow-list's texts and what they admit: IPv4 and IPv6 ranges, bare addresses, IPv4-mapped
// peers of a dual-stack listener, and the entries that are refused with their text.
#include "kestrel/net/address_allow_list.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace kestrel {
namespace {

TEST(AddressAllowList, RangesAdmitTheirPeersOnly) {
    struct Case {
        const char* list;
        const char* peer;
        bool admitted;
    };
    // Each case parses its list into a fresh AddressAllowList, so entries of one case never carry
    // over into the next.
    const Case cases[] = {
        {"", "203.0.113.9", true},  // no list: everyone, as before
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.0/25", "192.168.1.127", true},
        {"192.168.1.0/25", "192.168.1.128", false},
        {"192.168.1.7", "192.168.1.7", true},  // a bare address is a range of one
        {"192.168.1.7", "192.168.1.8", false},
        {"0.0.0.0/0", "198.51.100.1", true},
        {"10.0.0.1/32; 10.0.0.2 ,10.0.0.3", "10.0.0.3", true},
        {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/8", "fe80::1", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"::1", "::1", true},
        {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // a dual-stack listener's IPv4 peer
        {"::ffff:10.0.0.0/104", "10.9.9.9", true},
        {"10.0.0.0/8", "::1", false},  // families never match each other
        {"::/0", "10.0.0.1", false},
        {"10.0.0.0/8", "not an address", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " <- " + c.peer);
        AddressAllowList list;
        // Every list text here parses, the empty one included.
        ASSERT_TRUE(list.Parse(c.list));
        EXPECT_EQ(list.Admits(c.peer), c.admitted);
    }
}

TEST(AddressAllowList, SocketAddressesAreMatchedLikeTheirText) {
    AddressAllowList list;
    ASSERT_TRUE(list.Parse("10.0.0.0/8"));
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr);
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:10.1.2.3", &mapped.sin6_addr);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fd00::1", &v6.sin6_addr);
    EXPECT_TRUE(list.Admits(reinterpret_cast<const sockaddr*>(&v4)));
    EXPECT_TRUE(list.Admits(reinterpret_cast<const sockaddr*>(&mapped)));
    EXPECT_FALSE(list.Admits(reinterpret_cast<const sockaddr*>(&v6)));
    // A null socket address is refused rather than matched.
    EXPECT_FALSE(list.Admits(static_cast<const sockaddr*>(nullptr)));
    EXPECT_EQ(PeerAddressText(reinterpret_cast<const sockaddr*>(&mapped)), "10.1.2.3");
    EXPECT_EQ(PeerAddressText(reinterpret_cast<const sockaddr*>(&v6)), "fd00::1");
    // Nobody() is a list that admits no peer at all, unlike the empty parsed list above.
    EXPECT_FALSE(AddressAllowList::Nobody().Admits("10.1.2.3"));
}

TEST(AddressAllowList, ABadEntryIsNamedAndTheListStaysAsItWas) {
    const char* bad[] = {"10.0.0.0/33", "10.0.0/8",    "fd00::/129",   "10.0.0.0/",
                         "10.0.0.0/-1", "10.0.0.0/8x", "host.example", "1.2.3.4/0008"};
    for (const char* entry : bad) {
        SCOPED_TRACE(entry);
        AddressAllowList list;
        ASSERT_TRUE(list.Parse("192.168.0.0/16"));
        std::string named;
        // The valid entry before the bad one must not be taken in either: a failed Parse changes
        // nothing.
        EXPECT_FALSE(list.Parse(std::string("10.1.1.1 ") + entry, &named));
        EXPECT_EQ(named, entry);
        EXPECT_TRUE(list.Admits("192.168.3.4"));
        EXPECT_FALSE(list.Admits("10.1.1.1"));
    }
}

}  // namespace
}  // namespace kestrel

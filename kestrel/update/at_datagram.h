#pragma once
// The UDP probe datagram of the update link: magic 0xEA33EB55, length (payload + 12), type, sub,
// 8 reserved bytes, the payload and a CRC-32 over offsets 4 to the end of the payload (0: none
// given). A probe is 24 bytes with type 0, no payload and no CRC. Pure: no sockets.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrel {

constexpr uint32_t kATProbeMagic = 0xEA33EB55;
constexpr size_t kATDatagramHeader = 20;  // magic, length, type, sub, reserved
constexpr size_t kATProbeSize = 24;

// `with_crc` false writes 0 (probes send no checksum).
std::vector<uint8_t> EncodeATDatagram(uint16_t type, const uint8_t* payload, size_t n,
                                      bool with_crc);
// A datagram counts (as a probe for the server, as an answer for the client) when it has at
// least 24 bytes, the magic, at least its length + 12 bytes and a CRC that is 0 or matches.
bool IsValidATDatagram(const uint8_t* p, size_t n);

}  // namespace kestrel

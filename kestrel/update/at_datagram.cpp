/*
 * Builds and checks the probe datagram byte by byte, in little-endian order. The vector starts
 * zeroed, so sub and the reserved bytes stay 0.
 */
#include "kestrel/update/at_datagram.h"

#include "common/byte_order.h"
#include "common/checksum.h"

namespace kestrel {

namespace {

constexpr size_t kLengthBias = 12;  // the length word counts type, sub, reserved and payload
constexpr size_t kCrcStart = 4;

}  // namespace

std::vector<uint8_t> EncodeATDatagram(uint16_t type, const uint8_t* payload, size_t n,
                                      bool with_crc) {
    // Example: a probe with n = 0 is 24 bytes long, with a length word of 12 and its CRC at offset
    // 20.
    std::vector<uint8_t> d(kATDatagramHeader + n + 4);
    StoreLE<uint32_t>(d.data(), kATProbeMagic);
    StoreLE<uint32_t>(d.data() + 4, static_cast<uint32_t>(n + kLengthBias));
    StoreLE<uint16_t>(d.data() + 8, type);
    if (n > 0) std::copy(payload, payload + n, d.begin() + kATDatagramHeader);
    const size_t end = kATDatagramHeader + n;
    // For a probe with a CRC, offsets 4 to 19 are covered.
    const uint32_t crc = with_crc ? Crc32(d.data() + kCrcStart, end - kCrcStart) : 0;
    StoreLE<uint32_t>(d.data() + end, crc);
    return d;
}

bool IsValidATDatagram(const uint8_t* p, size_t n) {
    if (n < kATProbeSize || LoadLE<uint32_t>(p) != kATProbeMagic) return false;
    const uint64_t length = LoadLE<uint32_t>(p + 4);
    // The CRC sits at offset length + 8 and ends at length + 12, so requiring n of at least length
    // + 12 keeps the read below inside p.
    if (length < kLengthBias || n < length + kLengthBias) return false;
    const size_t end = static_cast<size_t>(length) + 8;  // the CRC follows the payload
    const uint32_t crc = LoadLE<uint32_t>(p + end);
    return crc == 0 || crc == Crc32(p + kCrcStart, end - kCrcStart);
}

}  // namespace kestrel

/*
 * Builds a random GUID from four 32-bit draws of std::random_device, sets its version and variant
 * bits, and prints it as upper-case hex in 8-4-4-4-12 groups.
 */
#include "kestrel/project/guid_text.h"

#include <cstdint>
#include <random>

#include "common/format.h"

namespace kestrel {

std::string NewGuidText() {
    std::random_device rd;
    uint8_t b[16];
    for (int i = 0; i < 16; i += 4) {
        const uint32_t r = rd();
        for (int k = 0; k < 4; ++k) b[i + k] = static_cast<uint8_t>(r >> (8 * k));
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // random (version 4) GUID
    // Variant bits: the top two bits of byte 8 become 10.
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    const uint32_t d1 = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    const unsigned d2 = unsigned(b[4]) << 8 | b[5];
    const unsigned d3 = unsigned(b[6]) << 8 | b[7];
    return FormatText("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", d1, d2, d3, b[8], b[9],
                      b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace kestrel

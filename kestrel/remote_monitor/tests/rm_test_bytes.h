#pragma once
// Byte fixtures written field by field from the protocol's tables, independent of the archive
// and the frame writer under test.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/checksum.h"

namespace kestrel::rmtest {

using Bytes = std::vector<uint8_t>;

struct Fixture {
    Bytes b;
    Fixture& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Fixture& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    Fixture& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    Fixture& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    Fixture& i64(int64_t v) {
        return u32(static_cast<uint32_t>(v))
            .u32(static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
    }
    Fixture& f64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        return i64(static_cast<int64_t>(bits));
    }
    Fixture& str(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Fixture& raw(const Bytes& more) {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
};

// A frame as the table lays it out: magic, length word, kind, sub, 0, seq, 0, flags, payload,
// CRC-16/MODBUS over offsets 4.. high byte first, tail.
inline Bytes Frame(uint32_t kind, const Bytes& payload, uint32_t sub = 0, uint32_t seq = 0,
                   uint32_t flags = 0) {
    Fixture f;
    f.u32(0x90EB90EB).u32(static_cast<uint32_t>(24 + payload.size())).u32(kind).u32(sub).u32(0);
    f.u32(seq).u32(0).u32(flags).raw(payload);
    const uint16_t crc = Crc16Modbus(f.b.data() + 4, f.b.size() - 4);
    f.u8(crc >> 8).u8(crc & 0xFF).u32(0x09D709D7);
    return f.b;
}

// A compressed frame: stated length, then the zlib stream of `payload`.
inline Bytes CompressedFrame(uint32_t kind, const Bytes& payload, uint32_t stated) {
    uLongf n = compressBound(payload.size());
    Bytes z(n);
    compress(z.data(), &n, payload.data(), payload.size());
    z.resize(n);
    Fixture body;
    body.u32(stated).raw(z);
    return Frame(kind, body.b, 0, 0, 1);
}

}  // namespace kestrel::rmtest

#pragma once
// The 23 data encodings of a Modbus-mapped tag in both directions: tag value -> register bytes
// of a read answer, register bytes of a write request -> value to write. Pure functions over
// bytes; nothing here knows about sockets or the register map.
#include <cstddef>
#include <cstdint>

#include "kestrel/tagdb/tag_value.h"

namespace kestrel {

enum ModbusEncoding : uint16_t {
    kEncBit = 0,
    kEncU16HighLow = 1,
    kEncS16HighLow = 2,
    kEncU16LowHigh = 3,
    kEncS16LowHigh = 4,
    kEncU32First = 5,  // 5..12: 32-bit integers, odd unsigned, even signed
    kEncU32Last = 12,
    kEncF32First = 13,  // 13..16: single precision
    kEncF32Last = 16,
    kEncF64BigEndian = 17,
    kEncF64LittleEndian = 18,
    kEncF64WordSwapped = 19,
    kEncText = 20,
    kEncReserve = 21,
    kEncTextSwapped = 22,
};
constexpr uint16_t kEncodingCount = 23;

// Outcomes of DecodeRegisters.
constexpr int kDecodeTooShort = -1;   // fewer data bytes than the encoding needs (or unknown code)
constexpr int kDecodeNoCount = -2;    // text or block encoding with a register count of 0
constexpr int kDecodeNotFinite = -3;  // a float bit pattern of NaN or an infinity

// The label shown for an encoding in the tag dialog; codes above 22 show as code 0.
const char* EncodingLabel(uint16_t encoding);

// How many registers a tag of `encoding` spans from its address: 1, 2 or 4 for the numbers, the
// register count for the texts and blocks (at least 1: a write still finds the tag there), 1 for
// a bit tag and for a code above 22.
int RegisterWidth(uint16_t encoding, uint16_t count);

// Writes a tag's registers into a read answer. `out` points at the tag's first register and
// `room` registers are left in the requested range. Fixed-size encodings are written only when
// they fit whole; text encodings are cut at the end of the range. Returns the registers written
// (0: the tag contributes nothing). The caller has cleared the answer.
int EncodeRegisters(uint16_t encoding, uint16_t count, const TagValue& value, uint8_t* out,
                    int room);

// The bit a tag shows as a coil, discrete input or bit of a bit register: the least
// significant bit of the value's integer form.
int TagBit(const TagValue& value);

// Builds the value to write from the register data of a request: `offset` is the byte offset
// of the tag's first register, `length` the number of data bytes. Returns 0 or a kDecode* code.
int DecodeRegisters(uint16_t encoding, uint16_t count, const uint8_t* data, int offset, int length,
                    Value& out);

}  // namespace kestrel

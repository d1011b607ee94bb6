#pragma once
// Recognising Modbus TCP frames in a received block. Pure functions over bytes: every step is a
// bounds check, and a block that holds no complete frame simply yields none.
#include <cstddef>
#include <cstdint>

namespace kestrel {

// MBAP header fields (all multi-byte numbers big-endian).
constexpr size_t kMbTransaction = 0;
constexpr size_t kMbLength = 4;  // bytes that follow this field
constexpr size_t kMbUnit = 6;
constexpr size_t kMbFunction = 7;
constexpr size_t kMbAddress = 8;
constexpr size_t kMbQuantity = 10;  // also the value of codes 5 and 6
constexpr size_t kMbByteCount = 12;
constexpr size_t kMbData = 13;

inline uint16_t LoadBE16(const uint8_t* p) {
    return static_cast<uint16_t>((static_cast<uint16_t>(p[0]) << 8) | p[1]);
}
inline void StoreBE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Length of the complete frame that starts at `p` with `n` bytes left, or 0 when none does:
// too few bytes for the header, the length field or the length the function code implies, or
// a function code the server does not serve. The length field only has to be covered, unless
// `exact` asks that it match the frame (see FindNextFrame).
size_t FrameLengthAt(const uint8_t* p, size_t n, bool exact = false);

struct FrameSpan {
    size_t offset = 0;
    size_t length = 0;
};

// Latest-request mode: steps over the complete frames that follow one another from the block
// start and returns the last one. False when the block does not start with a frame.
// `whole_block` tells whether that frame is the entire block.
bool FindLatestFrame(const uint8_t* p, size_t n, FrameSpan& frame, bool& whole_block);

// Scan mode: the first complete frame that starts at or after `from`, trying each byte
// position; false when fewer than 7 bytes remain without one. Here the length field must match
// the frame: one byte before any real request, the protocol id's low byte and the length's
// high byte read as a length of 0 and the unit id as a function code, so a looser check takes
// that phantom frame for the request whenever the unit id is 1 to 6.
bool FindNextFrame(const uint8_t* p, size_t n, size_t from, FrameSpan& frame);

}  // namespace kestrel

#pragma once
// Recognising Modbus TCP frames in the bytes a connection received. Pure functions over bytes:
// every step is a bounds check, and each answer says whether a frame is complete, could still be
// completed by bytes yet to come, or never will be.
#include <cstddef>
#include <cstdint>

#include "common/decode_status.h"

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
// The largest frame the length field can describe. A beginning is never kept beyond it.
constexpr size_t kMbMaxFrame = kMbUnit + 0xFFFF;

inline uint16_t LoadBE16(const uint8_t* p) {
    return static_cast<uint16_t>((static_cast<uint16_t>(p[0]) << 8) | p[1]);
}
inline void StoreBE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Whether a frame starts at `p` with `n` bytes left. The function code gives the frame's size
// (codes 1-6: 12; 15 and 16: from the quantity and byte count) and the length field must agree
// with it: a looser check finds phantom frames one byte before real ones, and a length field
// that disagrees leaves no way to tell where the next frame starts. kOk: `length` is the size.
// kNeedMore: the bytes so far can begin a frame. kMalformed: a function code the server does
// not serve, or a length field that cannot or does not match.
DecodeStatus FrameAt(const uint8_t* p, size_t n, size_t& length);

struct FrameSpan {
    size_t offset = 0;
    size_t length = 0;
};

// Latest-request mode: the complete frames that follow one another from the start of a block.
struct FrameRun {
    size_t count = 0;  // complete frames stepped over
    FrameSpan last;    // the last of them, when count > 0
    size_t rest = 0;   // where the run ended
    // What follows the run: kOk nothing, kNeedMore the beginning of a frame (keep it for the
    // next read), kMalformed bytes that begin none.
    DecodeStatus tail = DecodeStatus::kOk;
};
FrameRun FindLatestFrames(const uint8_t* p, size_t n);

// Scan mode: tries each position from `from` on. kOk: `frame` is the first complete frame.
// kNeedMore: none is complete, and `frame.offset` is the first position that can still begin
// one (keep from there). kMalformed: no position left can begin a frame.
DecodeStatus FindNextFrame(const uint8_t* p, size_t n, size_t from, FrameSpan& frame);

}  // namespace kestrel

/*
 * Finds where Modbus TCP frames begin and end in received bytes. FrameAt sizes a single frame from
 * its function code and checks that size against the length field. FindLatestFrames steps through
 * frames laid end to end from the start of a block, while FindNextFrame slides one byte at a time
 * until some position can begin a frame.
 */
#include "kestrel/channels/modbus/mb_frame.h"

namespace kestrel {

namespace {

constexpr size_t kFixedFrame = 12;                        // codes 1 to 6
constexpr uint16_t kFixedLength = kFixedFrame - kMbUnit;  // their length field
// For code 15 with a quantity up to 2000, the frame size follows the byte count field; from 2001
// on, it is (quantity+7)/8 data bytes.
constexpr uint16_t kCoilsByByteCount = 2001;  // code 15 below this: trust the byte count
// For code 16 with a quantity up to 125, the size follows the byte count; from 126 on, it is 2 ×
// quantity data bytes, so quantity 200 gives a 413-byte frame.
constexpr uint16_t kRegsByByteCount = 126;    // code 16 below this: trust the byte count

}  // namespace

DecodeStatus FrameAt(const uint8_t* p, size_t n, size_t& length) {
    // Any remainder shorter than six bytes counts as a possible beginning, so a short tail is
    // never reported as malformed.
    if (n < kMbLength + 2) return DecodeStatus::kNeedMore;
    const uint16_t declared = LoadBE16(p + kMbLength);
    if (declared < kFixedLength) return DecodeStatus::kMalformed;  // shorter than any frame
    if (n < kMbFunction + 1) return DecodeStatus::kNeedMore;
    size_t frame = 0;
    switch (p[kMbFunction]) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
            frame = kFixedFrame;
            break;
        case 15:
        case 16: {
            if (n < kMbData) return DecodeStatus::kNeedMore;
            const uint16_t q = LoadBE16(p + kMbQuantity);
            const size_t byte_count = p[kMbByteCount];
            if (p[kMbFunction] == 15)
                frame = kMbData + (q < kCoilsByByteCount ? byte_count : (q + 7u) / 8u);
            else
                frame = kMbData + (q < kRegsByByteCount ? byte_count : 2u * q);
            break;
        }
        default:
            return DecodeStatus::kMalformed;
    }
    // The length field counts from the unit byte: a code 16 frame with byte count 4 is 17 bytes
    // and needs a length field of 11.
    if (kMbUnit + declared != frame) return DecodeStatus::kMalformed;
    if (n < frame) return DecodeStatus::kNeedMore;
    length = frame;
    return DecodeStatus::kOk;
}

FrameRun FindLatestFrames(const uint8_t* p, size_t n) {
    FrameRun run;
    while (run.rest < n) {
        size_t length = 0;
        run.tail = FrameAt(p + run.rest, n - run.rest, length);
        if (run.tail != DecodeStatus::kOk) return run;
        run.last = FrameSpan{run.rest, length};
        ++run.count;
        run.rest += length;
    }
    run.tail = DecodeStatus::kOk;
    return run;
}

DecodeStatus FindNextFrame(const uint8_t* p, size_t n, size_t from, FrameSpan& frame) {
    for (size_t pos = from; pos < n; ++pos) {
        size_t length = 0;
        const DecodeStatus status = FrameAt(p + pos, n - pos, length);
        // Positions that cannot begin a frame are skipped one byte at a time.
        if (status == DecodeStatus::kMalformed) continue;
        frame = FrameSpan{pos, length};
        return status;
    }
    // Reached only when `from` is at or past `n`, since any position within six bytes of the end
    // yields kNeedMore.
    return DecodeStatus::kMalformed;
}

}  // namespace kestrel

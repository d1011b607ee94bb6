#include "kestrel/channels/modbus/mb_frame.h"

namespace kestrel {

namespace {

constexpr size_t kMinScanBytes = 7;
constexpr size_t kFixedFrame = 12;            // codes 1 to 6
constexpr uint16_t kCoilsByByteCount = 2001;  // code 15 below this: trust the byte count
constexpr uint16_t kRegsByByteCount = 126;    // code 16 below this: trust the byte count

}  // namespace

size_t FrameLengthAt(const uint8_t* p, size_t n, bool exact) {
    if (n < kMbFunction + 1) return 0;
    const size_t declared = kMbUnit + LoadBE16(p + kMbLength);
    if (n < declared) return 0;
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
        case 15: {
            if (n < kMbData) return 0;
            const uint16_t q = LoadBE16(p + kMbQuantity);
            frame = kMbData + (q < kCoilsByByteCount ? p[kMbByteCount] : (q + 7u) / 8u);
            break;
        }
        case 16: {
            if (n < kMbData) return 0;
            const uint16_t q = LoadBE16(p + kMbQuantity);
            frame = kMbData + (q < kRegsByByteCount ? p[kMbByteCount] : 2u * q);
            break;
        }
        default:
            return 0;
    }
    if (exact && declared != frame) return 0;
    return n >= frame ? frame : 0;
}

bool FindLatestFrame(const uint8_t* p, size_t n, FrameSpan& frame, bool& whole_block) {
    bool found = false;
    size_t pos = 0;
    while (n - pos >= kMbUnit) {
        const size_t len = FrameLengthAt(p + pos, n - pos);
        if (len == 0) break;
        frame = FrameSpan{pos, len};
        found = true;
        pos += len;
    }
    whole_block = found && frame.offset == 0 && frame.length == n;
    return found;
}

bool FindNextFrame(const uint8_t* p, size_t n, size_t from, FrameSpan& frame) {
    for (size_t pos = from; pos < n && n - pos >= kMinScanBytes; ++pos) {
        const size_t len = FrameLengthAt(p + pos, n - pos, true);
        if (len != 0) {
            frame = FrameSpan{pos, len};
            return true;
        }
    }
    return false;
}

}  // namespace kestrel

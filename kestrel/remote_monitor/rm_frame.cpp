/*
 * Builds outgoing remote monitor frames. BeginFrame writes the eight-word header with the length
 * and flags words left zero, and the caller appends the payload. FinishFrame may compress the
 * payload, then fills in the flags and length words and appends the two checksum bytes and the
 * tail word. EncodeFrame runs all three steps for a payload that is already complete.
 */
#include "kestrel/remote_monitor/rm_frame.h"

#include <cstring>

#include "common/byte_order.h"
#include "common/checksum.h"

namespace kestrel {

// The words go in this order: magic, length, kind, sub, 0, seq, 0, flags, so the header is 32
// bytes.
CFSArchive BeginFrame(uint32_t kind, uint32_t sub, uint32_t seq, size_t initial_size) {
    CFSArchive frame(initial_size, 4096, CFSArchive::StringLength::k32);
    frame.WriteU32(kRMMagic);
    frame.WriteU32(0);  // length word, set by FinishFrame
    frame.WriteU32(kind);
    frame.WriteU32(sub);
    frame.WriteU32(0);
    frame.WriteU32(seq);
    frame.WriteU32(0);
    frame.WriteU32(0);  // flags, set by FinishFrame
    return frame;
}

// The sum covers the length word through the end of the payload and skips the magic and the
// trailer, so `frame_length` must include the trailer.
uint16_t FrameChecksum(const uint8_t* frame, size_t frame_length) {
    return Crc16Modbus(frame + kRMOffLength, frame_length - kRMTrailerSize - kRMOffLength);
}

void FinishFrame(std::vector<uint8_t>& frame, CRMDeflater& deflater) {
    if (frame.size() < kRMHeaderSize) return;
    uint32_t flags = 0;
    const size_t payload = frame.size() - kRMHeaderSize;
    // The payload is replaced only when the frame is longer than kRMCompressAbove and the deflater
    // succeeds within the payload size plus kRMDeflateSlack. A compressed payload becomes a 4-byte
    // little-endian original length followed by the stream.
    if (frame.size() > kRMCompressAbove &&
        deflater.Compress(frame.data() + kRMHeaderSize, payload, payload + kRMDeflateSlack)) {
        const std::vector<uint8_t>& stream = deflater.output();
        frame.resize(kRMHeaderSize + 4 + stream.size());
        StoreLE<uint32_t>(frame.data() + kRMHeaderSize, static_cast<uint32_t>(payload));
        std::memcpy(frame.data() + kRMHeaderSize + 4, stream.data(), stream.size());
        flags = kRMFlagCompressed;
    }
    StoreLE<uint32_t>(frame.data() + kRMOffFlags, flags);
    // This is written before the trailer is added. An uncompressed frame with the 32-byte header
    // and a 100-byte payload gets 132 - 8 = 124.
    StoreLE<uint32_t>(frame.data() + kRMOffLength, static_cast<uint32_t>(frame.size() - 8));
    const size_t body = frame.size();
    frame.resize(body + kRMTrailerSize);
    uint8_t* end = frame.data() + body;
    const uint16_t crc = FrameChecksum(frame.data(), frame.size());
    end[0] = static_cast<uint8_t>(crc >> 8);  // high byte first, unlike Modbus RTU
    end[1] = static_cast<uint8_t>(crc);
    StoreLE<uint32_t>(end + 2, kRMTail);
}

std::vector<uint8_t> EncodeFrame(uint32_t kind, uint32_t sub, uint32_t seq, const uint8_t* payload,
                                 size_t size, CRMDeflater& deflater) {
    CFSArchive frame = BeginFrame(kind, sub, seq, kRMHeaderSize + size + kRMTrailerSize);
    frame.WriteBytes(payload, size);
    std::vector<uint8_t> bytes = frame.TakeBytes();
    FinishFrame(bytes, deflater);
    return bytes;
}

}  // namespace kestrel

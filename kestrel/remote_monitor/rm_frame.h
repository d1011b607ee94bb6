#pragma once
// Building remote monitor frames: the header, the payload written with the archive in its
// 32-bit-string mode, then the finish (compression above 64 bytes, length word, checksum high
// byte first, tail). Pure functions over bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/archive.h"
#include "kestrel/remote_monitor/rm_protocol.h"
#include "kestrel/remote_monitor/rm_zlib.h"

namespace kestrel {

// A writing archive holding the 32-byte header of a frame (kind, sub, seq; every other word 0),
// ready for the payload.
CFSArchive BeginFrame(uint32_t kind, uint32_t sub = 0, uint32_t seq = 0,
                      size_t initial_size = 1024);

// Turns header plus payload into the frame that goes on the wire. `frame` holds at least the
// header (a shorter block is left as it is).
void FinishFrame(std::vector<uint8_t>& frame, CRMDeflater& deflater);

// The whole frame of one message.
std::vector<uint8_t> EncodeFrame(uint32_t kind, uint32_t sub, uint32_t seq, const uint8_t* payload,
                                 size_t size, CRMDeflater& deflater);

// The 16-bit checksum of a frame: CRC-16/MODBUS over offsets 4 up to the end of the payload.
uint16_t FrameChecksum(const uint8_t* frame, size_t frame_length);

}  // namespace kestrel

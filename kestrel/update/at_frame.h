#pragma once
// The update link's TCP frame: magic 0xECEC, flags, a length word, the stored body and a CRC-32.
// The stored body is the plain body (8-byte message header + payload), optionally compressed
// (plain length, then the zlib stream with its first eight bytes disguised) and optionally
// encrypted on top (padded length + 4, then the AES-128-CBC cipher text). Pure: no sockets.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/decode_status.h"
#include "kestrel/update/at_compress.h"
#include "kestrel/update/at_keys.h"

namespace kestrel {

constexpr uint16_t kATMagic = 0xECEC;
constexpr uint16_t kATCompressed = 0x1;         // flags bit 0
constexpr uint16_t kATEncrypted = 0x2;          // flags bit 1
constexpr size_t kATFrameHeader = 8;            // magic, flags, length word
constexpr size_t kATFrameTrailer = 4;           // CRC-32 over everything before it; 0: none given
constexpr uint32_t kATLengthMask = 0x3FFFFFFF;  // bits 30-31 are ignored on receipt
constexpr size_t kATMinStored = 4;
constexpr size_t kATMaxStored = 8 * 1024 * 1024;
// A compressed frame that states a longer plain body is dropped before anything is inflated.
// It bounds a large body decoded into memory (a codec without a body sink).
constexpr size_t kATMaxPlainBody = 64 * 1024 * 1024;
// A file set streamed to a body sink goes to disk as it inflates; this bounds the disk it may
// take, not memory.
constexpr size_t kATMaxStreamedBody = size_t{1} << 30;
// Any other body is small (keep-alive, login answer): a compressed frame may state at most this
// unless a file set was asked for, and then one body may state up to kATMaxPlainBody (or
// kATMaxStreamedBody when it goes to the sink).
constexpr size_t kATMaxSmallPlainBody = 64 * 1024;
constexpr size_t kATInflateSlack = 64;  // the plain body may exceed its stated length by this
// Bad frames in a row after which the connection is given up.
constexpr uint32_t kATMaxBadFrames = 16;
// CRC work of a reader: this much to start with, this many bytes per byte received, at most
// kATChecksumCreditMax banked. Good frames need one byte per byte.
constexpr size_t kATChecksumCreditStart = 64 * 1024;
constexpr size_t kATChecksumCreditPerByte = 2;
constexpr size_t kATChecksumCreditMax = 2 * kATMaxStored;
constexpr size_t kATMessageHeader = 8;  // uint16 type, uint16 sub-code, uint32 reserved

enum ATMessageType : uint16_t {
    kATKeepAlive = 0,        // client -> server, empty
    kATKeepAliveAnswer = 1,  // server -> client, int32 (ignored)
    kATLogin = 12,           // client -> server, login record
    kATLoginAnswer = 13,     // server -> client
    kATFileSet = 90,         // client: download request (empty); server: the file set
};

struct ATMessage {
    uint16_t type = 0;
    uint16_t sub = 0;
    std::vector<uint8_t> payload;  // empty when streamed
    bool streamed = false;         // the payload went to the body sink, which took it whole
};

// Where an asked-for file set goes as it inflates, piece by piece, on the decoding thread:
// Begin, Write for each piece of the payload, then End (the body is complete) or Abort (it is
// damaged, too large or the work was cancelled).
class IATBodySink {
  public:
    virtual ~IATBodySink() = default;
    virtual bool Begin() = 0;
    virtual bool Write(const uint8_t* p, size_t n) = 0;  // false: abandon the body
    virtual bool End() = 0;                              // false: the body was not whole
    virtual void Abort() = 0;
};

class CATCodec {
  public:
    explicit CATCodec(const ATKeys& keys) : keys_(keys) {}

    // One complete frame. When zlib cannot compress, the body goes plain and the flag is cleared.
    // Empty when the stored body would exceed kATMaxStored or the cipher fails.
    std::vector<uint8_t> Encode(uint16_t type, uint16_t flags, const uint8_t* payload, size_t n,
                                uint16_t sub = 0);

    // One complete frame whose length and CRC the reader has checked; the frame's bytes are used
    // as scratch (the stream start is revealed in place). kMalformed when the
    // cipher text is not whole blocks or its padding is wrong, the stated plain length is above
    // what may come now (kATMaxSmallPlainBody, or kATMaxPlainBody once after ExpectLargeBody), the
    // stream does not inflate within the stated length + 64, or the plain
    // body is shorter than the message header.
    DecodeStatus Decode(uint8_t* frame, size_t n, ATMessage& out);
    // A file set was asked for: the next body may state up to kATMaxPlainBody; any other stays
    // within kATMaxSmallPlainBody.
    void ExpectLargeBody() { large_body_allowed_ = true; }
    // From now on an asked-for file set (type 90) streams to `sink` instead of memory; `cancel`
    // (may be null) stops that work between pieces. Neither is owned.
    void SetBodySink(IATBodySink* sink, const std::atomic<bool>* cancel) {
        sink_ = sink;
        cancel_ = cancel;
    }
    // The most plain body bytes a decode has held at once.
    size_t PeakPlainHeld() const { return peak_plain_held_; }

  private:
    // The plain body from its stored form: into `out` when small, or streamed to the sink.
    DecodeStatus DecodePlain(uint8_t* stored, size_t stored_len, bool compressed, ATMessage& out);

    bool large_body_allowed_ = false;
    IATBodySink* sink_ = nullptr;
    const std::atomic<bool>* cancel_ = nullptr;
    size_t peak_plain_held_ = 0;
    ATKeys keys_;
    CATDeflater deflater_;
    CATInflater inflater_;
};

}  // namespace kestrel

#pragma once
// The remote monitor wire protocol: frame layout, message kinds and the limits every reader and
// writer of it shares. Numbers are little-endian; strings carry a 32-bit length and GBK bytes.
#include <cstddef>
#include <cstdint>

namespace kestrel {

// ---- frame layout ----
constexpr uint32_t kRMMagic = 0x90EB90EB;  // bytes EB 90 EB 90
constexpr uint32_t kRMTail = 0x09D709D7;   // bytes D7 09 D7 09
constexpr size_t kRMHeaderSize = 32;       // magic, length word and six header words
constexpr size_t kRMTrailerSize = 6;       // checksum (high byte first) and tail
constexpr size_t kRMFrameOverhead = kRMHeaderSize + kRMTrailerSize;
// The length word holds the frame length minus this (header plus payload minus 8).
constexpr size_t kRMLengthBias = 14;
constexpr uint32_t kRMLengthMask = 0x3FFFFFFF;  // bits 30-31 are ignored on receipt
constexpr uint32_t kRMFlagCompressed = 0x1;

// Offsets of the header words.
constexpr size_t kRMOffLength = 4;
constexpr size_t kRMOffKind = 8;
constexpr size_t kRMOffSub = 12;
constexpr size_t kRMOffSeq = 20;
constexpr size_t kRMOffFlags = 28;

// Header plus payload above this many bytes is sent compressed; the stated uncompressed length
// goes in front of the zlib stream.
constexpr size_t kRMCompressAbove = 64;
// Room the sender gives the compressed stream beyond the uncompressed length.
constexpr size_t kRMDeflateSlack = 256;
// Room the receiver gives the inflated payload beyond the stated length.
constexpr size_t kRMInflateSlack = 64;

// ---- limits of the reader ----
// A length word above this is garbage, never a reason to allocate.
constexpr uint32_t kRMMaxFrameLength = 0x800000;  // 8 MiB
// Reads that leave a started frame incomplete, in a row, before it is given up.
constexpr uint32_t kRMMaxIncompleteAttempts = 4096;
// The reader's buffer grows and shrinks in multiples of this.
constexpr size_t kRMReaderBlock = 8192;
// The owner of a reader throws its bytes away when it holds more than this before a feed.
constexpr size_t kRMReaderResetAbove = 0x200000;  // 2 MiB
// The largest uncompressed length a compressed frame may state; beyond it the frame counts as
// one that cannot be inflated. Well above the largest request a client sends (a registration of
// a few hundred thousand names), far below what would hurt the gateway.
constexpr uint32_t kRMMaxInflatedSize = 16 * 1024 * 1024;
// Bad frames in a row (a damaged candidate, garbage without a magic) after which the owner of a
// reader closes the connection: a client that lost step once finds the next frame within a few.
constexpr uint32_t kRMMaxBadFrames = 16;
// Checksum work a reader may do: this much to start with, then this many bytes per byte
// received (a stream of good frames checks each byte once). A stream built so that every
// resynchronisation candidate needs a long checksum runs out and waits for more bytes.
constexpr size_t kRMChecksumCreditStart = 64 * 1024;
constexpr size_t kRMChecksumCreditPerByte = 2;
constexpr size_t kRMChecksumCreditMax = 2 * kRMMaxFrameLength;
// Checksum work the readers of all logged-in sessions do together per tick of the main thread,
// which also serves Modbus: a long frame (or a run of long candidates) is checked over several
// ticks, at most kRMChecksumPerFeed of it per feed so one session does not starve the others.
constexpr size_t kRMChecksumPerTick = 256 * 1024;
constexpr size_t kRMChecksumPerFeed = 128 * 1024;
// The largest frame a connection that has not logged in may send: a login, a keep-alive or a
// configuration request are all far smaller.
constexpr uint32_t kRMMaxCheckinFrameLength = 64 * 1024;

// ---- registrations ----
// Names a registration may hold beyond the gateway's tag count: names of tags that do not exist
// (yet) are kept, so a client sees them come with an apply, but never without bound.
constexpr size_t kRMMaxUnknownRegistrations = 1024;

// ---- inflation ----
// Readers of the server hand compressed messages on as they are; a message is inflated when it
// is handled, within the cap of its kind, so a burst of small frames never inflates at once.
constexpr uint32_t kRMInflateWhenHandled = 0;
// Kinds that carry no payload worth the name (keep-alive, snapshot, configuration request).
constexpr uint32_t kRMMaxSmallPayload = 1024;
constexpr uint32_t kRMMaxLoginPayload = 64 * 1024;
constexpr uint32_t kRMMaxWritePayload = 64 * 1024;
// A registration entry: a name (length word and bytes) and four words. Names of the run model
// are far shorter than this; the cap follows the number of tags.
constexpr uint32_t kRMRegisterEntryBytes = 4 + 512 + 16;
constexpr uint32_t kRMRegisterBaseBytes = 4096;
// Bytes the server inflates per 50 ms tick over all connections; a message that does not fit
// waits for the next tick.
constexpr size_t kRMInflateBudgetPerTick = size_t{kRMMaxInflatedSize};

// ---- message kinds ----
enum RMKind : uint32_t {
    kRMKeepAlive = 0,        // client, in a session; answered with kRMKeepAliveAnswer
    kRMKeepAliveAnswer = 1,  // client in check-in; the gateway's answer to 0 and 1
    kRMTimeAdjust = 2001,    // not read
    kRMLogin = 10000,
    kRMConfiguration = 10001,
    kRMRegister = 10003,
    kRMSnapshot = 20003,  // "RTCall": current values of the registered entries
    kRMEvents = 30005,
    kRMDataPage = 30020,
    kRMWrite = 40005,
};

// Header word "sub" of the gateway's answers.
constexpr uint32_t kRMSubLogin = 1;
constexpr uint32_t kRMSubConfiguration = 2;

// ---- login ----
constexpr int32_t kRMProtocolCode = 10004;
constexpr int32_t kRMClientConfiguration = 0;  // stays in check-in; any other kind gets a session
constexpr int32_t kRMLoginOptionDescription = 0x1;  // the JSON description follows
constexpr int32_t kRMLoginOk = 0;
constexpr int32_t kRMLoginNotFirst = -90;  // another message came before the login
constexpr int32_t kRMLoginBadProtocol = -100;
// A server with a key: the login's reserved text (field 6) is not that key. The connection
// closes after this answer.
constexpr int32_t kRMLoginKeyRefused = -101;

// ---- values ----
// Wanted value kinds of a registration entry.
constexpr int32_t kRMWantInt32 = 1;
constexpr int32_t kRMWantDouble = 2;
constexpr int32_t kRMWantText = 3;
constexpr int32_t kRMWantInt64 = 6;
// Record kinds of a data page.
constexpr int32_t kRMRecordNumeric = 0;
constexpr int32_t kRMRecordText = 1;

// The largest uncompressed payload the server accepts for a message of `kind` from a gateway of
// `tag_count` tags.
constexpr uint32_t RMInflateCap(uint32_t kind, size_t tag_count) {
    switch (kind) {
        case kRMLogin:
            return kRMMaxLoginPayload;
        case kRMWrite:
            return kRMMaxWritePayload;
        case kRMRegister: {
            const size_t cap = kRMRegisterBaseBytes +
                               (tag_count + kRMMaxUnknownRegistrations) * kRMRegisterEntryBytes;
            return cap < kRMMaxInflatedSize ? static_cast<uint32_t>(cap) : kRMMaxInflatedSize;
        }
        default:
            return kRMMaxSmallPayload;
    }
}

}  // namespace kestrel

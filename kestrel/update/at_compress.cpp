/*
 * Wraps zlib's deflate and inflate in objects that each keep one z_stream and reset it per call,
 * and adds the byte-wise offset disguise of a stream's head. Compress makes the whole stream in a
 * single call into room allocated beforehand. Inflate pulls the output through one fixed buffer
 * and hands each piece to a callback; the vector overload is built on the callback one.
 */
#include "kestrel/update/at_compress.h"

#include <algorithm>
#include <climits>

namespace kestrel {

namespace {

constexpr size_t kDisguised = 8;
constexpr size_t kCompressSlack = 128;  // a stream may exceed its input by this much

}  // namespace

void DisguiseStream(uint8_t* stream, size_t n, const std::array<uint8_t, 8>& offsets) {
    if (n <= kDisguised) return;
    // Example: a byte of 200 with an offset of 100 becomes 44 (300 modulo 256), and RevealStream
    // turns 44 back into 200.
    for (size_t i = 0; i < kDisguised; ++i)
        stream[i] = static_cast<uint8_t>(stream[i] + offsets[i]);
}

void RevealStream(uint8_t* stream, size_t n, const std::array<uint8_t, 8>& offsets) {
    if (n <= kDisguised) return;
    for (size_t i = 0; i < kDisguised; ++i)
        stream[i] = static_cast<uint8_t>(stream[i] - offsets[i]);
}

CATDeflater::CATDeflater() {
    ready_ = deflateInit(&zs_, Z_DEFAULT_COMPRESSION) == Z_OK;
}

CATDeflater::~CATDeflater() {
    if (ready_) deflateEnd(&zs_);
}

bool CATDeflater::Compress(const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    // avail_in and avail_out are uInt, so n plus the slack must fit in one.
    if (!ready_ || n > UINT_MAX - kCompressSlack) return false;
    // Reusing the state needs a reset, or the previous frame's stream would carry on.
    if (deflateReset(&zs_) != Z_OK) return false;
    const size_t start = out.size();
    const size_t room = n + kCompressSlack;
    out.resize(start + room);
    zs_.next_in = const_cast<uint8_t*>(in);
    zs_.avail_in = static_cast<uInt>(n);
    zs_.next_out = out.data() + start;
    zs_.avail_out = static_cast<uInt>(room);
    // This is one Z_FINISH call: Z_STREAM_END comes only when the whole stream fit in room.
    // Anything else is a failure, and out is cut back to the size it had before.
    const int r = deflate(&zs_, Z_FINISH);
    if (r != Z_STREAM_END) {
        out.resize(start);
        return false;
    }
    // Example: n = 1000 gives a room of 1128; a 600-byte stream leaves avail_out at 528, so out
    // grows by 600.
    out.resize(start + (room - zs_.avail_out));
    return true;
}

CATInflater::CATInflater() {
    ready_ = inflateInit(&zs_) == Z_OK;
}

CATInflater::~CATInflater() {
    if (ready_) inflateEnd(&zs_);
}

bool CATInflater::Inflate(const uint8_t* in, size_t n, size_t limit, const ChunkFn& chunk,
                          const std::atomic<bool>* cancel) {
    if (!ready_ || n > UINT_MAX) return false;
    if (inflateReset(&zs_) != Z_OK) return false;
    chunk_.resize(kChunk);
    zs_.next_in = const_cast<uint8_t*>(in);
    zs_.avail_in = static_cast<uInt>(n);
    size_t total = 0;
    for (;;) {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return false;
        zs_.next_out = chunk_.data();
        zs_.avail_out = static_cast<uInt>(chunk_.size());
        const int r = inflate(&zs_, Z_NO_FLUSH);
        const size_t produced = chunk_.size() - zs_.avail_out;
        if (r != Z_OK && r != Z_STREAM_END) return false;  // damaged, or the input ended early
        // total never exceeds limit, so limit - total cannot wrap.
        if (produced > limit - total) return false;
        total += produced;
        if (produced > 0 && !chunk(chunk_.data(), produced)) return false;
        if (r == Z_STREAM_END) return true;
        // Z_OK with nothing produced and nothing left to read: the stream stops short.
        if (produced == 0 && zs_.avail_in == 0) return false;
    }
}

bool CATInflater::Inflate(const uint8_t* in, size_t n, size_t limit, std::vector<uint8_t>& out) {
    out.clear();
    const bool ok = Inflate(in, n, limit, [&out](const uint8_t* p, size_t k) {
        out.insert(out.end(), p, p + k);
        return true;
    });
    if (!ok) out = {};  // gives the memory back at once
    return ok;
}

}  // namespace kestrel

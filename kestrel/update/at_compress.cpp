#include "kestrel/update/at_compress.h"

#include <algorithm>
#include <climits>

namespace kestrel {

namespace {

constexpr size_t kDisguised = 8;
constexpr size_t kCompressSlack = 128;            // a stream may exceed its input by this much
constexpr size_t kFirstInflateChunk = 64 * 1024;  // then doubling up to the limit
constexpr size_t kInflateGuess = 4;               // times the stream's size for the first buffer

}  // namespace

void DisguiseStream(uint8_t* stream, size_t n, const std::array<uint8_t, 8>& offsets) {
    if (n <= kDisguised) return;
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
    if (!ready_ || n > UINT_MAX - kCompressSlack) return false;
    if (deflateReset(&zs_) != Z_OK) return false;
    const size_t start = out.size();
    const size_t room = n + kCompressSlack;
    out.resize(start + room);
    zs_.next_in = const_cast<uint8_t*>(in);
    zs_.avail_in = static_cast<uInt>(n);
    zs_.next_out = out.data() + start;
    zs_.avail_out = static_cast<uInt>(room);
    const int r = deflate(&zs_, Z_FINISH);
    if (r != Z_STREAM_END) {
        out.resize(start);
        return false;
    }
    out.resize(start + (room - zs_.avail_out));
    return true;
}

CATInflater::CATInflater() {
    ready_ = inflateInit(&zs_) == Z_OK;
}

CATInflater::~CATInflater() {
    if (ready_) inflateEnd(&zs_);
}

bool CATInflater::Inflate(const uint8_t* in, size_t n, size_t limit, std::vector<uint8_t>& out) {
    out.clear();
    if (!ready_ || n > UINT_MAX || limit > UINT_MAX) return false;
    if (inflateReset(&zs_) != Z_OK) return false;
    zs_.next_in = const_cast<uint8_t*>(in);
    zs_.avail_in = static_cast<uInt>(n);
    size_t produced = 0;
    for (;;) {
        if (produced == out.size()) {
            // Room for one byte more than the limit, so a stream that goes on is caught.
            const size_t cap = limit + 1;
            if (out.size() >= cap) break;
            // A first guess from the stream's own size, so a typical body needs no regrowth;
            // what a stated length alone claims is never allocated up front.
            const size_t guess =
                out.empty() ? std::max(kFirstInflateChunk, n * kInflateGuess) : out.size() * 2;
            out.resize(std::min(cap, guess));
        }
        zs_.next_out = out.data() + produced;
        zs_.avail_out = static_cast<uInt>(out.size() - produced);
        const int r = inflate(&zs_, Z_NO_FLUSH);
        produced = out.size() - zs_.avail_out;
        if (r == Z_STREAM_END) {
            if (produced > limit) break;
            out.resize(produced);
            return true;
        }
        if (r != Z_OK) break;  // damaged, or input ended before the stream did
        if (produced > limit) break;
    }
    out = {};  // gives the memory back at once
    return false;
}

}  // namespace kestrel

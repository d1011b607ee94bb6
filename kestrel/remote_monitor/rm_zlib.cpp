#include "kestrel/remote_monitor/rm_zlib.h"

#include <algorithm>
#include <limits>

namespace kestrel {

namespace {

// First output buffer of an inflate: a few times the input, since most payloads compress by
// less than that; it doubles from there up to the limit.
constexpr size_t kInflateFirstRatio = 4;
constexpr size_t kInflateFirstMin = 4096;
// zlib counts in uInt; feed at most this much per call.
constexpr size_t kZlibChunkMax = std::numeric_limits<uInt>::max();

}  // namespace

CRMDeflater::~CRMDeflater() {
    if (ready_) deflateEnd(&stream_);
}

bool CRMDeflater::Compress(const uint8_t* in, size_t size, size_t limit) {
    std::vector<uint8_t>& out = out_;
    if (size > kZlibChunkMax || limit > kZlibChunkMax) return false;
    if (!ready_) {
        stream_ = z_stream{};
        if (deflateInit(&stream_, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
        ready_ = true;
    } else if (deflateReset(&stream_) != Z_OK) {
        return false;
    }
    out.resize(limit);
    stream_.next_in = const_cast<Bytef*>(in);
    stream_.avail_in = static_cast<uInt>(size);
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<uInt>(limit);
    if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return false;
    out.resize(stream_.total_out);
    return true;
}

CRMInflater::~CRMInflater() {
    if (ready_) inflateEnd(&stream_);
}

bool CRMInflater::Inflate(const uint8_t* in, size_t size, size_t limit, std::vector<uint8_t>& out) {
    if (size > kZlibChunkMax) return false;
    if (!ready_) {
        stream_ = z_stream{};
        if (inflateInit(&stream_) != Z_OK) return false;
        ready_ = true;
    } else if (inflateReset(&stream_) != Z_OK) {
        return false;
    }
    out.clear();
    size_t room = std::min(limit, std::max(size * kInflateFirstRatio, kInflateFirstMin));
    out.resize(room);
    stream_.next_in = const_cast<Bytef*>(in);
    stream_.avail_in = static_cast<uInt>(size);
    size_t used = 0;
    for (;;) {
        stream_.next_out = out.data() + used;
        stream_.avail_out = static_cast<uInt>(std::min(room - used, kZlibChunkMax));
        const int rc = inflate(&stream_, Z_NO_FLUSH);
        used = static_cast<size_t>(stream_.next_out - out.data());
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
        if (used < room) {
            // Room left but no progress possible: the input ended before the stream did.
            if (stream_.avail_in == 0) return false;
            continue;
        }
        if (room >= limit) return false;  // more output than the limit allows
        room = std::min(limit, room * 2);
        out.resize(room);
    }
    out.resize(used);
    return true;
}

}  // namespace kestrel

/*
 * Turns a byte stream fed in any chunking into decoded messages. Feed compacts and appends to one
 * buffer, then repeats a pass per frame: it finds the magic, checks the length word, waits for the
 * whole frame, pays for the CRC from credit earned per byte received, and hands each checked frame
 * to the shared codec. Consumed bytes are only marked through start_ until the next Feed, so
 * pointers into the buffer stay valid for a whole pass.
 */
#include "kestrel/update/at_frame_reader.h"

#include <algorithm>

#include "common/byte_order.h"
#include "common/checksum.h"

namespace kestrel {

void CATFrameReader::Reset() {
    buf_ = {};
    start_ = 0;
    started_ = false;
    frame_len_ = 0;
    incomplete_ = 0;
    bad_in_row_ = 0;
    checksum_credit_ = kATChecksumCreditStart;
}

void CATFrameReader::Drop(size_t n) {
    start_ += std::min(n, Buffered());
}

void CATFrameReader::Feed(const uint8_t* data, size_t n, std::vector<ATMessage>& out) {
    if (start_ > 0) {
        // Compaction happens only here, before the append and never inside the loop, so p stays
        // valid while the codec decodes a frame in place.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buf_.insert(buf_.end(), data, data + n);
    // Example: a 1000-byte feed adds 2000 bytes of credit, and the bank never exceeds 16 MiB.
    checksum_credit_ =
        std::min(kATChecksumCreditMax, checksum_credit_ + n * kATChecksumCreditPerByte);
    while (!Failed() && (cancel_ == nullptr || !cancel_->load(std::memory_order_relaxed))) {
        uint8_t* p = buf_.data() + start_;
        const size_t avail = Buffered();
        if (!started_) {
            if (avail < kATFrameHeader) break;
            size_t at = 0;
            const size_t last = avail - kATFrameHeader;
            while (at <= last && LoadLE<uint16_t>(p + at) != kATMagic) ++at;
            if (at > last) {
                // Keeps the last seven bytes, because a magic split across feeds may start there;
                // avail is at least eight here, so at least one byte is dropped.
                Drop(avail - kKeepTail);
                ++bad_frames_;  // costs no checking: not counted against the connection
                break;
            }
            Drop(at);
            p += at;
            const size_t length = LoadLE<uint32_t>(p + 4) & kATLengthMask;
            if (length < kATMinStored || length > kATMaxStored) {
                // Garbage that happens to hold the magic; the rest may be a good frame.
                Drop(kSkip);
                Bad();
                continue;
            }
            // Example: a length word of 100 gives a 112-byte frame whose CRC sits at offset 108.
            frame_len_ = length + kATFrameHeader + kATFrameTrailer;
            started_ = true;
        }
        if (Buffered() < frame_len_) {
            if (++incomplete_ > kMaxIncompleteFeeds) {
                Drop(kSkip);
                started_ = false;
                incomplete_ = 0;
            }
            break;
        }
        const size_t covered = frame_len_ - kATFrameTrailer;
        const uint32_t crc = LoadLE<uint32_t>(p + covered);
        // A stated CRC of zero skips the check and costs no credit.
        if (crc != 0 && covered > checksum_credit_) {
            // Good frames cost one check per byte received: this stream is built to fail.
            bad_in_row_ = kATMaxBadFrames;
            break;
        }
        incomplete_ = 0;
        started_ = false;
        if (crc != 0) checksum_credit_ -= covered;
        if (crc != 0 && crc != Crc32(p, covered)) {
            Drop(kSkip);
            Bad();
            continue;
        }
        bad_in_row_ = 0;
        ATMessage msg;
        // The codec rewrites these frame bytes as scratch, which is acceptable because the frame
        // is dropped right after.
        if (codec_.Decode(p, frame_len_, msg) == DecodeStatus::kOk) {
            out.push_back(std::move(msg));
        } else {
            ++dropped_frames_;
        }
        Drop(frame_len_);
    }
    // A long-lived connection keeps a small buffer once a large frame has gone through.
    if (Buffered() == 0 && buf_.capacity() > kShrinkAbove) {
        buf_ = {};
        start_ = 0;
    }
}

}  // namespace kestrel

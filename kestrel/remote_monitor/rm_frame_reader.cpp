/*
 * Reassembles frames from received bytes held in one growable block. Feed appends the bytes and
 * calls Next until it needs more, then Compact shrinks the block. Next hunts for the magic, reads
 * the length word and waits for the whole frame. It then checks the tail, sums the checksum within
 * the per-feed budget, and either emits the message or drops 4 bytes to resynchronise. The started
 * frame and a partly summed checksum survive between feeds, so a later Feed, even one with no
 * bytes, resumes them.
 */
#include "kestrel/remote_monitor/rm_frame_reader.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "common/checksum.h"
#include "kestrel/remote_monitor/rm_frame.h"

namespace kestrel {

namespace {

constexpr size_t kMagicAndLength = 8;
constexpr size_t kDropOnBad = 4;

// Rounds up to whole blocks; 0 stays 0.
size_t RoundUpToBlock(size_t n) {
    return (n + kRMReaderBlock - 1) / kRMReaderBlock * kRMReaderBlock;
}

}  // namespace

CRMFrameReader::CRMFrameReader(uint32_t max_inflated, uint32_t max_frame)
    : max_inflated_(max_inflated), max_frame_(max_frame) {}

void CRMFrameReader::Reset() {
    buf_.reset();
    capacity_ = begin_ = end_ = 0;
    started_ = false;
    frame_length_ = 0;
    incomplete_ = 0;
    checking_ = false;
}

void CRMFrameReader::Append(const uint8_t* data, size_t size) {
    if (size == 0) return;
    // When there is no room at the end, the dropped front is reclaimed first. A larger block is
    // allocated only when the held bytes plus the new ones need more blocks than the current
    // capacity.
    if (end_ + size > capacity_) {
        const size_t held = buffered();
        const size_t need = RoundUpToBlock(held + size);
        if (need > capacity_) {
            auto grown = std::make_unique<uint8_t[]>(need);
            if (held > 0) std::memcpy(grown.get(), buf_.get() + begin_, held);
            buf_ = std::move(grown);
            capacity_ = need;
        } else {
            std::memmove(buf_.get(), buf_.get() + begin_, held);
        }
        begin_ = 0;
        end_ = held;
    }
    std::memcpy(buf_.get() + end_, data, size);
    end_ += size;
}

// Moves what is left to the front and gives back whole blocks that are no longer needed, so a
// connection that once carried a large frame does not keep its buffer.
void CRMFrameReader::Compact() {
    const size_t held = buffered();
    if (held == 0) {
        begin_ = end_ = 0;
    }
    const size_t need = RoundUpToBlock(held);
    // Shrinks only when at least two whole blocks are spare, so one spare block is kept. An empty
    // buffer that holds two or more blocks is freed.
    if (capacity_ >= need + 2 * kRMReaderBlock) {
        if (need == 0) {
            buf_.reset();
        } else {
            auto smaller = std::make_unique<uint8_t[]>(need);
            std::memcpy(smaller.get(), buf_.get() + begin_, held);
            buf_ = std::move(smaller);
        }
        capacity_ = need;
        begin_ = 0;
        end_ = held;
    }
}

size_t CRMFrameReader::Feed(const uint8_t* data, size_t size, RMMessageQueue& out,
                            size_t* checksum_budget) {
    Append(data, size);
    // Checksum work per feed is limited by the caller's budget, capped at kRMChecksumPerFeed. The
    // credit grows with every byte received, up to its cap, and pays the full length of each frame
    // before it is summed.
    feed_budget_ =
        checksum_budget != nullptr ? std::min(*checksum_budget, kRMChecksumPerFeed) : SIZE_MAX;
    const size_t budget_given = feed_budget_;
    checksum_credit_ =
        std::min(kRMChecksumCreditMax, checksum_credit_ + size * kRMChecksumCreditPerByte);
    size_t added = 0;
    while (Next(out, added) == Step::kAgain) {
    }
    // Only the part of the budget that Next actually used comes off the caller's budget.
    if (checksum_budget != nullptr) *checksum_budget -= budget_given - feed_budget_;
    Compact();
    return added;
}

CRMFrameReader::Step CRMFrameReader::Next(RMMessageQueue& out, size_t& added) {
    if (!started_) {
        const size_t held = buffered();
        if (held < kMagicAndLength) return Step::kNeedMore;
        const uint8_t* p = buf_.get() + begin_;
        size_t at = 0;
        // Offsets up to `last` leave room for the magic and the length word. With 20 bytes held,
        // offsets 0 to 12 are tried, and if none matches, 13 bytes are dropped.
        const size_t last = held - kMagicAndLength;
        while (at <= last && LoadLE<uint32_t>(p + at) != kRMMagic) ++at;
        if (at > last) {
            // Keep the last 7 bytes: a magic split at the boundary is still found.
            Drop(held - (kMagicAndLength - 1));
            ++bad_frames_;
            return Step::kNeedMore;
        }
        Drop(at);
        const uint32_t length = LoadLE<uint32_t>(buf_.get() + begin_ + 4) & kRMLengthMask;
        if (length + kRMLengthBias > max_frame_) {
            // Garbage that happens to hold the magic: skip it and go on with what is buffered.
            Drop(kDropOnBad);
            ++bad_frames_;
            return Step::kAgain;
        }
        frame_length_ = length + static_cast<uint32_t>(kRMLengthBias);
        started_ = true;
    }
    if (buffered() < frame_length_) {
        // This counts the calls of Next that find the frame still short. Once the count passes
        // kRMMaxIncompleteAttempts, the frame is given up, 4 bytes are dropped and the hunt starts
        // again.
        if (++incomplete_ > kRMMaxIncompleteAttempts) {
            Drop(kDropOnBad);
            started_ = false;
            incomplete_ = 0;
        }
        return Step::kNeedMore;
    }
    const uint8_t* frame = buf_.get() + begin_;
    const size_t n = frame_length_;
    // The tail is checked before any checksum work, so a frame with a wrong tail costs no summing
    // and is dropped below.
    const bool tail_ok = n >= kRMFrameOverhead && LoadLE<uint32_t>(frame + n - 4) == kRMTail;
    if (tail_ok && !checking_) {
        if (n > checksum_credit_) {
            // Good frames cost one check per byte received; only a stream of candidates built
            // to fail gets here.
            bad_frames_ = kRMMaxBadFrames;
            return Step::kNeedMore;
        }
        checksum_credit_ -= n;
        checking_ = true;
        checked_ = 0;
        crc_ = kCrc16ModbusInit;
    }
    if (tail_ok) {
        // The same sum as FrameChecksum, taken at most feed_budget_ bytes at a time.
        const size_t span = n - kRMTrailerSize - kRMOffLength;
        while (checked_ < span) {
            // If the budget runs out inside the frame, started_ and checking_ stay set and the
            // next Feed goes on from checked_.
            if (feed_budget_ == 0) return Step::kNeedMore;
            const size_t k = std::min(span - checked_, feed_budget_);
            crc_ = Crc16ModbusUpdate(crc_, frame + kRMOffLength + checked_, k);
            checked_ += k;
            feed_budget_ -= k;
        }
    }
    checking_ = false;
    incomplete_ = 0;
    started_ = false;
    // The stored checksum is high byte first, at six and five bytes from the end, just before the
    // tail word.
    if (!tail_ok || crc_ != ((frame[n - 6] << 8) | frame[n - 5])) {
        ++bad_frames_;
        // Only 4 bytes are dropped, so a real frame that begins inside the damaged one is still
        // found.
        Drop(kDropOnBad);
        return Step::kAgain;
    }
    Emit(frame, n, out, added);
    Drop(n);
    return Step::kAgain;
}

void CRMFrameReader::Emit(const uint8_t* frame, size_t n, RMMessageQueue& out, size_t& added) {
    RMMessage m;
    m.length_word = LoadLE<uint32_t>(frame + 4);
    m.kind = LoadLE<uint32_t>(frame + 8);
    m.sub = LoadLE<uint32_t>(frame + 12);
    m.reserved1 = LoadLE<uint32_t>(frame + 16);
    m.seq = LoadLE<uint32_t>(frame + 20);
    m.reserved2 = LoadLE<uint32_t>(frame + 24);
    m.flags = LoadLE<uint32_t>(frame + 28);
    const uint8_t* payload = frame + kRMHeaderSize;
    const size_t size = n - kRMFrameOverhead;
    // A frame that passes the checksum ends a run of bad frames, even if it is then lost because
    // inflation fails.
    bad_frames_ = 0;
    m.payload.assign(payload, payload + size);
    m.compressed = (m.flags & kRMFlagCompressed) != 0;
    if (max_inflated_ != kRMInflateWhenHandled && !Inflate(m, max_inflated_))
        return;  // dropped without an answer
    out.push_back(std::move(m));
    ++added;
}

bool CRMFrameReader::Inflate(RMMessage& m, uint32_t limit) {
    if (!m.compressed) return true;
    const size_t size = m.payload.size();
    // A compressed payload starts with its stated uncompressed length. The inflater is allowed
    // that length plus kRMInflateSlack.
    const uint32_t stated = size >= 4 ? LoadLE<uint32_t>(m.payload.data()) : 0;
    std::vector<uint8_t> inflated;
    if (!inflater_) inflater_ = std::make_unique<CRMInflater>();
    if (size < 4 || stated > limit ||
        !inflater_->Inflate(m.payload.data() + 4, size - 4, size_t{stated} + kRMInflateSlack,
                            inflated)) {
        ++inflate_failures_;
        return false;
    }
    m.payload = std::move(inflated);
    m.compressed = false;
    return true;
}

}  // namespace kestrel

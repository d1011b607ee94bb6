#pragma once
// CRMFrameReader: turns received bytes, in any chunking, into messages. It finds frames by their
// magic, checks tail and checksum, inflates compressed payloads (at once, or when the owner
// handles the message), and resynchronises on damaged input by dropping 4 bytes at a time. Its
// checksum work is bounded by the bytes it received, and it tells its owner when bad frames
// keep coming. One per connection; no sockets, no threads.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "kestrel/remote_monitor/rm_protocol.h"
#include "kestrel/remote_monitor/rm_zlib.h"

namespace kestrel {

// One received message: the length word, the six header words and the payload (inflated when
// the frame was compressed).
struct RMMessage {
    uint32_t length_word = 0;
    uint32_t kind = 0;
    uint32_t sub = 0;
    uint32_t reserved1 = 0;
    uint32_t seq = 0;
    uint32_t reserved2 = 0;
    uint32_t flags = 0;
    // With kRMInflateWhenHandled: the payload is still the stated length and the zlib stream.
    bool compressed = false;
    std::vector<uint8_t> payload;
};

using RMMessageQueue = std::deque<RMMessage>;

class CRMFrameReader {
  public:
    // `max_inflated`: the largest uncompressed length a compressed frame may state;
    // kRMInflateWhenHandled leaves compressed messages for Inflate. `max_frame`: a longer
    // length word is garbage.
    explicit CRMFrameReader(uint32_t max_inflated = kRMMaxInflatedSize,
                            uint32_t max_frame = kRMMaxFrameLength);
    CRMFrameReader(CRMFrameReader&&) noexcept = default;
    CRMFrameReader& operator=(CRMFrameReader&&) noexcept = default;

    // Appends the bytes and moves every message they complete to the end of `out`, in arrival
    // order. Returns the number of messages added. With `checksum_budget` the checksum work of
    // this feed is taken from it (at most kRMChecksumPerFeed) and may stop inside a frame
    // (checking()); a later feed, with or without bytes, goes on with it.
    size_t Feed(const uint8_t* data, size_t size, RMMessageQueue& out,
                size_t* checksum_budget = nullptr);
    // Throws away every buffered byte and the started frame.
    void Reset();
    // Inflates a message left compressed, if it is, within `limit` bytes. False when the stated
    // length is above the limit or the stream is damaged (the message is then dropped unanswered).
    bool Inflate(RMMessage& message, uint32_t limit);
    void set_max_frame_length(uint32_t max_frame) { max_frame_ = max_frame; }
    // A frame's checksum is part done: the next feed, with or without bytes, finishes it.
    bool checking() const { return checking_; }
    // Bad frames came kRMMaxBadFrames times in a row: the peer is not speaking the protocol.
    bool failed() const { return bad_frames_ >= kRMMaxBadFrames; }

    size_t buffered() const { return end_ - begin_; }
    size_t capacity() const { return capacity_; }
    uint32_t bad_frames() const { return bad_frames_; }
    // Frames dropped because their payload could not be inflated.
    uint32_t inflate_failures() const { return inflate_failures_; }

  private:
    enum class Step { kNeedMore, kAgain };
    Step Next(RMMessageQueue& out, size_t& added);
    void Drop(size_t n) { begin_ += n; }
    void Append(const uint8_t* data, size_t size);
    void Compact();
    void Emit(const uint8_t* frame, size_t frame_length, RMMessageQueue& out, size_t& added);

    uint32_t max_inflated_;
    uint32_t max_frame_;
    size_t checksum_credit_ = kRMChecksumCreditStart;
    size_t feed_budget_ = 0;
    // The started frame's checksum so far: `checked_` bytes of it went into `crc_`.
    bool checking_ = false;
    size_t checked_ = 0;
    uint16_t crc_ = 0;
    // Buffered bytes are [begin_, end_) of a block of capacity_ bytes (a multiple of 8192).
    std::unique_ptr<uint8_t[]> buf_;
    size_t capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
    bool started_ = false;
    uint32_t frame_length_ = 0;
    uint32_t bad_frames_ = 0;
    uint32_t incomplete_ = 0;
    uint32_t inflate_failures_ = 0;
    std::unique_ptr<CRMInflater> inflater_;  // created with the first compressed frame
};

}  // namespace kestrel

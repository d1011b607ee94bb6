#pragma once
// CRMFrameReader: turns received bytes, in any chunking, into messages. It finds frames by their
// magic, checks tail and checksum, inflates compressed payloads, and resynchronises on damaged
// input by dropping 4 bytes at a time. One per connection; no sockets, no threads.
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
    std::vector<uint8_t> payload;
};

using RMMessageQueue = std::deque<RMMessage>;

class CRMFrameReader {
  public:
    // `max_inflated`: the largest uncompressed length a compressed frame may state.
    explicit CRMFrameReader(uint32_t max_inflated = kRMMaxInflatedSize);
    CRMFrameReader(CRMFrameReader&&) noexcept = default;
    CRMFrameReader& operator=(CRMFrameReader&&) noexcept = default;

    // Appends the bytes and moves every message they complete to the end of `out`, in arrival
    // order. Returns the number of messages added.
    size_t Feed(const uint8_t* data, size_t size, RMMessageQueue& out);
    // Throws away every buffered byte and the started frame.
    void Reset();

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

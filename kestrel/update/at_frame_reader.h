#pragma once
// CATFrameReader: finds update frames in a TCP byte stream fed in any chunking and decodes them.
// Garbage is skipped by a search for the magic; a length word below 4 or above 8 MiB, a CRC
// mismatch or a frame that stays incomplete for more than 10000 feeds costs 4 bytes of
// resynchronisation; after kATMaxBadFrames of them in a row, or CRC work beyond what the bytes
// received pay for, the reader has failed and its owner closes the connection. A frame that
// does not decode is dropped; nothing is answered.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kestrel/update/at_frame.h"

namespace kestrel {

class CATFrameReader {
  public:
    static constexpr uint32_t kMaxIncompleteFeeds = 10000;
    static constexpr size_t kSkip = 4;      // bytes dropped to resynchronise
    static constexpr size_t kKeepTail = 7;  // kept when no magic is found (a split magic)
    static constexpr size_t kShrinkAbove = 256 * 1024;  // an empty buffer gives back more

    // `cancel` (may be null): when it is set, Feed stops between frames (shutdown).
    explicit CATFrameReader(CATCodec& codec, const std::atomic<bool>* cancel = nullptr)
        : codec_(codec), cancel_(cancel) {}

    // Appends the bytes and decodes every frame they complete, in order, into `out`.
    void Feed(const uint8_t* data, size_t n, std::vector<ATMessage>& out);
    bool Failed() const { return bad_in_row_ >= kATMaxBadFrames; }
    // Throws every buffered byte away (a new connection).
    void Reset();

    size_t Buffered() const { return buf_.size() - start_; }
    uint64_t BadFrames() const { return bad_frames_; }
    uint64_t DroppedFrames() const { return dropped_frames_; }  // complete but not decodable

  private:
    void Drop(size_t n);

    void Bad() {
        ++bad_frames_;
        ++bad_in_row_;
    }

    CATCodec& codec_;
    const std::atomic<bool>* cancel_;
    size_t checksum_credit_ = kATChecksumCreditStart;
    uint32_t bad_in_row_ = 0;
    std::vector<uint8_t> buf_;
    size_t start_ = 0;  // consumed bytes at the front, compacted before the next append
    bool started_ = false;
    size_t frame_len_ = 0;
    uint32_t incomplete_ = 0;
    uint64_t bad_frames_ = 0;
    uint64_t dropped_frames_ = 0;
};

}  // namespace kestrel

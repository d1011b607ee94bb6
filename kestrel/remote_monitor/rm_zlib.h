#pragma once
// zlib streams kept for the life of a connection or thread and reset per frame: setting one up
// costs a large allocation, which a frame every 50 ms per session must not pay.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrel {

class CRMDeflater {
  public:
    CRMDeflater() = default;
    ~CRMDeflater();
    CRMDeflater(const CRMDeflater&) = delete;
    CRMDeflater& operator=(const CRMDeflater&) = delete;

    // Compresses `in` as one zlib stream (default level) into output(), which is given `limit`
    // bytes of room. False when the stream does not fit or zlib fails.
    bool Compress(const uint8_t* in, size_t size, size_t limit);
    // The stream of the last successful Compress; its buffer is reused by the next one.
    const std::vector<uint8_t>& output() const { return out_; }

  private:
    z_stream stream_{};
    bool ready_ = false;
    std::vector<uint8_t> out_;
};

class CRMInflater {
  public:
    CRMInflater() = default;
    ~CRMInflater();
    CRMInflater(const CRMInflater&) = delete;
    CRMInflater& operator=(const CRMInflater&) = delete;

    // Inflates one zlib stream into `out`, which may hold at most `limit` bytes. The buffer
    // grows as output arrives, so a small stream that states a large length costs only what it
    // really inflates to. False when the stream is damaged, incomplete or inflates beyond limit.
    bool Inflate(const uint8_t* in, size_t size, size_t limit, std::vector<uint8_t>& out);

  private:
    z_stream stream_{};
    bool ready_ = false;  // set up on the first compressed frame: most connections have none
};

}  // namespace kestrel

#pragma once
// zlib compression of update frame bodies and the disguise of a stream's first eight bytes. One
// compressor per connection keeps its z_stream and resets it per frame, so a small frame does
// not pay for a fresh deflate state.
#include <zlib.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kestrel {

// Adds (or for Reveal subtracts) offsets[i] to byte i of the first eight, modulo 256; a stream of
// eight bytes or less is left as it is.
void DisguiseStream(uint8_t* stream, size_t n, const std::array<uint8_t, 8>& offsets);
void RevealStream(uint8_t* stream, size_t n, const std::array<uint8_t, 8>& offsets);

class CATDeflater {
  public:
    CATDeflater();
    ~CATDeflater();
    CATDeflater(const CATDeflater&) = delete;
    CATDeflater& operator=(const CATDeflater&) = delete;

    // The zlib stream (default level) of `in`, appended to `out`. False when zlib fails or the
    // stream would exceed n + 128 bytes: the body then goes uncompressed.
    bool Compress(const uint8_t* in, size_t n, std::vector<uint8_t>& out);

  private:
    z_stream zs_{};
    bool ready_ = false;
};

class CATInflater {
  public:
    CATInflater();
    ~CATInflater();
    CATInflater(const CATInflater&) = delete;
    CATInflater& operator=(const CATInflater&) = delete;

    static constexpr size_t kChunk = 64 * 1024;

    // Receives each piece of inflated output; false stops the inflation (it then fails).
    using ChunkFn = std::function<bool(const uint8_t* p, size_t n)>;

    // Inflates one zlib stream through one buffer of kChunk bytes, handing each filled piece to
    // `chunk`: what the stream yields is never held whole here, whatever its size. False when
    // the stream is damaged or incomplete, yields more than `limit` bytes, `chunk` refuses a
    // piece, or `cancel` (may be null) is set between pieces.
    bool Inflate(const uint8_t* in, size_t n, size_t limit, const ChunkFn& chunk,
                 const std::atomic<bool>* cancel = nullptr);
    // The same into `out` (at most `limit` bytes; empty on failure): for bodies that are
    // bounded small.
    bool Inflate(const uint8_t* in, size_t n, size_t limit, std::vector<uint8_t>& out);

  private:
    z_stream zs_{};
    bool ready_ = false;
    std::vector<uint8_t> chunk_;  // kChunk once used
};

}  // namespace kestrel

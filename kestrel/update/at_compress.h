#pragma once
// zlib compression of update frame bodies and the disguise of a stream's first eight bytes. One
// compressor per connection keeps its z_stream and resets it per frame, so a small frame does
// not pay for a fresh deflate state.
#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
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

    // Inflates one zlib stream into `out`, which may hold at most `limit` bytes. The buffer
    // grows with what the stream really yields, so a large stated length costs nothing until
    // the data is there. False when the stream is damaged, incomplete or yields more than
    // `limit` bytes; `out` is then empty.
    bool Inflate(const uint8_t* in, size_t n, size_t limit, std::vector<uint8_t>& out);

  private:
    z_stream zs_{};
    bool ready_ = false;
};

}  // namespace kestrel

// The update client's frame reader on a file set of 4 MiB (a release), against zlib's own
// uncompress of the same stream as the peer; then the reader's peak memory while it is fed
// hostile frames: plain lengths it must not allocate, file counts the payload cannot hold and
// a stream that inflates far beyond its stated length. Peak RSS must not grow with the count.
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "common/byte_order.h"
#include "common/checksum.h"
#include "kestrel/update/at_frame_reader.h"
#include "kestrel/update/at_messages.h"

namespace {

using namespace kestrel;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

long PeakRssKb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

ATKeys Keys() {
    ATKeys k;
    MakeATKeys("mq4471.fernbox.k", "4b3f9a1c7e52d8064fa1b7c93e6d2058", "23,151,7,88,200,61,132,19",
               k);
    return k;
}

// A frame around a hand-made stored body (compressed flag, CRC given).
Bytes Frame(const Bytes& stored) {
    Bytes f(8 + stored.size() + 4);
    StoreLE<uint16_t>(f.data(), kATMagic);
    StoreLE<uint16_t>(f.data() + 2, kATCompressed);
    StoreLE<uint32_t>(f.data() + 4, static_cast<uint32_t>(stored.size()));
    std::memcpy(f.data() + 8, stored.data(), stored.size());
    StoreLE<uint32_t>(f.data() + 8 + stored.size(), Crc32(f.data(), 8 + stored.size()));
    return f;
}

// A compressed stored body stating `stated` bytes for `plain`.
Bytes Stored(const Bytes& plain, uint32_t stated, const ATKeys& k) {
    uLongf n = compressBound(plain.size());
    Bytes s(4 + n);
    compress(s.data() + 4, &n, plain.data(), plain.size());
    s.resize(4 + n);
    StoreLE<uint32_t>(s.data(), stated);
    DisguiseStream(s.data() + 4, n, k.disguise);
    return s;
}

// A compressed stored body of `zeros` zero bytes stating `stated`, built without holding them.
Bytes ZeroBomb(size_t zeros, uint32_t stated, const ATKeys& k) {
    z_stream zs{};
    deflateInit(&zs, Z_BEST_COMPRESSION);
    const Bytes chunk(64 * 1024, 0);
    Bytes s(4);
    StoreLE<uint32_t>(s.data(), stated);
    uint8_t out[64 * 1024];
    for (size_t left = zeros;;) {
        const size_t n = std::min(left, chunk.size());
        left -= n;
        zs.next_in = const_cast<uint8_t*>(chunk.data());
        zs.avail_in = static_cast<uInt>(n);
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            zs.next_out = out;
            zs.avail_out = sizeof out;
            deflate(&zs, flush);
            s.insert(s.end(), out, out + (sizeof out - zs.avail_out));
        } while (zs.avail_out == 0);
        if (left == 0) break;
    }
    deflateEnd(&zs);
    DisguiseStream(s.data() + 4, s.size() - 4, k.disguise);
    return s;
}

// Feeds each hostile frame many times; peak RSS must stay where the first one left it.
void Hostile(CATCodec& codec, const ATKeys& keys) {
    const Bytes small_plain(64, 'x');
    Bytes huge_count_plain(8 + 16, 0);
    StoreLE<uint16_t>(huge_count_plain.data(), kATFileSet);
    StoreLE<uint32_t>(huge_count_plain.data() + 8, 0x7FFFFFFF);
    const struct {
        const char* what;
        Bytes frame;
        int count;
    } hostile[] = {
        {"plain length 4 GiB", Frame(Stored(small_plain, 0xFFFFFFFF, keys)), 100000},
        {"plain length 64 MiB + 1", Frame(Stored(small_plain, (64 << 20) + 1, keys)), 100000},
        {"file count 2^31 - 1", Frame(Stored(huge_count_plain, 24, keys)), 100000},
        {"1 GiB of zeros stating 1 MiB", Frame(ZeroBomb(size_t{1} << 30, 1 << 20, keys)), 200},
    };
    std::printf("hostile frames (peak RSS in KiB):\n");
    for (const auto& h : hostile) {
        CATFrameReader reader(codec);
        std::vector<ATMessage> out;
        uint64_t files_seen = 0;
        long after_one = 0;
        for (int i = 0; i < h.count; ++i) {
            reader.Feed(h.frame.data(), h.frame.size(), out);
            for (const ATMessage& m : out) {
                std::vector<ATFileView> files;
                DecodeFileSet(m.payload.data(), m.payload.size(), files);
                files_seen += files.size();
            }
            out.clear();
            if (i == 0) after_one = PeakRssKb();
        }
        std::printf(
            "  %-30s x%-6d frame %6zu B  after one %ld  after all %ld  dropped %llu  "
            "files %llu\n",
            h.what, h.count, h.frame.size(), after_one, PeakRssKb(),
            static_cast<unsigned long long>(reader.DroppedFrames()),
            static_cast<unsigned long long>(files_seen));
    }
}

}  // namespace

int main() {
    const ATKeys keys = Keys();
    CATCodec codec(keys);
    Hostile(codec, keys);  // first, while the peak is still the program's own

    // A release-like file: half structured, half noise.
    std::mt19937 rng(7);
    std::string program(4 << 20, '\0');
    for (size_t i = 0; i < program.size(); ++i)
        program[i] = static_cast<char>(i % 2 ? rng() & 0xFF : (i / 64) & 0xFF);
    const Bytes payload = EncodeFileSet({{"kestrel", program}});
    const Bytes frame = codec.Encode(kATFileSet, kATCompressed, payload.data(), payload.size());

    constexpr int kRounds = 20;
    const auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        CATFrameReader reader(codec);
        std::vector<ATMessage> out;
        codec.ExpectLargeBody();  // the answer to a file set request
        for (size_t at = 0; at < frame.size(); at += 64 * 1024)
            reader.Feed(frame.data() + at, std::min<size_t>(64 * 1024, frame.size() - at), out);
        std::vector<ATFileView> files;
        if (out.size() != 1 ||
            DecodeFileSet(out[0].payload.data(), out[0].payload.size(), files) != DecodeStatus::kOk)
            return 1;
    }
    const double ours = Ms(Clock::now() - t0) / kRounds;
    // The peer: zlib alone on the same stream (revealed once, outside the timing).
    Bytes stream(frame.begin() + 12, frame.end() - 4);
    RevealStream(stream.data(), stream.size(), keys.disguise);
    const size_t plain_len = LoadLE<uint32_t>(frame.data() + 8);
    Bytes plain(plain_len + 64);
    const auto t1 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        uLongf n = plain.size();
        if (uncompress(plain.data(), &n, stream.data(), stream.size()) != Z_OK) return 1;
    }
    const double peer = Ms(Clock::now() - t1) / kRounds;
    std::printf("file set of %zu KiB in a %zu KiB frame, 64 KiB reads\n", program.size() / 1024,
                frame.size() / 1024);
    std::printf("  reader + file-set decoder: %.2f ms   zlib uncompress alone: %.2f ms\n", ours,
                peer);
    std::printf("  ratio reader / zlib: %.2f\n", ours / peer);

    return 0;
}

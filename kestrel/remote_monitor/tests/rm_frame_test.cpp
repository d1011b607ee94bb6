// Frames: the writer against fixtures laid out from the frame table, and the reader's search,
// checks, inflation and resynchronisation.
#include "kestrel/remote_monitor/rm_frame.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "common/checksum.h"
#include "kestrel/remote_monitor/rm_frame_reader.h"
#include "kestrel/remote_monitor/tests/rm_test_bytes.h"

namespace kestrel {
namespace {

using rmtest::Bytes;
using rmtest::Fixture;

// Byte i is i*7 modulo 256, e.g. 0, 7, 14, …, giving a payload that is neither constant nor
// trivially compressible to nothing.
Bytes Filled(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7);
    return b;
}

// Chunk 0 feeds everything at once; otherwise the last piece is shorter, e.g. 10 bytes with chunk
// 7 are fed as 7 then 3.
std::vector<RMMessage> ReadAll(CRMFrameReader& reader, const Bytes& bytes, size_t chunk = 0) {
    RMMessageQueue out;
    if (chunk == 0) chunk = bytes.size();
    for (size_t at = 0; at < bytes.size(); at += chunk)
        reader.Feed(bytes.data() + at, std::min(chunk, bytes.size() - at), out);
    return {std::make_move_iterator(out.begin()), std::make_move_iterator(out.end())};
}

TEST(RMFrame, ChecksumIsModbusCrcWrittenHighByteFirst) {
    const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // Pins the checksum to CRC-16/Modbus by its value over the nine ASCII digits.
    EXPECT_EQ(Crc16Modbus(text, sizeof text), 0x4B37);

    CRMDeflater deflater;
    const Bytes payload = {1, 2, 3};
    EXPECT_EQ(EncodeFrame(1, 0, 1, payload.data(), payload.size(), deflater),
              rmtest::Frame(1, payload, 0, 1));
    // An empty payload given as a null pointer still yields a whole frame.
    EXPECT_EQ(EncodeFrame(10000, 1, 1, nullptr, 0, deflater), rmtest::Frame(10000, {}, 1, 1));

    // The checksum covers offsets 4 to the end of the payload: not the magic, not the tail.
    Bytes frame = rmtest::Frame(7, payload);
    const uint16_t crc = FrameChecksum(frame.data(), frame.size());
    frame[0] ^= 0xFF;
    frame[frame.size() - 1] ^= 0xFF;
    // The checksum is unchanged after damaging the first magic byte and the last tail byte, so
    // neither byte lies inside it.
    EXPECT_EQ(FrameChecksum(frame.data(), frame.size()), crc);
    frame[0] ^= 0xFF;  // the magic is found again, the tail is still wrong
    CRMFrameReader reader;
    // With the tail damaged, the frame fails its checks and yields nothing; the failure shows only
    // in bad_frames.
    EXPECT_TRUE(ReadAll(reader, frame).empty());
    EXPECT_GE(reader.bad_frames(), 1u);
}

TEST(RMFrame, CompressesOnlyAbove64BytesWithTheLengthInFront) {
    CRMDeflater deflater;
    const Bytes at_limit = Filled(32);  // 32 + 32 = 64: plain
    EXPECT_EQ(EncodeFrame(5, 0, 0, at_limit.data(), at_limit.size(), deflater),
              rmtest::Frame(5, at_limit));

    const Bytes above = Filled(33);
    const Bytes frame = EncodeFrame(5, 0, 0, above.data(), above.size(), deflater);
    // 42 is the 36 bytes before the compressed body plus the 6-byte trailer that follows it.
    ASSERT_GE(frame.size(), 42u);
    // Offset 28 carries the flag byte whose bit 0 marks a compressed payload.
    EXPECT_EQ(frame[28], 1) << "flags bit 0";
    Fixture stated;
    stated.u32(33);
    EXPECT_TRUE(std::equal(stated.b.begin(), stated.b.end(), frame.begin() + 32));
    // There is room for 97 bytes, more than the 33 expected, so uncompress can finish and set n to
    // the true length.
    Bytes inflated(33 + 64);
    uLongf n = inflated.size();
    ASSERT_EQ(uncompress(inflated.data(), &n, frame.data() + 36, frame.size() - 36 - 6), Z_OK);
    inflated.resize(n);
    EXPECT_EQ(inflated, above);
    // Length word, checksum and tail follow the compressed body.
    Bytes body(frame.begin() + 32, frame.end() - 6);
    EXPECT_EQ(frame, rmtest::Frame(5, body, 0, 0, 1));

    CRMFrameReader reader;
    auto messages = ReadAll(reader, frame);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, 5u);
    EXPECT_EQ(messages[0].payload, above);
}

TEST(RMFrameReader, FindsFramesInAnyChunking) {
    const Bytes a = rmtest::Frame(1, {}, 0, 1);
    const Bytes b = rmtest::Frame(40005, Filled(300), 0, 9);
    Bytes stream = {0x55};  // a stray byte before the first frame
    stream.insert(stream.end(), a.begin(), a.end());
    stream.insert(stream.end(), b.begin(), b.end());
    // Chunk 1 feeds byte by byte, 7 splits every header, and 100 splits the 300-byte payload.
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}, size_t{100}}) {
        CRMFrameReader reader;
        auto messages = ReadAll(reader, stream, chunk);
        ASSERT_EQ(messages.size(), 2u) << "chunk " << chunk;
        EXPECT_EQ(messages[0].kind, 1u);
        EXPECT_EQ(messages[0].seq, 1u);
        EXPECT_EQ(messages[1].kind, 40005u);
        EXPECT_EQ(messages[1].seq, 9u);
        // The length word is the payload length plus 24: 300 gives 324.
        EXPECT_EQ(messages[1].length_word, 24u + 300u);
        EXPECT_EQ(messages[1].payload, Filled(300));
        // Nothing left buffered means the stray leading byte was discarded as well.
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(RMFrameReader, ResynchronisesAfterDamage) {
    const Bytes good = rmtest::Frame(10003, Filled(20));
    struct Case {
        const char* what;
        Bytes before;
    };
    Bytes bad_crc = rmtest::Frame(10003, Filled(20));
    // Payload bytes start at offset 32, so offset 40 is inside the payload and only the checksum
    // can catch the flip.
    bad_crc[40] ^= 1;
    Bytes huge_length = rmtest::Frame(1, {});
    // The length word sits at offsets 4 to 7, lowest byte first.
    huge_length[4] = 1;
    huge_length[6] = 0x80;  // 0x800001 > 8 MiB
    // 100 zero bytes, compressed, in a frame claiming they inflate to 0xFFFFFFF0 bytes.
    Bytes bomb = rmtest::CompressedFrame(10003, Bytes(100, 0), 0xFFFFFFF0);
    Bytes truncated_stream = rmtest::CompressedFrame(10003, Filled(500), 500);
    // Cut the zlib stream short, keeping the frame itself intact.
    {
        // Drops the last 24 bytes of the zlib stream (30 minus the 6-byte trailer) and wraps the
        // rest in a frame with a correct checksum, so only the inflation can fail.
        Bytes body(truncated_stream.begin() + 32, truncated_stream.end() - 30);
        truncated_stream = rmtest::Frame(10003, body, 0, 0, 1);
    }
    // Each case puts damage ahead of a good frame; getting exactly that frame back shows the
    // reader recovered.
    for (const Case& c :
         {Case{"garbage", Bytes(50, 0xEB)}, Case{"bad checksum", bad_crc},
          Case{"length above 8 MiB", huge_length}, Case{"stated length above the bound", bomb},
          Case{"cut zlib stream", truncated_stream}}) {
        Bytes stream = c.before;
        stream.insert(stream.end(), good.begin(), good.end());
        CRMFrameReader reader;
        auto messages = ReadAll(reader, stream);
        ASSERT_EQ(messages.size(), 1u) << c.what;
        EXPECT_EQ(messages[0].payload, Filled(20)) << c.what;
    }
}

TEST(RMFrameReader, KeepsSevenBytesOfGarbageForASplitMagic) {
    CRMFrameReader reader;
    RMMessageQueue out;
    const Bytes garbage(10, 0x11);
    reader.Feed(garbage.data(), garbage.size(), out);
    EXPECT_EQ(reader.buffered(), 7u);
    // Now a frame whose magic arrives in two parts across the feeds.
    const Bytes frame = rmtest::Frame(1, {});
    // The magic arrives two bytes in one feed and the rest in the next, and is still recognised
    // across the boundary.
    reader.Feed(frame.data(), 2, out);
    reader.Feed(frame.data() + 2, frame.size() - 2, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, 1u);
}

TEST(RMFrameReader, GivesUpAFrameThatNeverCompletes) {
    CRMFrameReader reader;
    RMMessageQueue out;
    Fixture header;
    header.u32(0x90EB90EB).u32(0x100000);  // a 1 MiB frame that never comes
    reader.Feed(header.b.data(), header.b.size(), out);
    const uint8_t zero = 0;
    // Each one-byte feed is another attempt at the waiting frame; after enough of them, the reader
    // gives the frame up and searches afresh, so the next frame is found.
    for (int i = 0; i < 4096; ++i) reader.Feed(&zero, 1, out);  // 4097 attempts in all
    const Bytes frame = rmtest::Frame(1, {});
    reader.Feed(frame.data(), frame.size(), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, 1u);
}

TEST(RMFrameReader, BufferGrowsAndShrinksInWholeBlocks) {
    CRMFrameReader reader;
    RMMessageQueue out;
    const Bytes big = rmtest::Frame(10003, Filled(40000));
    reader.Feed(big.data(), 30000, out);
    // Capacity moves in 8192-byte blocks: 30000 bytes need at least four blocks, 32768.
    EXPECT_EQ(reader.capacity() % 8192, 0u);
    EXPECT_GE(reader.capacity(), 30000u);
    reader.Feed(big.data() + 30000, big.size() - 30000, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_LT(reader.capacity(), 2 * 8192u) << "the buffer is given back once the frame is read";
}

}  // namespace
}  // namespace kestrel

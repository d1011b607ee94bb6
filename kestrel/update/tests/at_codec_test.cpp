// Update frames checked against bytes assembled here from the frame tables: zlib, CRC-32 and
// AES come straight from their libraries, never from the codec under test.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/tests/test_support.h"
#include "kestrel/update/at_datagram.h"
#include "kestrel/update/at_file_set.h"
#include "kestrel/update/at_frame.h"
#include "kestrel/update/at_frame_reader.h"
#include "kestrel/update/at_messages.h"

namespace kestrel {
namespace {

using Bytes = std::vector<uint8_t>;

ATKeys TestKeys() {
    ATKeys k;
    EXPECT_EQ(MakeATKeys("mq4471.fernbox.k", "000102030405060708090a0b0c0d0e0f",
                         "1,2,3,4,250,251,252,253", k),
              kATKeysOk);
    return k;
}

void PutU16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void PutU32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t GetU32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// AES-128-CBC without library padding, so the test sees the padding bytes themselves.
Bytes Aes(const ATKeys& k, const Bytes& in, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k.key.data(), k.iv.data(),
                      encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(in.size() + 16);
    int n = 0, tail = 0;
    EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

Bytes Pkcs7(Bytes b) {
    const size_t pad = 16 - b.size() % 16;
    b.insert(b.end(), pad, static_cast<uint8_t>(pad));
    return b;
}

Bytes Zlib(const Bytes& in) {
    uLongf n = compressBound(in.size());
    Bytes out(n);
    compress(out.data(), &n, in.data(), in.size());
    out.resize(n);
    return out;
}

Bytes Inflate(const Bytes& in, size_t size) {
    Bytes out(size);
    uLongf n = size;
    EXPECT_EQ(uncompress(out.data(), &n, in.data(), in.size()), Z_OK);
    out.resize(n);
    return out;
}

Bytes PlainBody(uint16_t type, const Bytes& payload) {
    Bytes b;
    PutU16(b, type);
    PutU16(b, 0);
    PutU32(b, 0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// magic, flags, L, stored body, CRC-32 over everything before it (or 0).
Bytes Frame(uint16_t flags, const Bytes& stored, bool crc = true, uint32_t high_bits = 0) {
    Bytes f;
    PutU16(f, 0xECEC);
    PutU16(f, flags);
    PutU32(f, static_cast<uint32_t>(stored.size()) | high_bits);
    f.insert(f.end(), stored.begin(), stored.end());
    PutU32(f, crc ? static_cast<uint32_t>(crc32(0, f.data(), static_cast<uInt>(f.size()))) : 0);
    return f;
}

// Stored forms built by hand: plain length + disguised stream; padded length + 4 + cipher.
Bytes CompressedStored(const ATKeys& k, const Bytes& plain) {
    Bytes stream = Zlib(plain);
    for (size_t i = 0; i < 8 && stream.size() > 8; ++i) stream[i] += k.disguise[i];
    Bytes s;
    PutU32(s, static_cast<uint32_t>(plain.size()));
    s.insert(s.end(), stream.begin(), stream.end());
    return s;
}
Bytes EncryptedStored(const ATKeys& k, const Bytes& inner) {
    const Bytes cipher = Aes(k, Pkcs7(inner), true);
    Bytes s;
    PutU32(s, static_cast<uint32_t>(cipher.size() + 4));
    s.insert(s.end(), cipher.begin(), cipher.end());
    return s;
}

TEST(ATFrame, WrittenBytesFollowTheFrameTable) {
    const ATKeys k = TestKeys();
    CATCodec codec(k);

    // Keep-alive: header only, no flags.
    EXPECT_EQ(codec.Encode(kATKeepAlive, 0, nullptr, 0), Frame(0, PlainBody(0, {})));

    // Encrypted 16-byte body: a whole block of padding, each byte 16; L = 32 + 4.
    const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes enc = codec.Encode(7, kATEncrypted, eight.data(), eight.size());
    ASSERT_EQ(enc.size(), 8u + 36 + 4);
    EXPECT_EQ(GetU32(enc, 4), 36u);
    EXPECT_EQ(GetU32(enc, 8), 36u);
    Bytes padded = Aes(k, Bytes(enc.begin() + 12, enc.end() - 4), false);
    EXPECT_EQ(Bytes(padded.begin(), padded.begin() + 16), PlainBody(7, eight));
    EXPECT_EQ(Bytes(padded.begin() + 16, padded.end()), Bytes(16, 16));
    EXPECT_EQ(GetU32(enc, enc.size() - 4), crc32(0, enc.data(), enc.size() - 4));

    // Compressed: plain length, then the stream with its first eight bytes raised by the table.
    const Bytes text(300, 'a');
    const Bytes comp = codec.Encode(kATFileSet, kATCompressed, text.data(), text.size());
    EXPECT_EQ(comp[2], kATCompressed);
    EXPECT_EQ(GetU32(comp, 8), 308u);
    Bytes stream(comp.begin() + 12, comp.end() - 4);
    ASSERT_GT(stream.size(), 8u);
    for (size_t i = 0; i < 8; ++i) stream[i] -= k.disguise[i];
    EXPECT_EQ(stream[0], 0x78);  // a zlib header once revealed
    EXPECT_EQ(Inflate(stream, 400), PlainBody(kATFileSet, text));

    // Both, as the login record goes: the cipher text holds the compressed form.
    const Bytes both =
        codec.Encode(kATLogin, kATCompressed | kATEncrypted, text.data(), text.size());
    EXPECT_EQ(both[2], kATCompressed | kATEncrypted);
    Bytes inner = Aes(k, Bytes(both.begin() + 12, both.end() - 4), false);
    inner.resize(inner.size() - inner.back());  // PKCS#7
    EXPECT_EQ(GetU32(inner, 0), 308u);
    Bytes s2(inner.begin() + 4, inner.end());
    for (size_t i = 0; i < 8; ++i) s2[i] -= k.disguise[i];
    EXPECT_EQ(Inflate(s2, 400), PlainBody(kATLogin, text));
}

TEST(ATFrame, ShortStreamsAreNotDisguised) {
    const std::array<uint8_t, 8> offsets = {1, 1, 1, 1, 1, 1, 1, 1};
    uint8_t eight[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    DisguiseStream(eight, 8, offsets);
    EXPECT_EQ(eight[0], 0);
    EXPECT_EQ(eight[7], 7);
    uint8_t nine[9] = {0xFF, 1, 2, 3, 4, 5, 6, 7, 8};
    DisguiseStream(nine, 9, offsets);
    EXPECT_EQ(nine[0], 0);  // wraps modulo 256
    EXPECT_EQ(nine[7], 8);
    EXPECT_EQ(nine[8], 8);  // only the first eight
    RevealStream(nine, 9, offsets);
    EXPECT_EQ(nine[0], 0xFF);
}

TEST(ATFrame, HandBuiltFramesDecode) {
    const ATKeys k = TestKeys();
    CATCodec codec(k);
    const Bytes payload = {'h', 'e', 'l', 'l', 'o', 0, 0xFF};
    const Bytes plain = PlainBody(13, payload);
    const struct {
        const char* what;
        uint16_t flags;
        Bytes stored;
    } cases[] = {
        {"plain", 0, plain},
        {"compressed", kATCompressed, CompressedStored(k, plain)},
        {"encrypted", kATEncrypted, EncryptedStored(k, plain)},
        {"both", kATCompressed | kATEncrypted, EncryptedStored(k, CompressedStored(k, plain))},
    };
    for (const auto& c : cases) {
        Bytes f = Frame(c.flags, c.stored);
        ATMessage m;
        ASSERT_EQ(codec.Decode(f.data(), f.size(), m), DecodeStatus::kOk) << c.what;
        EXPECT_EQ(m.type, 13) << c.what;
        EXPECT_EQ(m.payload, payload) << c.what;
    }
}

TEST(ATFrame, BodiesThatCannotBeTrustedAreDropped) {
    const ATKeys k = TestKeys();
    CATCodec codec(k);
    const Bytes plain = PlainBody(90, Bytes(100, 'x'));
    Bytes not_blocks = EncryptedStored(k, plain);
    not_blocks.pop_back();
    Bytes bad_padding = Aes(k, Bytes(32, 0), true);  // plain text ending in 0: no valid padding
    bad_padding.insert(bad_padding.begin(), {36, 0, 0, 0});
    Bytes huge = CompressedStored(k, plain);
    huge[0] = huge[1] = huge[2] = huge[3] = 0xFF;  // states 4 GiB
    Bytes understated = CompressedStored(k, PlainBody(90, Bytes(1000, 'y')));
    understated[0] = 100;  // 1008 bytes inflate, 100 + 64 allowed
    understated[1] = 0;
    Bytes undisguised = CompressedStored(k, plain);
    for (size_t i = 0; i < 8; ++i) undisguised[4 + i] -= k.disguise[i];
    const struct {
        const char* what;
        uint16_t flags;
        Bytes stored;
    } cases[] = {
        {"cipher text not whole blocks", kATEncrypted, not_blocks},
        {"bad padding", kATEncrypted, bad_padding},
        {"plain length above the bound", kATCompressed, huge},
        {"stream longer than stated", kATCompressed, understated},
        {"stream not disguised", kATCompressed, undisguised},
        {"shorter than the message header", 0, Bytes{1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        Bytes f = Frame(c.flags, c.stored);
        ATMessage m;
        EXPECT_EQ(codec.Decode(f.data(), f.size(), m), DecodeStatus::kMalformed) << c.what;
    }
}

// Feeds everything and returns the types decoded.
std::vector<uint16_t> Types(CATFrameReader& r, const Bytes& bytes, size_t chunk = 0) {
    std::vector<ATMessage> out;
    if (chunk == 0) chunk = std::max<size_t>(bytes.size(), 1);
    size_t at = 0;
    do {  // an empty feed is a feed too
        r.Feed(bytes.data() + at, std::min(chunk, bytes.size() - at), out);
        at += chunk;
    } while (at < bytes.size());
    std::vector<uint16_t> types;
    for (const ATMessage& m : out) types.push_back(m.type);
    return types;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(ATFrameReader, FindsFramesInAnyChunkingAndSkipsWhatIsNotOne) {
    const ATKeys k = TestKeys();
    CATCodec codec(k);
    const Bytes a = Frame(0, PlainBody(1, {9, 9, 9, 9}));
    const Bytes b = Frame(kATCompressed, CompressedStored(k, PlainBody(2, Bytes(50, 'b'))));
    Bytes bad_crc = Frame(0, PlainBody(3, {}));
    bad_crc[10] ^= 1;
    Bytes short_len = Frame(0, PlainBody(4, {}));
    short_len[4] = 3;  // below 4
    Bytes long_len = Frame(0, PlainBody(4, {}));
    long_len[6] = 0x81;                                           // 8 MiB + 1
    const Bytes undecodable = Frame(kATEncrypted, Bytes(19, 0));  // 15 bytes of cipher text
    const struct {
        const char* what;
        Bytes bytes;
        size_t chunk;
        std::vector<uint16_t> types;
    } cases[] = {
        {"two in one chunk", Cat({a, b}), 0, {1, 2}},
        {"byte by byte", Cat({a, b}), 1, {1, 2}},
        {"garbage first", Cat({{1, 2, 3, 0xEC, 5}, a}), 0, {1}},
        {"damaged CRC costs only that frame", Cat({bad_crc, a}), 0, {1}},
        {"no CRC given", Frame(0, PlainBody(5, {}), false), 0, {5}},
        {"high length bits ignored", Frame(0, PlainBody(6, {}), true, 0xC0000000u), 0, {6}},
        {"length below 4", Cat({short_len, a}), 0, {1}},
        {"length above 8 MiB", Cat({long_len, a}), 0, {1}},
        {"undecodable frame dropped", Cat({undecodable, a}), 0, {1}},
    };
    for (const auto& c : cases) {
        CATFrameReader r(codec);
        EXPECT_EQ(Types(r, c.bytes, c.chunk), c.types) << c.what;
        EXPECT_EQ(r.Buffered(), 0u) << c.what;
    }

    // Without a magic only the last seven bytes stay, so a magic split across feeds is found.
    CATFrameReader r(codec);
    EXPECT_TRUE(Types(r, Cat({Bytes(10, 0x11), Bytes(a.begin(), a.begin() + 1)})).empty());
    EXPECT_EQ(r.Buffered(), 7u);
    EXPECT_EQ(Types(r, Bytes(a.begin() + 1, a.end())), std::vector<uint16_t>{1});
}

TEST(ATFrameReader, AFrameThatNeverCompletesIsGivenUp) {
    CATCodec codec(TestKeys());
    CATFrameReader r(codec);
    Bytes stuck = {0xEC, 0xEC, 0, 0, 0x00, 0x00, 0x01, 0};  // claims 64 KiB
    const Bytes good = Frame(0, PlainBody(1, {}));
    EXPECT_TRUE(Types(r, Cat({stuck, good})).empty());
    for (uint32_t i = 0; i < CATFrameReader::kMaxIncompleteFeeds - 1; ++i)
        EXPECT_TRUE(Types(r, {}).empty());
    // The next attempt is one too many: 4 bytes go, and the search finds the intact frame.
    EXPECT_TRUE(Types(r, {}).empty());
    EXPECT_EQ(Types(r, {}), std::vector<uint16_t>{1});
}

// A body above kATMaxSmallPlainBody is taken only as the answer to a file set request, and only
// one per request.
TEST(ATFrame, OnlyAnAskedForFileSetMayBeLarge) {
    const ATKeys k = TestKeys();
    CATCodec codec(k);
    const Bytes large =
        Frame(kATCompressed, CompressedStored(k, PlainBody(90, Bytes(kATMaxSmallPlainBody, 'z'))));
    const Bytes small = Frame(kATCompressed, CompressedStored(k, PlainBody(1, Bytes(500, 's'))));
    auto decode = [&](const Bytes& frame) {
        Bytes f = frame;
        ATMessage m;
        return codec.Decode(f.data(), f.size(), m);
    };
    EXPECT_EQ(decode(large), DecodeStatus::kMalformed);
    EXPECT_EQ(decode(small), DecodeStatus::kOk);
    codec.ExpectLargeBody();
    EXPECT_EQ(decode(small), DecodeStatus::kOk);  // a small one leaves the allowance
    EXPECT_EQ(decode(large), DecodeStatus::kOk);
    EXPECT_EQ(decode(large), DecodeStatus::kMalformed);
}

// A file set sink that sets the cancel flag (shutdown) once the first piece is in.
class CancellingWriter : public CATFileSetWriter {
  public:
    CancellingWriter(std::string dir, std::atomic<bool>& cancel)
        : CATFileSetWriter(std::move(dir)), cancel_(cancel) {}
    bool Write(const uint8_t* p, size_t n) override {
        cancel_ = true;
        return CATFileSetWriter::Write(p, n);
    }

  private:
    std::atomic<bool>& cancel_;
};

Bytes FileSetPayload(const std::vector<std::pair<std::string, Bytes>>& files, int32_t count) {
    Bytes b;
    PutU32(b, static_cast<uint32_t>(count));
    for (const auto& [name, data] : files) {
        PutU16(b, static_cast<uint16_t>(name.size()));
        b.insert(b.end(), name.begin(), name.end());
        PutU32(b, static_cast<uint32_t>(data.size()));
        b.insert(b.end(), data.begin(), data.end());
    }
    return b;
}

std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// An asked-for file set is written as it inflates. A body that breaks off (a damaged or short
// stream, a file shorter than its byte count, more bytes than stated, shutdown) stores nothing
// of the file it was receiving: no temporary file stays and the file of that name is untouched.
TEST(ATFrame, AFileSetThatBreaksOffLeavesNoPartialFile) {
    const ATKeys k = TestKeys();
    std::mt19937 random(7);
    Bytes program(1024 * 1024);  // incompressible: the stream spans many pieces
    for (uint8_t& b : program) b = static_cast<uint8_t>(random());
    const Bytes whole = PlainBody(90, FileSetPayload({{"kestrel", program}}, 1));
    const Bytes stored = CompressedStored(k, whole);

    Bytes damaged = stored;
    damaged[damaged.size() / 2] ^= 0xFF;
    damaged[damaged.size() / 2 + 1] ^= 0xFF;
    Bytes short_stream(stored.begin(),
                       stored.begin() + static_cast<std::ptrdiff_t>(stored.size() / 2));
    Bytes understated = stored;
    understated.erase(understated.begin(), understated.begin() + 4);
    Bytes stated;
    PutU32(stated, static_cast<uint32_t>(whole.size() - 100));  // the stream yields 36 more
    understated.insert(understated.begin(), stated.begin(), stated.end());
    Bytes cut_file = FileSetPayload({{"kestrel", program}}, 1);
    cut_file.resize(cut_file.size() - 10);  // the byte count states 10 more than follow
    const struct {
        const char* what;
        Bytes stored;
        bool cancel;
    } cases[] = {
        {"damaged stream", damaged, false},
        {"stream cut short", short_stream, false},
        {"more than stated", understated, false},
        {"file shorter than its byte count", CompressedStored(k, PlainBody(90, cut_file)), false},
        {"cancelled", stored, true},
    };
    for (const auto& c : cases) {
        testing::TempDir home;
        const std::string dir = home.Path() + "/update";
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/kestrel") << "old program";
        std::atomic<bool> cancel{false};
        CancellingWriter writer(dir, cancel);
        CATCodec codec(k);
        codec.SetBodySink(&writer, c.cancel ? &cancel : nullptr);
        codec.ExpectLargeBody();
        Bytes f = Frame(kATCompressed, c.stored, false);
        ATMessage m;
        EXPECT_EQ(codec.Decode(f.data(), f.size(), m), DecodeStatus::kMalformed) << c.what;
        EXPECT_FALSE(m.streamed) << c.what;
        EXPECT_EQ(Listing(dir), std::vector<std::string>{"kestrel"}) << c.what;
        std::ifstream in(dir + "/kestrel");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old program") << c.what;
    }
}

// With a sink, only the answer to a request streams; the same set unasked stays a small body in
// memory and writes nothing, and a second set after the one asked for is refused.
TEST(ATFrame, OnlyTheAskedForFileSetGoesToTheSink) {
    const ATKeys k = TestKeys();
    testing::TempDir home;
    const std::string dir = home.Path() + "/update";
    CATFileSetWriter writer(dir);
    CATCodec codec(k);
    codec.SetBodySink(&writer, nullptr);
    const Bytes set =
        Frame(kATCompressed,
              CompressedStored(k, PlainBody(90, FileSetPayload({{"kestrel", {1, 2}}}, 1))));
    auto decode = [&](ATMessage& m) {
        Bytes f = set;
        return codec.Decode(f.data(), f.size(), m);
    };
    ATMessage unasked, asked, again;
    ASSERT_EQ(decode(unasked), DecodeStatus::kOk);
    EXPECT_FALSE(unasked.streamed);
    EXPECT_FALSE(std::filesystem::exists(dir));
    codec.ExpectLargeBody();
    ASSERT_EQ(decode(asked), DecodeStatus::kOk);
    EXPECT_TRUE(asked.streamed);
    EXPECT_TRUE(asked.payload.empty());
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"kestrel"});
    ASSERT_EQ(decode(again), DecodeStatus::kOk);
    EXPECT_FALSE(again.streamed);
}

// Bad frames in a row, or candidates whose CRC the bytes received do not pay for, fail the
// reader; a good frame in between starts the count again.
TEST(ATFrameReader, BadFramesInARowFailTheReader) {
    CATCodec codec(TestKeys());
    Bytes bad = Frame(0, PlainBody(3, Bytes(100, 1)));
    bad[12] ^= 1;
    const Bytes good = Frame(0, PlainBody(1, {}));
    CATFrameReader r(codec);
    for (uint32_t i = 0; i + 1 < kATMaxBadFrames; ++i) Types(r, bad);
    EXPECT_EQ(Types(r, good), std::vector<uint16_t>{1});
    EXPECT_FALSE(r.Failed());
    for (uint32_t i = 0; i < kATMaxBadFrames; ++i) Types(r, bad);
    EXPECT_TRUE(r.Failed());
    EXPECT_TRUE(Types(r, good).empty());

    // Each candidate states a long frame and repeats every 12 bytes: CRC work runs out first.
    Bytes bomb;
    const uint32_t length = 12 * 20000 - 12;
    while (bomb.size() < 600 * 1024) {
        PutU16(bomb, kATMagic);
        PutU16(bomb, 0);
        PutU32(bomb, length);
        PutU32(bomb, 1);
    }
    CATFrameReader b(codec);
    Types(b, bomb);
    EXPECT_TRUE(b.Failed());
    EXPECT_GT(b.Buffered(), 0u);
}

// The fuzz seeds were written by a script with zlib and the openssl command line, from the frame
// tables and the deployment defaults: the codec must read them as the server meant them.
TEST(ATFrameReader, ReadsFramesWrittenByAnotherImplementation) {
    ATKeys k;
    ASSERT_EQ(MakeATKeys("mq4471.fernbox.k", "4b3f9a1c7e52d8064fa1b7c93e6d2058",
                         "23,151,7,88,200,61,132,19", k),
              kATKeysOk);
    CATCodec codec(k);
    const char* root = std::getenv("KESTREL_TEST_DATA");
    ASSERT_NE(root, nullptr);
    const struct {
        const char* seed;
        std::vector<uint16_t> types;
    } cases[] = {
        {"keep_alive", {1}}, {"login_answer", {13}},        {"login_refused", {13}},
        {"file_set", {90}},  {"garbage_then_two", {1, 90}},
    };
    for (const auto& c : cases) {
        std::ifstream in(std::string(root) + "/fuzz/update/corpus/fuzz_update_frames/" + c.seed,
                         std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(bytes.empty()) << c.seed;
        CATFrameReader r(codec);
        std::vector<ATMessage> out;
        r.Feed(bytes.data() + 1, bytes.size() - 1, out);  // the first byte is the fuzzer's
        std::vector<uint16_t> types;
        for (const ATMessage& m : out) types.push_back(m.type);
        EXPECT_EQ(types, c.types) << c.seed;
        EXPECT_EQ(r.DroppedFrames(), 0u) << c.seed;
        if (std::string(c.seed) == "login_answer" && out.size() == 1) {
            ATLoginAnswer a;
            DecodeLoginAnswer(out[0].payload.data(), out[0].payload.size(), a);
            EXPECT_EQ(a.version, 21);
            EXPECT_EQ(WebAddressOf(a.settings), "http://127.0.0.1/");
        }
        if (std::string(c.seed) == "file_set" && out.size() == 1) {
            std::vector<ATFileView> files;
            ASSERT_EQ(DecodeFileSet(out[0].payload.data(), out[0].payload.size(), files),
                      DecodeStatus::kOk);
            ASSERT_EQ(files.size(), 2u);
            EXPECT_EQ(files[1].name, "kestrel.sig");
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(files[1].data), files[1].size),
                      "sig!");
        }
    }
}

TEST(ATDatagram, ProbeBytesAndAnswerRules) {
    const Bytes probe = EncodeATDatagram(0, nullptr, 0, false);
    Bytes expected;
    PutU32(expected, 0xEA33EB55);
    PutU32(expected, 12);
    expected.resize(24, 0);
    EXPECT_EQ(probe, expected);

    const Bytes payload = {1, 2, 3};
    const Bytes signed_answer = EncodeATDatagram(5, payload.data(), payload.size(), true);
    ASSERT_EQ(signed_answer.size(), 27u);
    EXPECT_EQ(GetU32(signed_answer, 23), crc32(0, signed_answer.data() + 4, 19));
    Bytes bad_crc = signed_answer;
    bad_crc[21] ^= 1;
    Bytes bad_magic = probe;
    bad_magic[0] = 0;
    Bytes too_long = probe;
    too_long[4] = 13;  // says one payload byte more than there is
    Bytes padded = probe;
    padded.push_back(0);  // longer than its length is fine
    const struct {
        const char* what;
        Bytes d;
        bool valid;
    } cases[] = {
        {"probe", probe, true},
        {"with CRC", signed_answer, true},
        {"bad CRC", bad_crc, false},
        {"bad magic", bad_magic, false},
        {"length too long", too_long, false},
        {"extra bytes", padded, true},
        {"short", Bytes(probe.begin(), probe.begin() + 23), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsValidATDatagram(c.d.data(), c.d.size()), c.valid) << c.what;
}

}  // namespace
}  // namespace kestrel

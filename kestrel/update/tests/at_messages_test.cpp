/*
 * Pins down the byte layouts of the update client's messages by building each expected payload by
 * hand, comparing it with the encoders, then feeding the same bytes, cut or corrupted, to the
 * decoders. Put writes an integer low byte first and PutString writes a two-byte length followed
 * by the raw characters, so every expected buffer reads as a field-by-field table. Further tests
 * cover which names the file-set writer will place in its folder when the set arrives in pieces,
 * and how the key, iv and disguise settings texts are accepted or refused.
 */
#include "kestrel/update/at_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/tests/test_support.h"
#include "kestrel/update/at_file_set.h"
#include "kestrel/update/at_keys.h"

namespace kestrel {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes `width` bytes, low byte first, and drops any higher bits of `v`: Put(b, 0x0102, 2)
// appends 02 01, and Put(b, 0x1FF, 1) appends FF.
void Put(Bytes& b, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A two-byte length, then the characters with no terminator: "pw" becomes 02 00 'p' 'w', and ""
// becomes just 00 00.
void PutString(Bytes& b, const std::string& s) {
    Put(b, s.size(), 2);
    b.insert(b.end(), s.begin(), s.end());
}

TEST(ATMessages, LoginRecordFollowsItsTable) {
    ATLoginRecord r;
    r.time = 0x0102030405060708;
    for (size_t i = 0; i < ATLoginRecord::kRandomBytes; ++i) r.block[i] = static_cast<uint8_t>(i);
    r.user = "guest";
    r.password = "pw";
    Bytes expected;
    Put(expected, r.time, 8);
    // The block is expected as a length of 64, then the bytes set above (here 0..39), then 24 zero
    // bytes that fill it out to 64.
    Put(expected, 64, 4);
    for (int i = 0; i < 40; ++i) expected.push_back(static_cast<uint8_t>(i));
    expected.insert(expected.end(), 24, 0);
    PutString(expected, "guest");
    PutString(expected, "pw");
    // After the two strings come a four-byte zero, the time a second time, and two empty strings
    // that are each only their 00 00 length.
    Put(expected, 0, 4);
    Put(expected, r.time, 8);
    PutString(expected, "");
    PutString(expected, "");
    EXPECT_EQ(EncodeLoginRecord(r), expected);

    ATLoginRecord back;
    ASSERT_EQ(DecodeLoginRecord(expected.data(), expected.size(), back), DecodeStatus::kOk);
    EXPECT_EQ(back.user, "guest");
    EXPECT_EQ(back.password, "pw");
    // One byte short cuts the last empty string's length in half, and that must read as kMalformed
    // rather than as a shorter record.
    EXPECT_EQ(DecodeLoginRecord(expected.data(), expected.size() - 1, back),
              DecodeStatus::kMalformed);
}

TEST(ATMessages, LoginAnswerAndWebAddress) {
    Bytes ok;
    // The answer layout is a four-byte result, the message, a four-byte version, then the settings
    // XML from which WebAddressOf takes the ulr_def attribute.
    Put(ok, 0, 4);
    PutString(ok, "welcome");
    Put(ok, 21, 4);
    PutString(
        ok, "<?xml version=\"1.0\" encoding=\"GBK\"?><cfg ulr_def=\"http://127.0.0.1/kestrel\"/>");
    ATLoginAnswer a;
    DecodeLoginAnswer(ok.data(), ok.size(), a);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.message, "welcome");
    EXPECT_EQ(a.version, 21);
    EXPECT_EQ(WebAddressOf(a.settings), "http://127.0.0.1/kestrel");
    // Encoding what was decoded gives the same bytes back.
    EXPECT_EQ(EncodeLoginAnswer(a), ok);

    Bytes refused;
    // -5 is written as FB FF FF FF and must decode back as a signed -5.
    Put(refused, static_cast<uint32_t>(-5), 4);
    PutString(refused, "no");
    DecodeLoginAnswer(refused.data(), refused.size(), a);
    EXPECT_EQ(a.result, -5);
    // The refusal ends after the message, so the missing version reads as 0 instead of failing the
    // decode.
    EXPECT_EQ(a.version, 0);
    // A cut answer reads as zeros: logged in with no version, so nothing is downloaded.
    DecodeLoginAnswer(ok.data(), 6, a);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.version, 0);

    // With no ulr_def attribute, or with text that is not XML, the address is empty.
    EXPECT_EQ(WebAddressOf("<cfg/>"), "");
    EXPECT_EQ(WebAddressOf("not xml"), "");
}

// Writes `count` as given, whatever number of files follows, so the bad cases below can state
// counts the payload does not back; each file is a PutString name, a four-byte byte count, then
// the bytes.
Bytes FileSet(int32_t count, std::initializer_list<std::pair<std::string, std::string>> files) {
    Bytes b;
    Put(b, static_cast<uint32_t>(count), 4);
    for (const auto& [name, data] : files) {
        PutString(b, name);
        Put(b, data.size(), 4);
        b.insert(b.end(), data.begin(), data.end());
    }
    return b;
}

TEST(ATMessages, FileSetCountsAndSizesMustBeBackedByThePayload) {
    Bytes good = FileSet(2, {{"kestrel", "ELF"}, {"empty", ""}});
    std::vector<ATFileView> files;
    ASSERT_EQ(DecodeFileSet(good.data(), good.size(), files), DecodeStatus::kOk);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "kestrel");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(files[0].data), files[0].size), "ELF");
    EXPECT_EQ(files[1].size, 0u);
    EXPECT_EQ(EncodeFileSet({{"kestrel", "ELF"}, {"empty", ""}}), good);

    Bytes big_size = FileSet(1, {{"a", "xyz"}});
    // Offset 4 + 2 + 1 + 3 is byte 10, the last of the size bytes at 7..10; the size becomes
    // 0x7F000003 with only three bytes behind it.
    big_size[4 + 2 + 1 + 3] = 0x7F;  // the byte count's high byte: 2 GiB
    // A count of 1 followed by a name length of 500 with no characters after it.
    Bytes name_past_end = FileSet(1, {});
    Put(name_past_end, 500, 2);
    const struct {
        const char* what;
        Bytes b;
    } bad[] = {
        {"negative count", FileSet(-1, {})},
        {"count beyond the payload", FileSet(0x7FFFFFFF, {{"a", "b"}})},
        {"fewer files than counted", FileSet(3, {{"a", "1"}, {"b", "2"}})},
        {"byte count beyond the payload", big_size},
        {"name beyond the payload", name_past_end},
        {"no count", Bytes{1, 0}},
    };
    // `files` still holds the two views from the good set, so each case also shows that a failed
    // decode leaves the output empty.
    for (const auto& c : bad) {
        EXPECT_EQ(DecodeFileSet(c.b.data(), c.b.size(), files), DecodeStatus::kMalformed) << c.what;
        EXPECT_TRUE(files.empty()) << c.what;
    }
}

TEST(ATFileSet, OnlyPlainNamesAreWrittenAndOnlyInsideTheFolder) {
    const struct {
        const char* name;
        bool safe;
    } names[] = {
        {"kestrel", true}, {"kestrel.sig", true}, {"", false},     {".", false},
        {"..", false},     {"../x", false},       {"a..b", false}, {"/etc/x", false},
        {"a/b", false},    {"a\\b", false},       {"C:x", false},  {"a\nb", false},
    };
    // Accepted names are not empty and contain no slash, backslash, colon, newline or "..".
    for (const auto& n : names) EXPECT_EQ(IsSafeUpdateFileName(n.name), n.safe) << n.name;

    // Only "kestrel" is a plain name; the NUL case has its slash after an embedded NUL, so only a
    // check over all six bytes finds it.
    const Bytes set = FileSet(6, {{"../escaped", "x"},
                                  {"/tmp/kestrel_abs_escape", "x"},
                                  {"sub/escaped", "x"},
                                  {std::string("nul\0/x", 6), "x"},
                                  {"kestrel", "new program"},
                                  {"\xff\xfe", "x"}});  // not GBK
    // The set arrives in pieces of any size: a field or a file may span pieces.
    for (const size_t piece : {size_t{1}, size_t{7}, set.size()}) {
        // Each round gets a fresh temporary home, so the folder listing below sees only this
        // round's files.
        testing::TempDir home;
        const std::string dir = home.Path() + "/update";
        CATFileSetWriter writer(dir);
        // The update folder does not exist yet under the fresh home, and the listing below expects
        // to find it afterwards.
        ASSERT_TRUE(writer.Begin());
        // A piece size of 1 splits every field, 7 splits fields at varying places, and set.size()
        // sends everything at once; the last piece is cut to whatever remains.
        for (size_t at = 0; at < set.size(); at += piece)
            ASSERT_TRUE(writer.Write(set.data() + at, std::min(piece, set.size() - at)));
        EXPECT_TRUE(writer.End()) << piece;
        // Whatever the piece size, one file is written and the five unsafe names are skipped.
        EXPECT_EQ(writer.Result().written, 1) << piece;
        EXPECT_EQ(writer.Result().skipped, 5) << piece;
        // The folder holds exactly the one file; nothing appeared beside it or in /tmp.
        std::vector<std::string> present;
        for (const auto& e : std::filesystem::recursive_directory_iterator(home.Path()))
            present.push_back(e.path().string());
        // The listing of home holds the folder itself, then its one file.
        EXPECT_EQ(present, (std::vector<std::string>{dir, dir + "/kestrel"})) << piece;
        EXPECT_FALSE(std::filesystem::exists("/tmp/kestrel_abs_escape"));
        std::ifstream in(dir + "/kestrel");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new program") << piece;
    }
}

TEST(ATKeys, SettingsTextsAreCheckedWhole) {
    const struct {
        const char* key;
        const char* iv;
        const char* disguise;
        int result;
    } cases[] = {
        {"mq4471.fernbox.k", "00112233445566778899aabbccddeeff", "1,2,3,4,5,6,7,8", kATKeysOk},
        {"mq4471.fernbox.k", "00112233445566778899AABBCCDDEEFF", " 0, 255,3,4,5,6,7,8", kATKeysOk},
        {"short", "00112233445566778899aabbccddeeff", "1,2,3,4,5,6,7,8", kATKeyNot16Bytes},
        {"mq4471.fernbox.k", "00112233", "1,2,3,4,5,6,7,8", kATIvNotHex},
        {"mq4471.fernbox.k", "zz112233445566778899aabbccddeeff", "1,2,3,4,5,6,7,8", kATIvNotHex},
        {"mq4471.fernbox.k", "00112233445566778899aabbccddeeff", "1,2,3,4,5,6,7", kATDisguiseBad},
        {"mq4471.fernbox.k", "00112233445566778899aabbccddeeff", "1,2,3,4,5,6,7,8,9",
         kATDisguiseBad},
        {"mq4471.fernbox.k", "00112233445566778899aabbccddeeff", "1,2,3,4,5,6,7,256",
         kATDisguiseBad},
        {"mq4471.fernbox.k", "00112233445566778899aabbccddeeff", "1,2,3,,5,6,7,8", kATDisguiseBad},
    };
    // The key must be exactly 16 characters and the iv 32 hex digits in either case; eight digits
    // are reported as not hex, with no separate length code. The disguise must be exactly eight
    // comma-separated numbers 0..255, with spaces allowed before a number; an empty field, a ninth
    // number or 256 is refused.
    for (const auto& c : cases) {
        ATKeys k;
        EXPECT_EQ(MakeATKeys(c.key, c.iv, c.disguise, k), c.result) << c.iv << " " << c.disguise;
    }
    ATKeys k;
    ASSERT_EQ(MakeATKeys("mq4471.fernbox.k", "00112233445566778899aabbccddeeff",
                         " 0, 255,3,4,5,6,7,8", k),
              kATKeysOk);
    // The iv's last digit pair "ff" lands in iv[15], so the 32 digits fill 16 bytes in order,
    // while the key is kept as its characters.
    EXPECT_EQ(k.iv[15], 0xFF);
    EXPECT_EQ(k.disguise[1], 255);
    EXPECT_EQ(k.key[0], 'm');
}

}  // namespace
}  // namespace kestrel

#include "common/text_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kestrel {
namespace {

TEST(TextCodec, GbkRoundTrips) {
    struct Case {
        std::string utf8, gbk;
    };
    const Case cases[] = {
        {"", ""},
        {"Tag_01.PV", "Tag_01.PV"},
        {"\xE4\xB8\xAD\xE6\x96\x87", "\xD6\xD0\xCE\xC4"},          // 中文
        {"AI\xE6\xB8\xA9\xE5\xBA\xA6-1", "AI\xCE\xC2\xB6\xC8-1"},  // AI温度-1
        {"\xE2\x82\xAC", "\x80"},                                  // euro sign of code page 936
        {std::string(37, 'x') + "\xE7\xB3\xBB\xE7\xBB\x9F",
         std::string(37, 'x') + "\xCF\xB5\xCD\xB3"},  // 系统
    };
    for (const Case& c : cases) {
        std::string gbk, utf8;
        EXPECT_TRUE(Utf8ToGbk(c.utf8, gbk)) << c.utf8;
        EXPECT_EQ(gbk, c.gbk);
        EXPECT_TRUE(GbkToUtf8(c.gbk, utf8)) << c.utf8;
        EXPECT_EQ(utf8, c.utf8);
        EXPECT_EQ(ToGbk(c.utf8), c.gbk);
        EXPECT_EQ(FromGbk(c.gbk), c.utf8);
    }
}

TEST(TextCodec, InvalidGbkIsReplacedAndTheRestSurvives) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string gbk, utf8;
    };
    const Case cases[] = {
        {"a\x81", "a" + fffd},        // lead byte cut at the end
        {"\x81\x7F", fffd + "\x7F"},  // 0x7F is never a trail byte
        {"\x81\x20x", fffd + " x"},   // bad trail byte is not swallowed
        {"\xD6\xD0\x81\xFF\xCE\xC4", "\xE4\xB8\xAD" + fffd + "\xEF\xA3\xB5\xE6\x96\x87"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_FALSE(GbkToUtf8(c.gbk, out));
        EXPECT_EQ(out, c.utf8);
        EXPECT_EQ(FromGbk(c.gbk), c.utf8);
    }
}

// A project written on Windows may hold any code Windows accepts in code page 936; each must
// load, and save back as the very same bytes.
TEST(TextCodec, EveryWindowsCodePage936CodeLoadsAndSavesUnchanged) {
    std::vector<std::string> codes = {"\x80", "\xFF"};
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            if (trail != 0x7F) codes.push_back({static_cast<char>(lead), static_cast<char>(trail)});
        }
    }
    size_t failures = 0;
    for (const std::string& gbk : codes) {
        std::string utf8, back;
        const bool loaded = GbkToUtf8("<" + gbk + ">", utf8);
        const bool saved = Utf8ToGbk(utf8, back);
        if (!loaded || !saved || back != "<" + gbk + ">") {
            if (++failures <= 5) ADD_FAILURE() << "code " << ::testing::PrintToString(gbk);
        }
    }
    EXPECT_EQ(failures, 0u);

    // The user-defined areas and the unassigned codes read as the private use characters
    // Windows gives them.
    const std::pair<std::string, std::string> pua[] = {
        {"\xAA\xA1", "\xEE\x80\x80"},  // U+E000
        {"\xAF\xFE", "\xEE\x88\xB3"},  // U+E233
        {"\xF8\xA1", "\xEE\x88\xB4"},  // U+E234
        {"\xA1\x40", "\xEE\x93\x86"},  // U+E4C6
        {"\xA7\xA0", "\xEE\x9D\xA5"},  // U+E765
        {"\xA2\xAB", "\xEE\x9D\xA6"},  // U+E766
        {"\xFE\xA0", "\xEE\xA1\xA4"},  // U+E864
        {"\xFF", "\xEF\xA3\xB5"},      // U+F8F5
    };
    for (const auto& [gbk, utf8] : pua) EXPECT_EQ(FromGbk(gbk), utf8);
}

TEST(TextCodec, TextWithoutGbkFormIsRefused) {
    struct Case {
        std::string utf8, gbk;
    };
    const Case cases[] = {
        {"a\xF0\x9F\x98\x80"
         "b",
         "a?b"},               // emoji: valid UTF-8, no GBK form
        {"a\xC3", "a?"},       // cut sequence
        {"\xC0\xAFz", "??z"},  // overlong form: two stray bytes
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_FALSE(Utf8ToGbk(c.utf8, out));
        EXPECT_EQ(out, c.gbk);
    }
}

TEST(TextCodec, ConvertsFromManyThreadsAtOnce) {
    const std::string utf8 = "\xE6\xB8\xA9\xE5\xBA\xA6 PV";
    const std::string gbk = "\xCE\xC2\xB6\xC8 PV";
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (ToGbk(utf8) != gbk || FromGbk(gbk) != utf8) ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(TextCodec, Utf16RoundTripsAndReplacesBrokenInput) {
    const std::string utf8 = "A\xE4\xB8\xAD\xF0\x9F\x98\x80";
    const std::u16string utf16 = u"A\u4E2D\U0001F600";
    EXPECT_EQ(Utf8ToUtf16(utf8), utf16);
    EXPECT_EQ(Utf16ToUtf8(utf16), utf8);

    EXPECT_EQ(Utf8ToUtf16("a\xFF"
                          "b"),
              u"a\uFFFDb");
    EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
    EXPECT_EQ(Utf8ToUtf16("\xE4\xB8"), u"\uFFFD\uFFFD");
    const char16_t lone[] = {u'x', 0xD800, u'y', 0xDC00};
    EXPECT_EQ(Utf16ToUtf8(std::u16string_view(lone, 4)), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
}

TEST(TextCodec, InvalidUtf8IsReplacedAndValidTextKept) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xE4\xB8\xAD\xF0\x9F\x98\x80" + r, "\xE4\xB8\xAD\xF0\x9F\x98\x80" + r},
        {"a\xFF\xFE"
         "b",
         "a" + r + r + "b"},
        {"\xC0\xAF", r + r},                  // overlong "/"
        {"\xED\xA0\x80", r + r + r},          // encoded surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"x\xE4\xB8", "x" + r + r},           // cut at the end
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToValidUtf8(c.in), c.out) << c.in;
        EXPECT_EQ(IsValidUtf8(c.in), c.in == c.out) << c.in;
    }
}

}  // namespace
}  // namespace kestrel

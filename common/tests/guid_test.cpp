/*
 * Checks GUID text in the braced and the unbraced upper-case form, parsing of narrow and UTF-16
 * text, refusal of malformed input, and that new GUIDs are random version-4 values.
 */
#include "common/guid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kestrel {
namespace {

constexpr GUID kSample{
    0x13486D51, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};

TEST(Guid, WritesBothFormsAndReadsThemBack) {
    EXPECT_EQ(GuidToString(kSample), "{13486D51-4821-11D2-A494-3CB306C10000}");
    EXPECT_EQ(GuidToString(kSample, false), "13486D51-4821-11D2-A494-3CB306C10000");
    EXPECT_EQ(GuidFromString("{13486D51-4821-11D2-A494-3CB306C10000}"), kSample);
    // Parsing ignores letter case and accepts the text with or without braces.
    EXPECT_EQ(GuidFromString("13486d51-4821-11d2-a494-3cb306c10000"), kSample);
    // The UTF-16 overload also tolerates surrounding spaces.
    EXPECT_EQ(GuidFromString(u" {13486D51-4821-11D2-A494-3CB306C10000} "), kSample);
}

TEST(Guid, RefusesMalformedText) {
    for (const char* bad : {"", "{}", "13486D51-4821-11D2-A494-3CB306C1000",  // one digit short
                            "13486D51-4821-11D2-A494-3CB306C10000}",          // half braced
                            "13486D51+4821-11D2-A494-3CB306C10000",           // wrong separator
                            "13486D5G-4821-11D2-A494-3CB306C10000",           // not hexadecimal
                            "{13486D51-4821-11D2-A494-3CB306C100000}"}) {
        EXPECT_FALSE(GuidFromString(std::string_view(bad)).has_value()) << bad;
    }
    // A non-ASCII character in the last digit's place makes the UTF-16 text invalid even though
    // its length is right.
    EXPECT_FALSE(GuidFromString(u"{13486D51-4821-11D2-A494-3CB306C1000\u00e9}").has_value());
}

TEST(Guid, NewGuidsAreRandomVersion4InTheUnbracedForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string text = NewGuidText();
        ASSERT_EQ(text.size(), 36u) << text;
        const auto g = GuidFromString(text);
        ASSERT_TRUE(g.has_value()) << text;
        EXPECT_EQ(GuidToString(*g, false), text);
        // The top four bits of Data3 hold the version, 4, and the top two bits of Data4[0] hold
        // the variant bits 10.
        EXPECT_EQ(g->Data3 >> 12, 4) << text;
        EXPECT_EQ(g->Data4[0] >> 6, 2) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace kestrel

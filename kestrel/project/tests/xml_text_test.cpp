#include "kestrel/project/xml_text.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(XmlText, NumbersFollowAtoi) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"42", 42},
        {"  42abc", 42},
        {"-7", -7},
        {"+3", 3},
        {"abc", 0},
        {"", 0},
        {"0x10", 0},
        {"\t\n 5", 5},
        {"- 5", 0},
        {"2147483648", INT32_MIN},
        {"4294967295", -1},
        {"99999999999999999999999", -1},  // the long saturates, the int keeps its low bits
        {"-99999999999999999999999", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(AtoiText(c.text), c.value) << '"' << c.text << '"';
}

TEST(XmlText, WriterEscapesAndKeepsValuesAsStored) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("root");
    SetXmlText(root, "a", "<&>\"'\t\r\n锅");
    root.append_child("empty");
    std::string gbk;
    ASSERT_TRUE(WriteGbkXml(doc, kGbkDeclaration, gbk));
    EXPECT_EQ(
        gbk, std::string(kGbkDeclaration) +
                 "<root a=\"&lt;&amp;&gt;&quot;&apos;\t\r\n\xB9\xF8\">\r\n<empty/>\r\n</root>\r\n");

    pugi::xml_document back;
    ASSERT_EQ(ParseGbkXml(gbk, back), kXmlOk);
    EXPECT_EQ(XmlText(back.child("root"), "a"), "<&>\"'\t\r\n锅");
    EXPECT_EQ(XmlText(back.child("root"), "missing"), "");

    // A text with no GBK form is reported.
    pugi::xml_document emoji;
    pugi::xml_node e = emoji.append_child("root");
    SetXmlText(e, "a", "\xF0\x9F\x98\x80");
    EXPECT_FALSE(WriteGbkXml(emoji, kGbkDeclaration, gbk));
}

}  // namespace
}  // namespace kestrel

/*
 * Checks the project-file XML helpers: numeric attributes read by the wrapping 32-bit rule, and a
 * byte-exact GBK write that parses back to the same attribute text, plus refusal of a text with no
 * GBK form.
 */
#include "kestrel/project/xml_text.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// Numbers of the project files read by the wrapping 32-bit rule (its cases: number_text_test).
TEST(XmlText, NumbersReadByTheWrapping32BitRule) {
    pugi::xml_document doc;
    pugi::xml_node node = doc.append_child("ch");
    SetXmlText(node, "a", " 42abc");
    // 4294967297 is 2^32 + 1, so wrapping to 32 bits leaves 1.
    SetXmlText(node, "b", "4294967297");
    // Reading stops at the 'e', so only the leading 1 counts, just as the trailing letters of "
    // 42abc" are ignored after its blank is skipped.
    SetXmlText(node, "c", "1e3");
    EXPECT_EQ(XmlInt(node, "a"), 42);
    EXPECT_EQ(XmlInt(node, "b"), 1);
    EXPECT_EQ(XmlInt(node, "c"), 1);
    EXPECT_EQ(XmlInt(node, "missing"), 0);
}

TEST(XmlText, WriterEscapesAndKeepsValuesAsStored) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("root");
    SetXmlText(root, "a", "<&>\"'\t\r\n锅");
    root.append_child("empty");
    std::string gbk;
    ASSERT_TRUE(WriteGbkXml(doc, kGbkDeclaration, gbk));
    // Tab, CR and LF inside the value stay raw bytes, not character references, and the childless
    // element is self-closed; the last character appears in its GBK bytes.
    EXPECT_EQ(
        gbk, std::string(kGbkDeclaration) +
                 "<root a=\"&lt;&amp;&gt;&quot;&apos;\t\r\n\xB9\xF8\">\r\n<empty/>\r\n</root>\r\n");

    pugi::xml_document back;
    ASSERT_EQ(ParseGbkXml(gbk, back), kXmlOk);
    // This round trip only holds because parsing keeps whitespace and line ends in attribute
    // values exactly as stored.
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

/*
 * Converts project XML between GBK bytes and a pugixml tree held in UTF-8. Reading turns the whole
 * buffer into UTF-8 and then parses it with whitespace and line-end normalisation of attributes
 * switched off. Writing serialises the element tree into a UTF-8 string and converts it to GBK as
 * the last step, so any text without a GBK form fails the whole write. The accessors read and
 * append attributes, and numbers go through WrappingInt32.
 */
#include "kestrel/project/xml_text.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "common/text_codec.h"
#include "kestrel/tagdb/number_text.h"

namespace kestrel {

// Attribute values are kept as stored: no line-end or whitespace normalisation.
constexpr unsigned kParseOptions =
    pugi::parse_default & ~pugi::parse_wconv_attribute & ~pugi::parse_eol;

int ParseGbkXml(std::string_view gbk, pugi::xml_document& doc, int* error_line) {
    std::string utf8;
    // When the conversion fails, `doc` is never loaded and `error_line` is left untouched.
    if (!GbkToUtf8(gbk, utf8)) return kXmlNotGbk;
    // The declaration names GBK; the text is UTF-8 by now, so the encoding is forced.
    const pugi::xml_parse_result r =
        doc.load_buffer(utf8.data(), utf8.size(), kParseOptions, pugi::encoding_utf8);
    if (r) return kXmlOk;
    // The parser's offset is clamped to the text, and the newlines before it are counted; an error
    // on the third line sits after two '\n' bytes, giving 3.
    if (error_line != nullptr) {
        // Line ends are the same bytes in GBK and UTF-8, so the line is that of the file.
        const size_t end =
            std::min(static_cast<size_t>(std::max<ptrdiff_t>(r.offset, 0)), utf8.size());
        *error_line = 1 + static_cast<int>(std::count(utf8.begin(), utf8.begin() + end, '\n'));
    }
    return kXmlMalformed;
}

// Only kXmlNotGbk has its own words; every other value, kXmlOk included, gets the malformed-XML
// text.
const char* XmlProblemText(int parse_result) {
    return parse_result == kXmlNotGbk ? "不是有效的GBK文本" : "XML格式错误";
}

namespace {

// Only the five markup characters are replaced; every other byte, including tab, CR, LF and the
// bytes of multi-byte UTF-8 characters, is copied unchanged.
void AppendEscaped(std::string& out, std::string_view value) {
    for (char c : value) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
}

// One element per line; children between the opening and closing lines.
void AppendElement(std::string& out, const pugi::xml_node& node) {
    out += '<';
    out += node.name();
    // Attributes are written in the tree's order, with no added spacing beyond one blank each.
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        out += ' ';
        out += a.name();
        out += "=\"";
        AppendEscaped(out, a.value());
        out += '"';
    }
    pugi::xml_node child = node.first_child();
    while (child && child.type() != pugi::node_element) child = child.next_sibling();
    if (!child) {
        out += "/>\r\n";
        return;
    }
    out += ">\r\n";
    // Recursion goes as deep as the element tree.
    for (; child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element) AppendElement(out, child);
    }
    out += "</";
    out += node.name();
    out += ">\r\n";
}

}  // namespace

// The declaration is copied verbatim and comes before any element; top-level nodes that are not
// elements are skipped. `out` is cleared first, so on failure it holds only what the conversion
// left.
bool WriteGbkXml(const pugi::xml_document& doc, std::string_view declaration, std::string& out) {
    std::string utf8(declaration);
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element) AppendElement(utf8, n);
    }
    out.clear();
    return Utf8ToGbk(utf8, out);
}

std::string XmlText(const pugi::xml_node& node, const char* name) {
    // A missing attribute gives pugixml's empty value, so it reads as "".
    return node.attribute(name).value();
}

int32_t XmlInt(const pugi::xml_node& node, const char* name) {
    return WrappingInt32(node.attribute(name).value());
}

// append_attribute always adds, so setting the same name twice leaves two attributes; the string
// copy supplies the terminator a string_view lacks.
void SetXmlText(pugi::xml_node& node, const char* name, std::string_view value) {
    node.append_attribute(name).set_value(std::string(value).c_str());
}

void SetXmlInt(pugi::xml_node& node, const char* name, int64_t value) {
    // The full 64-bit value is written, but XmlInt reads it back wrapped to 32 bits.
    SetXmlText(node, name, std::to_string(value));
}

pugi::xml_node NextElement(const pugi::xml_node& parent, const pugi::xml_node& after,
                           const char* name) {
    // `after` must be a child of `parent`; the search returns an empty node when no later element
    // has exactly that name.
    pugi::xml_node n = after ? after.next_sibling() : parent.first_child();
    for (; n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element && std::string_view(n.name()) == name) return n;
    }
    return {};
}

}  // namespace kestrel

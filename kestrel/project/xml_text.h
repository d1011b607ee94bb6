#pragma once
// XML of the project files: GBK bytes on disk, UTF-8 in the pugixml tree. Reading converts the
// whole file to UTF-8 first, so a file that is not GBK is refused as a whole. Writing is our
// own so the bytes are exact: a declaration literal, one element per line, CR LF line ends,
// no indentation, attributes in insertion order.
#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace kestrel {

constexpr std::string_view kGbkDeclaration = "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n";
// The settings file's declaration carries a blank before the line end.
constexpr std::string_view kGb2312Declaration = "<?xml version=\"1.0\" encoding=\"GB2312\"?> \r\n";

enum XmlParseResult : int {
    kXmlOk = 0,
    kXmlNotGbk = -1,
    kXmlMalformed = -2,
};

// GBK bytes -> tree. Returns kXmlOk, kXmlNotGbk or kXmlMalformed; for kXmlMalformed the line
// (from 1) where the parser stopped goes to `error_line` when given.
int ParseGbkXml(std::string_view gbk, pugi::xml_document& doc, int* error_line = nullptr);
// The words for a parse result, as the log uses them.
const char* XmlProblemText(int parse_result);
// Tree -> GBK bytes. Returns false when a text has no GBK form (the output is then incomplete).
bool WriteGbkXml(const pugi::xml_document& doc, std::string_view declaration, std::string& out);

// Attribute reads with the project files' rules: missing reads as empty; numbers by atoi rules.
std::string XmlText(const pugi::xml_node& node, const char* name);
int32_t XmlInt(const pugi::xml_node& node, const char* name);
// C atoi on a text (leading blanks, sign, digits; anything else stops; glibc overflow rules).
int32_t AtoiText(std::string_view text);
// The same reading as C strtol in base 10 with a 64-bit long: saturates at the int64 range, so
// a caller can tell a number that does not fit its field from one that does.
int64_t StrtolText(std::string_view text);

void SetXmlText(pugi::xml_node& node, const char* name, std::string_view value);
void SetXmlInt(pugi::xml_node& node, const char* name, int64_t value);

// Forward search among the children of `parent`: the first element named `name` after `after`
// (from the first child when `after` is empty).
pugi::xml_node NextElement(const pugi::xml_node& parent, const pugi::xml_node& after,
                           const char* name);

}  // namespace kestrel

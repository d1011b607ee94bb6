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

// Attribute reads with the project files' rules: missing reads as empty; numbers by the
// wrapping 32-bit rule (number_text.h), as the files have always been read.
std::string XmlText(const pugi::xml_node& node, const char* name);
int32_t XmlInt(const pugi::xml_node& node, const char* name);

void SetXmlText(pugi::xml_node& node, const char* name, std::string_view value);
void SetXmlInt(pugi::xml_node& node, const char* name, int64_t value);

// Forward search among the children of `parent`: the first element named `name` after `after`
// (from the first child when `after` is empty).
pugi::xml_node NextElement(const pugi::xml_node& parent, const pugi::xml_node& after,
                           const char* name);

}  // namespace kestrel

/*
 * Checks device, group and tag names and descriptions against byte rules over their GBK form, and
 * trims blanks. NameRuleOk and DescriptionRuleOk share one walk, GbkBytesOk, which converts the
 * text once and steps over each two-byte character whole, so only single bytes reach the caller's
 * refusal test.
 */
#include "kestrel/tagdb/name_rules.h"

#include "common/text_codec.h"

namespace kestrel {

namespace {

// Walks the GBK bytes: `refused` decides single bytes; a lead byte needs a trail byte.
template <typename Refused>
bool GbkBytesOk(std::string_view utf8, Refused refused) {
    std::string gbk;
    // A text with no GBK form fails before any byte is looked at.
    if (!Utf8ToGbk(utf8, gbk)) return false;
    for (size_t i = 0; i < gbk.size(); ++i) {
        const auto b = static_cast<unsigned char>(gbk[i]);
        if (b >= 0x81 && b <= 0xFE) {
            // A lead byte as the last byte has no trail byte, so the text fails; otherwise the
            // trail byte is skipped without being passed to `refused`.
            if (i + 1 >= gbk.size()) return false;
            ++i;
            continue;
        }
        if (refused(b)) return false;
    }
    return true;
}

}  // namespace

std::string TrimText(std::string_view text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    // An empty or all-blank text gives an empty string.
    if (first == std::string_view::npos) return std::string();
    const size_t last = text.find_last_not_of(blanks);
    // For "  ab \n", first is 2 and last is 3, so substr(2, 2) gives "ab".
    return std::string(text.substr(first, last - first + 1));
}

bool NameRuleOk(std::string_view utf8) {
    return GbkBytesOk(utf8, [](unsigned char b) {
        return b < 0x20 || b == 0x7F || b == '.' || b == '&' || b == '<' || b == '>' || b == '"' ||
               b == '\'';
    });
}

bool NameLengthOk(std::string_view utf8) {
    if (utf8.empty()) return false;
    std::string gbk;
    Utf8ToGbk(utf8, gbk);
    return gbk.size() <= kMaxNameBytes;
}

bool DescriptionRuleOk(std::string_view utf8) {
    return GbkBytesOk(utf8, [](unsigned char b) {
        // Among control bytes only tab, line feed and carriage return pass; every other byte below
        // 0x20 is refused.
        if (b < 0x20) return b != '\t' && b != '\n' && b != '\r';
        return b == '"' || b == '&' || b == '\'' || b == '<' || b == '>' || b == 0x7F;
    });
}

}  // namespace kestrel

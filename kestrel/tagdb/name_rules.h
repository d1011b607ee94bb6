#pragma once
// The rules every name and description of a device, group or tag follows, over the GBK form the
// files hold: the configuration dialogs and the point-table import check with the same functions.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrel {

constexpr size_t kMaxNameBytes = 128;  // of the GBK form

// Name rule over the GBK form: no control bytes, 0x7F, '.', '&', '<', '>', '"', '\'', and every
// lead byte 0x81..0xFE followed by a trail byte. A text without GBK form fails.
bool NameRuleOk(std::string_view utf8);
// Not empty, and at most kMaxNameBytes in its GBK form.
bool NameLengthOk(std::string_view utf8);
// Description rule: no control bytes except tab, line feed and carriage return; no '"', '&',
// '\'', '<', '>', 0x7F; lead bytes followed by a trail byte.
bool DescriptionRuleOk(std::string_view utf8);
// Blanks, tabs, carriage returns and line feeds trimmed from both ends.
std::string TrimText(std::string_view text);

}  // namespace kestrel

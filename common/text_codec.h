#pragma once
// GBK (code page 936) lives only at the edges: files, frames and Modbus strings. Inside the
// program every text is UTF-8. This module is the one place that converts.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrel {

// UTF-8 -> GBK. Returns false (and leaves `out` with what could be converted) when the text
// has a character with no GBK form or is not valid UTF-8.
bool Utf8ToGbk(std::string_view utf8, std::string& out);
// GBK -> UTF-8. Returns false when the bytes are not valid GBK; invalid sequences are then
// replaced by U+FFFD so nothing crashes and the rest of the text survives. Every byte sequence
// Windows accepts in code page 936 is valid here, including the user-defined areas (read as
// private use characters), and comes back as the same bytes from Utf8ToGbk.
bool GbkToUtf8(std::string_view gbk, std::string& out);

// Convenience forms that never fail (lossy on bad input, as described above).
std::string ToGbk(std::string_view utf8);
std::string FromGbk(std::string_view gbk);

// Well-formed UTF-8: no stray or cut bytes, overlong forms, surrogates or values above U+10FFFF.
bool IsValidUtf8(std::string_view text);
// `text` with every byte that is not part of a well-formed character replaced by U+FFFD, for
// texts from outside that must reach a JSON answer.
std::string ToValidUtf8(std::string_view text);

// UTF-16 (host order code units) <-> UTF-8, for OPC strings.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace kestrel

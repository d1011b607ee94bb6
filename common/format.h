#pragma once
// The one shared formatting operation: printf rules into a 4096-byte buffer; a result that does
// not fit in 4095 bytes becomes "*String Format Failed!".
#include <string>

namespace kestrel {

std::string FormatText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kestrel

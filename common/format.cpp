/*
 * Formats printf-style arguments into a 4096-byte stack buffer.
 */
#include "common/format.h"

#include <cstdarg>
#include <cstdio>

namespace kestrel {

std::string FormatText(const char* fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // n counts what would have been written, so 4096 or more means the text was cut.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) return "*String Format Failed!";
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace kestrel

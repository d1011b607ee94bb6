/*
 * Decodes any bytes as the recent settings and, when that returns zero, checks that all three
 * page-size fields lie in the allowed range.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestrel/project/recent_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kestrel::CRecentSettings recent;
    if (recent.Decode(std::string_view(reinterpret_cast<const char*>(data), size)) == 0) {
        // The clamp holds whatever the file says.
        for (int32_t v : {recent.io_maxtags, recent.tx_maxtags, recent.yw_maxtags}) {
            // Both bounds are inclusive, so the minimum and the maximum themselves pass.
            if (v < kestrel::CRecentSettings::kMinPageSize ||
                v > kestrel::CRecentSettings::kMaxPageSize)
                std::abort();
        }
    }
    return 0;
}

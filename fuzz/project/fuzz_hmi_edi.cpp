/*
 * Decodes any bytes as column-width lists; a zero result means they decoded, and only then are the
 * lists encoded again, with the output dropped.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestrel/project/column_widths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kestrel::ColumnWidthLists lists;
    if (kestrel::DecodeColumnWidths(std::string_view(reinterpret_cast<const char*>(data), size),
                                    lists) == 0) {
        kestrel::EncodeColumnWidths(lists);
    }
    return 0;
}

/*
 * Feeds arbitrary bytes to Catalogue::Parse and, on success, looks up one plain and one
 * context-qualified key.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestrel/core/i18n.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kestrel::Catalogue catalogue;
    if (catalogue.Parse(std::string_view(reinterpret_cast<const char*>(data), size)) == 0) {
        catalogue.Find("提示");
        catalogue.Find("x", "ctx");
    }
    return 0;
}

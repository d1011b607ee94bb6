/*
 * Decodes any bytes as application settings and ignores the result, so only a crash or hang
 * counts.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestrel/project/app_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kestrel::CAppSettings settings;
    settings.Decode(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

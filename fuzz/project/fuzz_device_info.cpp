/*
 * Decodes any bytes as device info into a fresh device; only on a zero result is the device
 * encoded again, into a string that is then dropped.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrel/project/device_info.h"
#include "kestrel/tagdb/edit_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kestrel::CRSDevice device;
    if (kestrel::DecodeDeviceInfo(std::string_view(reinterpret_cast<const char*>(data), size),
                                  device) == 0) {
        std::string out;
        kestrel::EncodeDeviceInfo(device, out);
    }
    return 0;
}

/*
 * Reads any bytes as one device record from an archive, then encodes that device whether or not
 * the read succeeded.
 */
#include <cstddef>
#include <cstdint>

#include "common/archive.h"
#include "kestrel/project/point_table.h"
#include "kestrel/tagdb/run_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kestrel::CFSArchive ar(data, size);
    kestrel::CDbDevice device;
    kestrel::DecodeDeviceRecord(ar, device);
    // Whatever was read must write out again.
    kestrel::CFSArchive out;
    kestrel::EncodeDeviceRecord(device, out);
    return 0;
}

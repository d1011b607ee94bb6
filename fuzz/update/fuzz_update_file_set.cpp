// A message payload from an update server (or a login record or datagram from a client) through
// the payload decoders. A file set is either rejected whole or every view lies inside the bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kestrel/update/at_datagram.h"
#include "kestrel/update/at_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrel;
    std::vector<ATFileView> files;
    const DecodeStatus s = DecodeFileSet(data, size, files);
    if (s != DecodeStatus::kOk && !files.empty()) abort();
    size_t total = 0;
    for (const ATFileView& f : files) {
        if (f.size > 0 && (f.data < data || f.data + f.size > data + size)) abort();
        total += f.size + f.name.size();
        IsSafeUpdateFileName(f.name);
    }
    if (total > size) abort();
    ATLoginAnswer a;
    DecodeLoginAnswer(data, size, a);
    ATLoginRecord r;
    DecodeLoginRecord(data, size, r);
    IsValidATDatagram(data, size);
    return 0;
}

// Bytes from an update server through the frame reader, in chunks whose size the first byte
// picks, with the deployment defaults as keys. Every decoded message goes on to its payload
// decoder; file views must lie inside their payload.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kestrel/project/app_settings.h"
#include "kestrel/update/at_frame_reader.h"
#include "kestrel/update/at_messages.h"

namespace {

using namespace kestrel;

CATCodec& Codec() {
    static CATCodec* codec = [] {
        ATKeys keys;
        if (MakeATKeys(UpdateSettings::kDefaultKey, UpdateSettings::kDefaultIv,
                       UpdateSettings::kDefaultDisguise, keys) != kATKeysOk)
            abort();
        return new CATCodec(keys);
    }();
    return *codec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = 1 + data[0] % 64;
    ++data;
    --size;
    CATFrameReader reader(Codec());
    std::vector<ATMessage> messages;
    for (size_t at = 0; at < size; at += chunk)
        reader.Feed(data + at, std::min(chunk, size - at), messages);
    for (const ATMessage& m : messages) {
        if (m.payload.size() > kATMaxPlainBody + kATInflateSlack) abort();
        if (m.type == kATLoginAnswer) {
            ATLoginAnswer a;
            DecodeLoginAnswer(m.payload.data(), m.payload.size(), a);
            WebAddressOf(a.settings);
        } else if (m.type == kATFileSet) {
            std::vector<ATFileView> files;
            DecodeFileSet(m.payload.data(), m.payload.size(), files);
            const uint8_t* end = m.payload.data() + m.payload.size();
            for (const ATFileView& f : files) {
                if (f.size > 0 && (f.data < m.payload.data() || f.data + f.size > end)) abort();
                IsSafeUpdateFileName(f.name);
            }
        }
    }
    return 0;
}

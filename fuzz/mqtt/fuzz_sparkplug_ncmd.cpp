// Any bytes as the payload of an NCMD: the decoder must not fault, and a payload that decodes
// must mean the same once encoded again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kestrel/channels/mqtt/mq_sparkplug.h"
#include "sparkplug_b.pb-c.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrel;
    const bool rebirth = IsRebirthRequest(data, size);
    Sparkplug__Payload* payload = sparkplug__payload__unpack(nullptr, size, data);
    if (payload == nullptr) {
        if (rebirth) abort();
        return 0;
    }
    std::vector<uint8_t> again(sparkplug__payload__get_packed_size(payload));
    sparkplug__payload__pack(payload, again.data());
    sparkplug__payload__free_unpacked(payload, nullptr);
    if (IsRebirthRequest(again.data(), again.size()) != rebirth) abort();
    return 0;
}

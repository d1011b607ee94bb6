/*
 * Current wall-clock time as FILETIME: microseconds since 1970, times ten ticks, plus the 1970
 * offset.
 */
#include "kestrel/opc/filetime.h"

#include <chrono>

namespace kestrel {

FILETIME FileTimeNow() {
    using namespace std::chrono;
    const auto since_1970 =
        duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return FILETIME{kFileTimeUnixEpoch + static_cast<uint64_t>(since_1970) * 10};
}

}  // namespace kestrel

#pragma once
// FILETIME scale: 100-nanosecond ticks since 1601-01-01 UTC, the time stamp of OPC values and
// events. The one place its tick sizes and its distance to 1970 are written down.
#include <cstdint>

namespace kestrel {

inline constexpr uint64_t kFileTimeTicksPerMs = 10000;
inline constexpr uint64_t kFileTimeTicksPerSecond = 10000000;
// Ticks between 1601-01-01 and 1970-01-01 (both UTC).
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

}  // namespace kestrel

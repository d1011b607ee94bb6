// Time conversions. Local time is the platform's zone with its daylight-saving rules.
#include "kestrel/tagdb/time_convert.h"

namespace kestrel {

namespace {

constexpr int64_t kSecondsPerHour = 3600;
constexpr int64_t kTicksPerMs = static_cast<int64_t>(kFileTimeTicksPerMs);

int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

int64_t MktimeOfUtcFields(int64_t utc_seconds) {
    TimeParts fields;
    if (!UnixToUtcParts(utc_seconds, 0, fields)) return utc_seconds;
    return LocalPartsToUnix(fields, DaylightSaving::kByZone);
}

// One slot per UTC hour: the difference mktime makes for every time of that hour, or "mixed"
// when the hour holds a zone transition and each time has to be converted on its own.
struct OffsetSlot {
    int64_t bucket;
    int64_t delta;
    uint32_t generation;  // 0 = empty
    bool uniform;
};
constexpr size_t kSlots = 16;
thread_local OffsetSlot t_slots[kSlots];

}  // namespace

int FileTimeToUnix(uint64_t file_time, int64_t& seconds, uint16_t& milliseconds) {
    if (file_time >> 63) return -1;
    const int64_t ticks =
        static_cast<int64_t>(file_time) - static_cast<int64_t>(kFileTimeUnixEpoch);
    const int64_t ms = FloorDiv(ticks, kTicksPerMs);
    seconds = FloorDiv(ms, 1000);
    milliseconds = static_cast<uint16_t>(ms - seconds * 1000);
    return 0;
}

uint64_t UnixToFileTime(int64_t seconds, uint16_t milliseconds) {
    return static_cast<uint64_t>(seconds * static_cast<int64_t>(kFileTimeTicksPerSecond) +
                                 static_cast<int64_t>(milliseconds) * kTicksPerMs) +
           kFileTimeUnixEpoch;
}

int64_t CalendarToBiasedSeconds(const TimeParts& c, int bias_hours) {
    if (c.year < 1900 || c.year > 2038 || c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31 ||
        c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 || c.second < 0 || c.second > 59)
        return 0;
    return LocalPartsToUnix(c, DaylightSaving::kOff) - bias_hours * kSecondsPerHour;
}

int64_t UtcFieldsAsLocalSeconds(int64_t utc_seconds) {
    const int64_t bucket = FloorDiv(utc_seconds, kSecondsPerHour);
    const uint32_t generation = TimeZoneGeneration();
    OffsetSlot& slot = t_slots[static_cast<uint64_t>(bucket) % kSlots];
    if (slot.generation != generation || slot.bucket != bucket) {
        const int64_t first = bucket * kSecondsPerHour;
        const int64_t last = first + kSecondsPerHour - 1;
        const int64_t delta_first = MktimeOfUtcFields(first) - first;
        const int64_t delta_last = MktimeOfUtcFields(last) - last;
        slot = OffsetSlot{bucket, delta_first, generation, delta_first == delta_last};
    }
    return slot.uniform ? utc_seconds + slot.delta : MktimeOfUtcFields(utc_seconds);
}

}  // namespace kestrel

#pragma once
// Sets TZ for one test and restores the previous zone afterwards.
#include <cstdlib>
#include <optional>
#include <string>

#include "common/time_parts.h"

namespace kestrel {

// POSIX rules, so the tests do not depend on the zone database of the machine.
inline constexpr const char* kZoneUtc = "UTC0";
inline constexpr const char* kZoneNewYork = "EST5EDT,M3.2.0,M11.1.0";
inline constexpr const char* kZoneBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
inline constexpr const char* kZoneLordHowe = "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0";  // 30 min DST

class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
        ReloadTimeZone();
    }
    ~ScopedTimeZone() {
        if (previous_)
            setenv("TZ", previous_->c_str(), 1);
        else
            unsetenv("TZ");
        ReloadTimeZone();
    }

  private:
    std::optional<std::string> previous_;
};

}  // namespace kestrel

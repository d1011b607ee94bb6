#include "kestrel/app/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace kestrel {

namespace {

// The environment stays as it is (unset_environment 0): every second's message needs it.
bool WatchdogWanted() {
    uint64_t usec = 0;
    return sd_watchdog_enabled(0, &usec) > 0;
}

}  // namespace

void NotifyServiceReady() {
    sd_notify(0, "READY=1\nSTATUS=Serving");
}

void NotifyServiceAlive() {
    static const bool wanted = WatchdogWanted();
    if (wanted) sd_notify(0, "WATCHDOG=1");
}

void NotifyServiceStopping() {
    sd_notify(0, "STOPPING=1");
}

}  // namespace kestrel

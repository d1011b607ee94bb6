#pragma once
// Telling systemd how the gateway is (sd_notify): ready once start-up is done, alive once per
// second from the main thread's duty (the watchdog of a Type=notify unit with WatchdogSec=),
// stopping when shutdown begins. Outside systemd ($NOTIFY_SOCKET unset) every call does nothing.
namespace kestrel {

void NotifyServiceReady();
// Sent only when systemd asked for it (WatchdogSec= in the unit).
void NotifyServiceAlive();
void NotifyServiceStopping();

}  // namespace kestrel

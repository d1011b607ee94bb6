/*
 * Maps request paths to routes, builds error and metrics answers, and reads the "/data" and
 * "/event" query variables without touching any channel record.
 */
#include "kestrel/channels/http/ht_request.h"

#include <cstring>

#include "kestrel/channels/http/ht_json.h"
#include "kestrel/core/metrics.h"

namespace kestrel {

// Case-sensitive exact comparison: "/Data" or "/data/" gives kForbidden.
HtRoute RouteOf(std::string_view path) {
    if (path == "/data") return HtRoute::kData;
    if (path == "/event") return HtRoute::kEvent;
    if (path == "/set") return HtRoute::kSet;
    if (path == "/metrics") return HtRoute::kMetrics;
    return HtRoute::kForbidden;
}

HtAnswer ErrorReply(unsigned status, std::string_view reason) {
    // Only 403 defaults to "Forbidden"; every other status with no reason, 503 included, gets
    // "BadRequest".
    if (reason.empty()) reason = status == 403 ? "Forbidden" : "BadRequest";
    return HtAnswer{status, HtContent::kErrorJson, ErrorAnswer(reason)};
}

std::optional<HtAnswer> ReadDeviceParam(const char* value, std::string& device) {
    // Absent or empty: a plain-text 400.
    if (value == nullptr || value[0] == '\0')
        return HtAnswer{400, HtContent::kPlain, "missing device param"};
    const size_t n = std::strlen(value);
    // No device name is that long, so the look-up would fail anyway.
    if (n > kMaxDeviceParam) return ErrorReply(400, "device was not found!");
    device.assign(value, n);
    return std::nullopt;
}

bool ClearRequested(const char* value) {
    // Only these exact strings count; "TRUE" or "yes" do not.
    return value != nullptr && (std::strcmp(value, "true") == 0 || std::strcmp(value, "1") == 0);
}

HtAnswer MetricsReply() {
    HtAnswer answer{200, HtContent::kMetrics, {}};
    Metrics().Render(answer.body);
    return answer;
}

}  // namespace kestrel

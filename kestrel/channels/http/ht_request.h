#pragma once
// What the HTTP channel's server needs to know of a request before it touches any record: which
// interface the path names, how query variables are read, and the answer it sends back. Pure.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel {

enum class HtRoute { kData, kEvent, kSet, kMetrics, kForbidden };

// Exact path match; any method is accepted.
HtRoute RouteOf(std::string_view path);

// Answer header sets.
enum class HtContent {
    kChannelJson,  // "application/json;charset=utf-8" and no-cache: device, event, sync "/set"
    kErrorJson,    // "application/json" and no-cache: error answers and the async "/set"
    kBearerJson,   // kErrorJson with "WWW-Authenticate: Bearer": a 401 for want of a token
    kPlain,        // the bare "missing device param"
    kMetrics,      // the Prometheus text exposition
};

struct HtAnswer {
    unsigned status = 200;
    HtContent content = HtContent::kChannelJson;
    std::string body;
};

// 400/403 error answer; an empty reason gives "BadRequest" or "Forbidden".
HtAnswer ErrorReply(unsigned status, std::string_view reason = {});

// The "device" variable of "/data": at most this many bytes.
constexpr size_t kMaxDeviceParam = 127;

// "/data": null answer means the device was named (in `device`); otherwise the error to send.
std::optional<HtAnswer> ReadDeviceParam(const char* value, std::string& device);
// "/event": "clear" set to "true" or "1".
bool ClearRequested(const char* value);
// "/metrics": the gateway's metrics as Prometheus reads them.
HtAnswer MetricsReply();

}  // namespace kestrel

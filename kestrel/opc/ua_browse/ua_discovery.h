#pragma once
// Server discovery for an OPC UA device: a discovery URL is asked for the servers it knows
// (FindServers) and each server for its endpoints (GetEndpoints), so the device dialog can fill
// the endpoint URL, security mode and policy from what the server offers. Blocks while the
// servers are asked; StartUaDiscovery runs it on a worker of its own.
#include <cstdint>
#include <future>
#include <string>
#include <vector>

namespace kestrel {

struct UaEndpointChoice {
    std::string server_name;  // the application name the server gives
    std::string url;
    int32_t security_mode = 1;    // kUaSecurity*
    std::string security_policy;  // "None" or "Basic256Sha256": others are left out
    bool anonymous = false;       // the login kinds the endpoint takes
    bool user_name = false;
    bool operator==(const UaEndpointChoice&) const = default;
};

struct UaDiscovery {
    int result = 0;       // 0, or the stack's status code of the failure that left no endpoint
    std::string failure;  // why, as the dialog shows it
    std::vector<UaEndpointChoice> endpoints;
};

// The endpoints of the servers `discovery_url` knows, else of `discovery_url` itself; each
// endpoint once, in the order the servers give them.
UaDiscovery DiscoverUaEndpoints(const std::string& discovery_url);
std::future<UaDiscovery> StartUaDiscovery(std::string discovery_url);

}  // namespace kestrel

/*
 * Asks a discovery URL for its servers with FindServers, collects the distinct discovery URLs of
 * the servers that are not discovery servers, and asks each for its endpoints. Only endpoints with
 * the None or Basic256Sha256 policy are kept, each once. When none are found, the asked URL is
 * itself queried for endpoints. A single client serves every request and is deleted before
 * returning, and StartUaDiscovery runs the whole search on a std::async thread that holds its own
 * copy of the URL.
 */
#include "kestrel/opc/ua_browse/ua_discovery.h"

#include <open62541/client.h>

#include <algorithm>

#include "common/format.h"
#include "kestrel/opc/ua_browse/ua_session.h"
#include "kestrel/tagdb/base_model.h"
#include "kestrel/ua/ua_pki.h"

namespace kestrel {

namespace {

// Copies by length, since a UA_String carries no terminating zero.
std::string Text(const UA_String& s) {
    return std::string(reinterpret_cast<const char*>(s.data), s.length);
}

// Adds the endpoints of `url` with a policy this gateway speaks; the stack's status otherwise.
UA_StatusCode AddEndpoints(UA_Client* client, const std::string& url,
                           std::vector<UaEndpointChoice>& out) {
    size_t count = 0;
    UA_EndpointDescription* endpoints = nullptr;
    const UA_StatusCode status = UA_Client_getEndpoints(client, url.c_str(), &count, &endpoints);
    if (status != UA_STATUSCODE_GOOD) return status;
    // The policy name is the part after this prefix; a URI that does not start with it is skipped.
    const std::string prefix = kUaPolicyUriPrefix;
    for (size_t i = 0; i < count; ++i) {
        const UA_EndpointDescription& e = endpoints[i];
        const std::string policy_uri = Text(e.securityPolicyUri);
        if (policy_uri.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string policy = policy_uri.substr(prefix.size());
        if (policy != kUaPolicyNone && policy != kUaPolicyBasic256Sha256) continue;
        UaEndpointChoice c;
        c.server_name = Text(e.server.applicationName.text);
        c.url = Text(e.endpointUrl);
        c.security_mode = static_cast<int32_t>(e.securityMode);
        c.security_policy = policy;
        // The flags are ORed across the endpoint's tokens, so an endpoint can offer both login
        // kinds.
        for (size_t t = 0; t < e.userIdentityTokensSize; ++t) {
            const UA_UserTokenType type = e.userIdentityTokens[t].tokenType;
            c.anonymous |= type == UA_USERTOKENTYPE_ANONYMOUS;
            c.user_name |= type == UA_USERTOKENTYPE_USERNAME;
        }
        // Duplicates are compared on every field, so the same URL, mode and policy under a
        // different server name is kept twice.
        if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
    }
    UA_Array_delete(endpoints, count, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
    return UA_STATUSCODE_GOOD;
}

}  // namespace

UaDiscovery DiscoverUaEndpoints(const std::string& discovery_url) {
    UaDiscovery found;
    UA_Client* client = NewDiscoveryClient();
    if (client == nullptr) {
        found.result = static_cast<int>(UA_STATUSCODE_BADOUTOFMEMORY);
        found.failure = "Out of memory";
        return found;
    }
    std::vector<std::string> urls;
    size_t count = 0;
    UA_ApplicationDescription* servers = nullptr;
    // A failed FindServers is not recorded: `urls` stays empty and only the direct ask below can
    // fill the endpoints.
    if (UA_Client_findServers(client, discovery_url.c_str(), 0, nullptr, 0, nullptr, &count,
                              &servers) == UA_STATUSCODE_GOOD) {
        for (size_t i = 0; i < count; ++i) {
            // Discovery servers list themselves too; their endpoints serve no data.
            if (servers[i].applicationType == UA_APPLICATIONTYPE_DISCOVERYSERVER) continue;
            for (size_t u = 0; u < servers[i].discoveryUrlsSize; ++u) {
                const std::string url = Text(servers[i].discoveryUrls[u]);
                if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(url);
            }
        }
        UA_Array_delete(servers, count, &UA_TYPES[UA_TYPES_APPLICATIONDESCRIPTION]);
    }
    UA_StatusCode last = UA_STATUSCODE_GOOD;
    for (const std::string& url : urls) {
        const UA_StatusCode status = AddEndpoints(client, url, found.endpoints);
        // Only the latest failure is kept. Endpoints from servers that answered still give a
        // result of 0.
        if (status != UA_STATUSCODE_GOOD) last = status;
    }
    // A server that is its own discovery endpoint may list a host name that does not resolve
    // here: the URL that was asked is asked directly as well.
    if (found.endpoints.empty()) last = AddEndpoints(client, discovery_url, found.endpoints);
    UA_Client_delete(client);
    if (found.endpoints.empty()) {
        found.result =
            static_cast<int>(last != UA_STATUSCODE_GOOD ? last : UA_STATUSCODE_BADNOTFOUND);
        found.failure = FormatText("No endpoint found at %s: %s", discovery_url.c_str(),
                                   UA_StatusCode_name(static_cast<UA_StatusCode>(found.result)));
    }
    return found;
}

std::future<UaDiscovery> StartUaDiscovery(std::string discovery_url) {
    return std::async(std::launch::async,
                      [url = std::move(discovery_url)] { return DiscoverUaEndpoints(url); });
}

}  // namespace kestrel

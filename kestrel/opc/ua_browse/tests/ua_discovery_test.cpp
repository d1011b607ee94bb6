// Endpoint discovery against the node-opcua test server.
#include "kestrel/opc/ua_browse/ua_discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrel/tagdb/base_model.h"
#include "kestrel/testing/free_port.h"
#include "kestrel/testing/temp_home.h"
#include "kestrel/testing/ua_peers.h"

namespace kestrel::testing {
namespace {

using ::testing::IsEmpty;

// The server gets a free port, its own PKI folder in a temporary home and one user login;
// discovery runs through StartUaDiscovery and get() waits for it, so the worker path is covered as
// well.
TEST(UaDiscovery, ListsEveryEndpointWithModePolicyAndLogins) {
    TempHome home("ua_discovery");
    UaTestServer server(FreePort(), home.str() + "/server_pki", "operator:secret");
    ASSERT_TRUE(server.Start());
    const UaDiscovery found = StartUaDiscovery(server.Url()).get();
    EXPECT_EQ(found.result, 0) << found.failure;
    struct Want {
        int32_t mode;
        const char* policy;
    };
    const Want wanted[] = {{kUaSecurityNone, "None"},
                           {kUaSecuritySign, "Basic256Sha256"},
                           {kUaSecuritySignAndEncrypt, "Basic256Sha256"}};
    for (const Want& w : wanted) {
        const auto it = std::find_if(
            found.endpoints.begin(), found.endpoints.end(), [&](const UaEndpointChoice& e) {
                return e.security_mode == w.mode && e.security_policy == w.policy;
            });
        // ASSERT ends the test here, since `it` would be the end iterator in the checks below.
        ASSERT_NE(it, found.endpoints.end()) << w.mode << " " << w.policy;
        EXPECT_EQ(it->url, server.Url());
        // Both login kinds are expected on every matching endpoint, as the server was started with
        // a user login.
        EXPECT_TRUE(it->anonymous);
        EXPECT_TRUE(it->user_name);
    }
    for (const UaEndpointChoice& e : found.endpoints) {
        // Only the policies the gateway speaks are offered, each endpoint once.
        EXPECT_TRUE(e.security_policy == "None" || e.security_policy == "Basic256Sha256");
        // Counting uses the defaulted operator==, so two endpoints that differ in any field,
        // server name included, each count once.
        EXPECT_EQ(std::count(found.endpoints.begin(), found.endpoints.end(), e), 1);
    }
}

TEST(UaDiscovery, NoServerGivesNoEndpointAndSaysWhy) {
    const UaDiscovery found = DiscoverUaEndpoints("opc.tcp://127.0.0.1:1");
    EXPECT_NE(found.result, 0);
    EXPECT_THAT(found.endpoints, IsEmpty());
    // The failure text must name the URL that was asked, as DiscoverUaEndpoints formats it.
    EXPECT_THAT(found.failure, ::testing::HasSubstr("opc.tcp://127.0.0.1:1"));
}

}  // namespace
}  // namespace kestrel::testing

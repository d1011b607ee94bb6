// Listing the servers of a category through the server browser.
#include "kestrel/opc/browse/server_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "common/guid.h"
#include "kestrel/opc/class_registry.h"
#include "kestrel/opc/opc_enum.h"
#include "opcsim/sim_server.h"

namespace kestrel {
namespace {

// The IDs are sorted so comparisons do not depend on the order the list is filled in.
std::vector<std::string> ProgIds(const COPCServerInfoMgr& list) {
    std::vector<std::string> ids;
    for (const COPCServerInfo& info : list.Entries()) ids.push_back(info.progid);
    std::sort(ids.begin(), ids.end());
    return ids;
}

class ServerDiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        opcsim::SimConfig config;
        std::string error;
        // The smallest configuration is enough; the simulated server lives as long as the fixture,
        // for every expectation below.
        ASSERT_TRUE(opcsim::ParseSimConfig("<opcsim/>", &config, &error)) << error;
        sim_ = std::make_unique<opcsim::SimServer>(std::move(config));
    }
    std::unique_ptr<opcsim::SimServer> sim_;
    COPCServerInfoMgr list_;
};

TEST_F(ServerDiscoveryTest, LocalNodeListsTheCategoryAndARemoteNodeEmptiesTheList) {
    ServerListRequest request;
    ASSERT_EQ(refresh_server_list(list_, request), S_OK);
    // Only one entry is expected: the always-registered OPC.ServerList.1 lists no categories.
    ASSERT_EQ(list_.Size(), 1u);
    const COPCServerInfo info = list_.Entries()[0];
    EXPECT_EQ(info.progid, "Kestrel.Sim.1");
    EXPECT_EQ(info.description, "Kestrel simulation OPC DA server");
    EXPECT_EQ(info.clsid, opcsim::kSimDaClsid);
    EXPECT_EQ(info.clsid_text, GuidToString(opcsim::kSimDaClsid));
    EXPECT_EQ(info.clsid_text.front(), '{');
    // An empty node marks a server on this computer.
    EXPECT_EQ(info.node, "");

    request.kind = kServerKindAe;
    request.node = "localhost";
    request.diff_user = true;
    request.account = "operator";
    // The expected result shows that "localhost" counts as local and that asking for a different
    // user does not stop the listing.
    ASSERT_EQ(refresh_server_list(list_, request), S_OK);
    EXPECT_EQ(ProgIds(list_), std::vector<std::string>{"Kestrel.SimAE.1"});
    EXPECT_EQ(list_.Entries()[0].node, "localhost");

    // The list was emptied first: a node that does not answer leaves nothing.
    request.node = "plant-server";
    // The test expects refresh_server_list to empty the list even when the call fails.
    EXPECT_EQ(refresh_server_list(list_, request), RPC_S_SERVER_UNAVAILABLE_HR);
    EXPECT_EQ(list_.Size(), 0u);
    request.kind = 1;
    request.node.clear();
    // A kind of 1 on the local node is expected to be rejected as an invalid argument.
    EXPECT_EQ(refresh_server_list(list_, request), E_INVALIDARG);
}

TEST_F(ServerDiscoveryTest, ListsEveryServerOverSeveralBatches) {
    std::vector<ClassRegistry::Registration> extra;
    // Two full batches plus 5 more mean at least three batches, the last one partial.
    constexpr uint32_t kExtra = 2 * kServerListBatch + 5;
    for (uint32_t i = 0; i < kExtra; ++i) {
        CLSID clsid = opcsim::kSimDaClsid;
        // Each extra class gets a distinct Data1, because a repeated CLSID would replace the
        // earlier class in the registry.
        clsid.Data1 = 0x7000 + i;
        // For example, i = 27 gives "Extra.Server.Bb"; the suffixes stay distinct as long as i is
        // below 676.
        std::u16string progid = u"Extra.Server." + std::u16string(1, char16_t(u'A' + i % 26)) +
                                std::u16string(1, char16_t(u'a' + i / 26));
        // The factory always fails, yet the count below still includes these classes. They stay
        // registered while `extra` holds their handles.
        extra.push_back(ClassRegistry::Instance().Register(
            ClassInfo{clsid, progid, u"extra", {CATID_OPCDAServer20}},
            [](const IID&, void**) { return E_FAIL; }));
    }
    ASSERT_EQ(refresh_server_list(list_, ServerListRequest{}), S_OK);
    // The extra classes plus the simulated DA server.
    EXPECT_EQ(list_.Size(), kExtra + 1);
}

}  // namespace
}  // namespace kestrel

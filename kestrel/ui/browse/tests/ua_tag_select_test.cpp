// The tag selection window on an OPC UA device, against the node-opcua test server: the tree
// starts at the endpoint with the server's objects, a folder's variables fill the list, checked
// ones become validated tags with NodeId item ids, and "刷新" validates a group's tags.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QTableWidget>
#include <QTreeWidget>
#include <map>

#include "kestrel/app/browse_connections.h"
#include "kestrel/opc/browse/browse_linker.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/testing/free_port.h"
#include "kestrel/testing/temp_home.h"
#include "kestrel/testing/ua_peers.h"
#include "kestrel/ui/browse/tag_select_wnd.h"
#include "kestrel/ui/tests/qt_test_env.h"
#include "kestrel/ui/wait_window.h"

namespace kestrel {
namespace {

TEST(UaTagSelectWnd, BrowsesTheAddressSpaceAndAddsVariablesAsTags) {
    ::kestrel::testing::TempHome home("ua_tag_select");
    ::kestrel::testing::UaTestServer server(::kestrel::testing::FreePort(),
                                            home.str() + "/server_pki", "");
    // Everything after this connects through the URL the running server reports.
    ASSERT_TRUE(server.Start());
    CRSManager manager(home.str());
    CRSDevice device;
    device.manager = &manager;
    device.name = "Plc";
    device.directory = home.str();
    // With the UA kind the tree's top item is named after the endpoint URL, as checked below.
    device.kind = kDeviceKindUa;
    device.ua.endpoint_url = server.Url();
    auto* group = static_cast<CRSGroup*>(device.AddGroup(std::make_unique<CRSGroup>()));
    group->name = "G1";
    CWaitWnd wait;
    // The browse connections keep their certificates in a pki directory of their own under the
    // temporary home.
    CBrowseConnections connections(home.str() + "/pki");
    CRSTagSelectWnd wnd(device, connections, &wait);

    wnd.OpenFor(*group);
    ASSERT_TRUE(wnd.Linker() && wnd.Linker()->connected());
    QTreeWidgetItem* top = wnd.Tree()->topLevelItem(0);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->text(0).toStdString(), server.Url());
    // Branches are looked up by name, so the order in which the server returns its objects does
    // not matter.
    std::map<std::string, CFXBranch*> branches;
    for (const auto& b : wnd.Root().branches) branches[b->name] = b.get();
    ASSERT_TRUE(branches.count("Test") && branches.count("Tank") && branches.count("Server"));

    wnd.SelectBranch(*branches["Test"]);
    // The 17 variables of Test fit on a single page, hence the page label "1 / 1".
    ASSERT_EQ(wnd.List()->rowCount(), 17);
    EXPECT_EQ(wnd.PageLabel()->text(), "1 / 1");
    ::kestrel::testing::KeepScreenshot(wnd, "ua_tag_select");
    // Rows are keyed by their shown name so the checks do not depend on row order.
    std::map<std::string, int> rows;
    for (int row = 0; row < wnd.List()->rowCount(); ++row)
        rows[wnd.List()->item(row, 0)->text().toStdString()] = row;
    for (const char* name : {"Double", "String", "ReadOnly"})
        wnd.List()->item(rows.at(name), 0)->setCheckState(Qt::Checked);
    // With this box unchecked the tags are named after the variables themselves, which is why
    // FindTag below finds them as "Double", "String" and "ReadOnly".
    wnd.ItemIdAsName()->setChecked(false);
    wnd.AddChecked();

    ASSERT_EQ(group->tags.size(), 3u);
    // Expected point kind and access rights of each variable; ReadOnly expects access 1 where the
    // other two expect 3.
    struct Want {
        const char* name;
        int point_kind;
        uint16_t access;
    };
    for (const Want& w : {Want{"Double", 1, 3}, Want{"String", 5, 3}, Want{"ReadOnly", 2, 1}}) {
        const auto* tag = static_cast<const CRSTag*>(group->FindTag(w.name));
        ASSERT_NE(tag, nullptr) << w.name;
        EXPECT_EQ(tag->flags & kTagValidated, kTagValidated) << w.name;
        EXPECT_EQ(tag->point_kind, w.point_kind) << w.name;
        EXPECT_EQ(tag->access_rights, w.access) << w.name;
        // Only the part from the first ';' is pinned: a string NodeId whose identifier is the
        // variable name; the namespace part before it is not checked.
        EXPECT_EQ(tag->item_id.substr(tag->item_id.find(';')), std::string(";s=") + w.name);
    }

    // "刷新" of the group's view: a node the server does not have is marked invalid.
    auto missing = std::make_unique<CRSTag>();
    missing->name = "Gone";
    missing->item_id = "nsu=urn:kestrel:test;s=Gone";
    // The tag starts out validated, so the test can see validation clear the flag.
    missing->flags |= kTagValidated;
    std::vector<CRSTag*> page;
    for (const auto& t : group->tags) page.push_back(static_cast<CRSTag*>(t.get()));
    page.push_back(static_cast<CRSTag*>(group->AddTag(std::move(missing))));
    // Three of the four tags exist on the server, so 3 are counted valid and the missing one loses
    // kTagValidated.
    EXPECT_EQ(wnd.ValidateTags(*group, page), 3u);
    EXPECT_EQ(page.back()->flags & kTagValidated, 0);
}

}  // namespace
}  // namespace kestrel

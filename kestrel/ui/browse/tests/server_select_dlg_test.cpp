// The server selection dialog over the class registry's server browser.
#include "kestrel/ui/browse/server_select_dlg.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "kestrel/ui/wait_window.h"
#include "opcsim/sim_server.h"

namespace kestrel {
namespace {

TEST(ServerSelectDialog, RefreshListsTheCategoryAndChoosingReturnsTheFields) {
    opcsim::SimConfig config;
    std::string error;
    ASSERT_TRUE(opcsim::ParseSimConfig("<opcsim/>", &config, &error)) << error;
    opcsim::SimServer sim(std::move(config));
    COPCServerInfoMgr servers;
    CWaitWnd wait;

    // The AE dialog shows what the last refresh found until it is refreshed itself.
    ASSERT_EQ(refresh_server_list(servers, ServerListRequest{}), S_OK);
    CDlgRSServerSelect dlg(kServerKindAe, servers, {"", false, "op", "pw"}, &wait);
    ASSERT_EQ(dlg.List()->topLevelItemCount(), 1);
    EXPECT_EQ(dlg.List()->topLevelItem(0)->text(0), "Kestrel.Sim.1");
    EXPECT_FALSE(dlg.AccountField()->isEnabled());
    dlg.DiffUserBox()->setChecked(true);
    EXPECT_TRUE(dlg.AccountField()->isEnabled());
    EXPECT_TRUE(dlg.PasswordField()->isEnabled());

    dlg.NodeField()->setText("  localhost ");
    dlg.Refresh();
    ASSERT_EQ(dlg.List()->topLevelItemCount(), 1);
    EXPECT_EQ(dlg.List()->topLevelItem(0)->text(0), "Kestrel.SimAE.1");
    EXPECT_EQ(dlg.List()->topLevelItem(0)->text(2).toStdString(),
              GuidToString(opcsim::kSimAeClsid));

    // "确定" takes the selected server; with none selected it cannot be pressed.
    EXPECT_FALSE(dlg.OkButton()->isEnabled());
    dlg.List()->setCurrentItem(dlg.List()->topLevelItem(0));
    ASSERT_TRUE(dlg.OkButton()->isEnabled());
    dlg.OkButton()->click();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    ASSERT_TRUE(dlg.Selection().has_value());
    EXPECT_EQ(dlg.Selection()->progid, "Kestrel.SimAE.1");
    EXPECT_EQ(dlg.Fields().node, "localhost");
    EXPECT_TRUE(dlg.Fields().diff_user);
    EXPECT_EQ(dlg.Fields().account, "op");

    // A node that does not answer leaves the list (and the program-wide one) empty.
    dlg.NodeField()->setText("plant-server");
    dlg.Refresh();
    EXPECT_EQ(dlg.List()->topLevelItemCount(), 0);
    EXPECT_EQ(servers.Size(), 0u);
}

}  // namespace
}  // namespace kestrel

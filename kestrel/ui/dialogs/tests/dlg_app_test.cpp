// The bridge port dialog: reading the field, what OK stores, and the settings file and remote
// monitor listener after it, through the menu command of the main window.
#include "kestrel/ui/dialogs/dlg_app.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <climits>

#include "common/platform/secret_store.h"
#include "kestrel/project/app_settings.h"
#include "kestrel/remote_monitor/rm_client_mgr.h"
#include "kestrel/ui/commands.h"
#include "kestrel/ui/dialogs/dialog_fields.h"
#include "kestrel/ui/dialogs/tests/dialog_test_home.h"
#include "kestrel/ui/tests/qt_test_env.h"

namespace fs = std::filesystem;

namespace kestrel {
namespace {

using testing::CanConnect;
using testing::Press;

// A channel's port field keeps any number, so the channel reports a port it cannot listen on;
// the bridge port turns it into 0. Neither wraps a long number into a valid port.
TEST(PortFields, ReadTheLeadingDecimalTheBridgePortRefusingWhatNoSocketCanTake) {
    // Each case gives the text, what DecimalFromText must return, and what PortFromText must
    // return. The decimal saturates at the int32 limits; the port falls to 0 for anything outside
    // 0..65535.
    const struct {
        const char* text;
        int32_t decimal;
        int32_t port;
    } cases[] = {
        {"", 0, 0},
        {"abc", 0, 0},
        {"  8080", 8080, 8080},
        {"502x", 502, 502},
        {"+21", 21, 21},
        {"-1", -1, 0},
        {"65535", 65535, 65535},
        {"65536", 65536, 0},
        {"70000", 70000, 0},
        {"4294967376", INT32_MAX, 0},  // 2^32 + 80 must not wrap to 80
        {"-123456789012345678901234567890", INT32_MIN, 0},
    };
    // Both parsers take the same text, so each row shows how the two differ on one input.
    for (const auto& c : cases) {
        EXPECT_EQ(DecimalFromText(c.text), c.decimal) << c.text;
        EXPECT_EQ(PortFromText(c.text), c.port) << c.text;
    }
}

TEST(DlgApp, AStoredPortOutsideTheRangeShowsAsZeroAndOkStoresThat) {
    // One stored value above 65535 and one below 0. Both are outside the port range and must show
    // as "0".
    for (const int32_t stored : {70000, -5}) {
        CAppSettings settings;
        settings.rm_port = stored;
        CDlgApp dialog(settings);
        EXPECT_EQ(dialog.PortField()->text(), "0");
        dialog.accept();
        EXPECT_EQ(settings.rm_port, 0);
        // OK stores 0. That differs from the stored value, so the settings count as changed even
        // though the user typed nothing.
        EXPECT_TRUE(settings.changed);
    }
}

class DlgAppTest : public testing::DialogHomeTest {
  protected:
    // Opens the settings dialog through the menu. It checks that the port field first shows the
    // stored port, then types `text` and leaves with `button`.
    void OpenAndAnswer(const QString& text, QDialogButtonBox::StandardButton button) {
        RunCommand(kCmdAppSettings, [&](QWidget* dialog) {
            auto* port = dialog->findChild<QLineEdit*>("port");
            ASSERT_NE(port, nullptr);
            EXPECT_EQ(port->text(), QString::number(app_->Settings().rm_port));
            port->setText(text);
            Press(dialog, button);
        });
    }
    // Loads a fresh settings object from the home directory, so the result reflects the file on
    // disk and not the in-memory settings.
    int32_t PortInFile() {
        CAppSettings stored;
        EXPECT_EQ(stored.Load(home_.string()), 0);
        return stored.rm_port;
    }
    // The remote monitor server of the running app, used to check its listener after a change.
    CRMClientMgr& Server() { return *app_->RemoteMonitor(); }
};

TEST_F(DlgAppTest, PortOutsideTheRangeStoresZeroAndSwitchesTheServerOff) {
    // The listener is started by a periodic duty, so one tick is needed before it can be checked.
    Tick();
    ASSERT_TRUE(Server().listening());
    ASSERT_TRUE(CanConnect(rm_port_));
    // The settings command returns at once outside the edit state, so the test switches first.
    EnterEditState();

    OpenAndAnswer("70000", QDialogButtonBox::Ok);
    EXPECT_EQ(app_->Settings().rm_port, 0);
    EXPECT_FALSE(app_->Settings().changed);  // written
    EXPECT_EQ(PortInFile(), 0);
    // The port change reaches the listener only on the next tick. After that, the old port refuses
    // connections.
    Tick();
    EXPECT_FALSE(Server().listening());
    EXPECT_FALSE(CanConnect(rm_port_));
}

TEST_F(DlgAppTest, NeitherAnUnchangedPortNorCancelRewritesTheSettingsFile) {
    Tick();
    EnterEditState();
    const fs::path file = home_ / kAppSettingsFile;
    // Both the bytes and the write time are kept, so a rewrite with identical content would still
    // be caught.
    const std::string bytes = testing::ReadWholeFile(file);
    const auto written = fs::last_write_time(file);
    const QString same = QString::number(rm_port_);
    const struct {
        QString text;
        // First case: the same port. Second: the same port padded with spaces, which parses to the
        // same value. Third: a different port, dismissed with Cancel.
        QDialogButtonBox::StandardButton button;
    } cases[] = {
        {same, QDialogButtonBox::Ok},
        {"  " + same + " ", QDialogButtonBox::Ok},
        {"1234", QDialogButtonBox::Cancel},
    };
    for (const auto& c : cases) {
        OpenAndAnswer(c.text, c.button);
        EXPECT_EQ(app_->Settings().rm_port, rm_port_) << c.text.toStdString();
        EXPECT_EQ(testing::ReadWholeFile(file), bytes);
        EXPECT_EQ(fs::last_write_time(file), written);
        // After each answer, a tick must leave the listener on the original port.
        Tick();
        EXPECT_TRUE(CanConnect(rm_port_));
    }
}

TEST_F(DlgAppTest, AChangedPortIsWrittenAndTheServerListensOnItFromTheNextTick) {
    Tick();
    EnterEditState();
    const int port = testing::FreePort();
    // Guards the test's premise: the new port must really differ from the one in use.
    ASSERT_NE(port, rm_port_);

    OpenAndAnswer(QString::number(port), QDialogButtonBox::Ok);
    EXPECT_EQ(PortInFile(), port);
    Tick();
    EXPECT_EQ(Server().local_port(), port);
    EXPECT_TRUE(CanConnect(port));
    // Once the listener moves, the old port no longer accepts connections.
    EXPECT_FALSE(CanConnect(rm_port_));
}

// Who may write through the server and its shared key: stored on OK; the key is never shown
// again, and its box removes it.
TEST_F(DlgAppTest, AccessAndKeyAreStoredTheKeyIsNeverShownAndTheBoxRemovesIt) {
    Tick();
    EnterEditState();
    RunCommand(kCmdAppSettings, [&](QWidget* dialog) {
        auto* read_only = dialog->findChild<QCheckBox*>("read_only");
        auto* allow = dialog->findChild<QLineEdit*>("allow");
        auto* key = dialog->findChild<QLineEdit*>("key");
        auto* clear = dialog->findChild<QCheckBox*>("clear_key");
        ASSERT_TRUE(read_only && allow && key && clear);
        // The clear box starts disabled because no key is stored yet.
        EXPECT_FALSE(clear->isEnabled());  // no key to remove
        read_only->setChecked(true);
        allow->setText(" 127.0.0.1/32 ");
        key->setText("s3cret");
        testing::KeepScreenshot(*dialog, "app_settings_dialog");
        Press(dialog, QDialogButtonBox::Ok);
    });
    CAppSettings stored;
    ASSERT_EQ(stored.Load(home_.string()), 0);
    EXPECT_TRUE(stored.rm_access.read_only);
    EXPECT_EQ(stored.rm_access.allow, "127.0.0.1/32");
    std::string key;
    // The key is stored in protected form. Unprotecting it must give back exactly what was typed.
    EXPECT_EQ(platform::UnprotectSecret(stored.rm_key, key), platform::kSecretOk);
    EXPECT_EQ(key, "s3cret");

    RunCommand(kCmdAppSettings, [&](QWidget* dialog) {
        auto* key_field = dialog->findChild<QLineEdit*>("key");
        auto* clear = dialog->findChild<QCheckBox*>("clear_key");
        ASSERT_TRUE(key_field && clear);
        // On reopening, the key field is empty and uses password echo, so the stored key never
        // reaches the screen.
        EXPECT_TRUE(key_field->text().isEmpty());
        EXPECT_EQ(key_field->echoMode(), QLineEdit::Password);
        EXPECT_TRUE(clear->isEnabled());
        // Checking the clear box removes the key on OK. The read-only choice from the first answer
        // stays stored.
        clear->setChecked(true);
        Press(dialog, QDialogButtonBox::Ok);
    });
    CAppSettings after;
    ASSERT_EQ(after.Load(home_.string()), 0);
    EXPECT_TRUE(after.rm_key.empty());
    EXPECT_TRUE(after.rm_access.read_only);
}

}  // namespace
}  // namespace kestrel

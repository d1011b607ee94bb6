// The channel dialogs through the menu commands of the edit state: which fields are in use,
// what OK stores in the edit project and the project list on disk, and that Cancel stores
// nothing.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QTableWidget>

#include "kestrel/project/channel_settings.h"
#include "kestrel/project/edit_project.h"
#include "kestrel/project/secret_hash.h"
#include "kestrel/ui/commands.h"
#include "kestrel/ui/dialogs/tests/dialog_test_home.h"

namespace fs = std::filesystem;

namespace kestrel {
namespace {

using testing::Press;

// Finds a named child widget of the dialog. A missing name is reported as a test failure and
// nullptr is returned.
template <class W>
W* Field(QWidget* dialog, const char* name) {
    W* w = dialog->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// Saves a picture of the dialog only when KESTREL_SCREENSHOTS names a non-empty directory.
// Otherwise it does nothing.
void SaveScreenshot(QWidget* dialog, const char* file) {
    if (const char* dir = std::getenv("KESTREL_SCREENSHOTS"); dir != nullptr && dir[0] != 0)
        dialog->grab().save(QString::fromUtf8(dir) + "/" + file);
}

class DlgChannelTest : public testing::DialogHomeTest {
  protected:
    // Every channel command here needs the edit state, so the fixture switches to it once the
    // window is up.
    void SetUp() override {
        DialogHomeTest::SetUp();
        EnterEditState();
    }
    // Returns the edit project's entry for a channel kind. It dereferences the lookup, so the
    // entry must already exist.
    const ChannelSettings& Edit(int32_t kind) {
        return *FindChannelByKind(app_->EditProject().channels, kind);
    }
    // Reads the project list file as text, so the test can look for whole elements in it.
    std::string ProjectList() { return testing::ReadWholeFile(home_ / "xoproject/ks_opc.xml"); }
};

TEST_F(DlgChannelTest, ModbusActivateGovernsPortAndAddressAndOkWritesTheProjectList) {
    const struct {
        bool activate;
        // cflg 5 is the preset 4 plus bit 0 from the activate box. Unchecking it leaves just the 4
        // that the dialog does not own.
        const char* element;  // the channel's element in the project list after OK
    } cases[] = {
        {true,
         "<ch drv=\"1\" name=\"md\" desc=\"\" cflg=\"5\" pflg=\"0\" port=\"1502\" "
         "bind=\"127.0.0.1\"/>"},
        {false,
         "<ch drv=\"1\" name=\"md\" desc=\"\" cflg=\"4\" pflg=\"0\" port=\"1502\" "
         "bind=\"127.0.0.1\"/>"},
    };
    for (const auto& c : cases) {
        RunCommand(kCmdModbus, [&](QWidget* dialog) {
            auto* activate = Field<QCheckBox>(dialog, "enabled");
            auto* port = Field<QLineEdit>(dialog, "port");
            auto* address = Field<QLineEdit>(dialog, "address");
            activate->setChecked(c.activate);
            // The port and address fields are enabled only while the activate box is checked.
            EXPECT_EQ(port->isEnabled(), c.activate);
            EXPECT_EQ(address->isEnabled(), c.activate);
            port->setText("1502");
            // The padded address is stored trimmed, as the bind_address check below shows.
            address->setText("  127.0.0.1 ");
            Press(dialog, QDialogButtonBox::Ok);
        });
        EXPECT_EQ(Edit(kChannelModbus).enabled(), c.activate);
        EXPECT_EQ(Edit(kChannelModbus).bind_address, "127.0.0.1");
        EXPECT_NE(ProjectList().find(c.element), std::string::npos) << ProjectList();
        // The dialog's OK writes the project list at once, so nothing is left unsaved. The running
        // channels still need an apply to pick up the change.
        EXPECT_FALSE(app_->EditModel().modified);  // written
        EXPECT_TRUE(app_->EditModel().needs_apply);
    }
}

TEST_F(DlgChannelTest, HttpIsEnabledWhenEitherModeIsChosenEachModeGoverningItsFields) {
    const struct {
        bool server, push;
        // Worked from the cases: server adds bit 0 to pflg (4 to 5), push adds bit 1 (4 to 6), and
        // both give 7. cflg gets bit 0 whenever either mode is on. The 4 stays in every case.
        const char* flags;  // cflg and pflg after OK (bit 2 of each is not the dialog's)
    } cases[] = {
        {true, false, "cflg=\"5\" pflg=\"5\""},
        {false, true, "cflg=\"5\" pflg=\"6\""},
        {true, true, "cflg=\"5\" pflg=\"7\""},
        {false, false, "cflg=\"4\" pflg=\"4\""},
    };
    for (const auto& c : cases) {
        RunCommand(kCmdHttp, [&](QWidget* dialog) {
            Field<QCheckBox>(dialog, "server")->setChecked(c.server);
            Field<QCheckBox>(dialog, "push")->setChecked(c.push);
            // The port and address fields follow the server box; the URL field follows the push
            // box.
            EXPECT_EQ(Field<QLineEdit>(dialog, "port")->isEnabled(), c.server);
            EXPECT_EQ(Field<QLineEdit>(dialog, "address")->isEnabled(), c.server);
            EXPECT_EQ(Field<QLineEdit>(dialog, "url")->isEnabled(), c.push);
            Field<QLineEdit>(dialog, "port")->setText("8081");
            Field<QLineEdit>(dialog, "address")->setText(" 127.0.0.1");
            // The URL is typed with spaces around it and appears trimmed in the expected element.
            Field<QLineEdit>(dialog, "url")->setText(" http://127.0.0.1:9/in ");
            Press(dialog, QDialogButtonBox::Ok);
        });
        const std::string element =
            std::string("<ch drv=\"2\" name=\"http\" desc=\"\" ") + c.flags +
            " addr=\"127.0.0.1\" port=\"8081\" url=\"http://127.0.0.1:9/in\"/>";
        EXPECT_NE(ProjectList().find(element), std::string::npos) << ProjectList();
        // The channel counts as enabled when either mode is chosen, matching the cflg bit 0 in the
        // cases.
        EXPECT_EQ(Edit(kChannelHttp).enabled(), c.server || c.push);
    }
}

// TLS files and tokens: a new token is shown once, a taken name makes none, removal drops one,
// and OK keeps only the hash of the token that stays.
TEST_F(DlgChannelTest, HttpTlsFilesAndTokensAreStoredOnOk) {
    // Kept outside the dialog so the token text can be checked against the stored hash after OK.
    std::string shown;
    RunCommand(kCmdHttp, [&](QWidget* dialog) {
        Field<QCheckBox>(dialog, "server")->setChecked(true);
        Field<QLineEdit>(dialog, "cert")->setText(" /etc/kestrel/server.pem ");
        Field<QLineEdit>(dialog, "key")->setText("/etc/kestrel/server.key");
        auto* name = Field<QLineEdit>(dialog, "tokenName");
        auto* scope = Field<QComboBox>(dialog, "tokenScope");
        auto* make = Field<QPushButton>(dialog, "newToken");
        auto* list = Field<QListWidget>(dialog, "tokens");
        name->setText("ops");
        // Scope index 1 is stored as HttpTokenScope::kWrite, as the check after OK shows.
        scope->setCurrentIndex(1);
        make->click();
        auto* token = Field<QLineEdit>(dialog, "tokenShown");
        // Making a token shows its text once in a separate field.
        EXPECT_FALSE(token->isHidden());
        shown = token->text().toStdString();
        name->setText("ops");
        make->click();  // taken: nothing made
        // The rejected second "ops" hides the shown token and adds nothing to the list.
        EXPECT_TRUE(token->isHidden());
        EXPECT_EQ(list->count(), 1);
        name->setText("viewer");
        scope->setCurrentIndex(0);
        make->click();
        ASSERT_EQ(list->count(), 2);
        // Row 1 is "viewer", the token just made; removing it leaves only "ops".
        list->setCurrentRow(1);
        Field<QPushButton>(dialog, "removeToken")->click();
        EXPECT_EQ(list->count(), 1);
        if (const char* dir = std::getenv("KESTREL_SCREENSHOTS"); dir != nullptr && dir[0] != 0)
            dialog->grab().save(QString::fromUtf8(dir) + "/http_channel_dialog.png");
        Press(dialog, QDialogButtonBox::Ok);
    });
    const HttpChannelSettings& http = Edit(kChannelHttp).http;
    EXPECT_EQ(http.cert_file, "/etc/kestrel/server.pem");
    EXPECT_EQ(http.key_file, "/etc/kestrel/server.key");
    ASSERT_EQ(http.tokens.size(), 1u);
    EXPECT_EQ(http.tokens[0].name, "ops");
    EXPECT_EQ(http.tokens[0].scope, HttpTokenScope::kWrite);
    // The test pins the length of the token text the dialog shows.
    EXPECT_EQ(shown.size(), 43u);
    // Only the hash is stored: it verifies against the shown text, and that text appears nowhere
    // in the project list.
    EXPECT_TRUE(VerifySecret(shown, http.tokens[0].hash));
    EXPECT_EQ(ProjectList().find(shown), std::string::npos);
    EXPECT_NE(ProjectList().find("<token name=\"ops\" scope=\"write\""), std::string::npos);
}

TEST_F(DlgChannelTest, CancelStoresNothing) {
    const fs::path list = home_ / "xoproject/ks_opc.xml";
    // Only the file's write time is compared here. Cancel must not touch the file at all.
    const auto written = fs::last_write_time(list);
    // Both dialogs name their port and address fields the same, so one answer serves both
    // commands.
    for (const int command : {kCmdModbus, kCmdHttp}) {
        RunCommand(command, [](QWidget* dialog) {
            Field<QLineEdit>(dialog, "port")->setText("1");
            Field<QLineEdit>(dialog, "address")->setText("127.0.0.2");
            Press(dialog, QDialogButtonBox::Cancel);
        });
    }
    // The edit project keeps its earlier values, and no apply is pending.
    EXPECT_EQ(Edit(kChannelModbus).port, 502);
    EXPECT_EQ(Edit(kChannelHttp).port, 8080);
    EXPECT_EQ(Edit(kChannelHttp).listen_address, "");
    EXPECT_FALSE(app_->EditModel().needs_apply);
    EXPECT_EQ(fs::last_write_time(list), written);
}

// A project list without an MQTT channel has it off; its dialog makes the entry on OK only, and
// the password reaches the file only protected.
TEST_F(DlgChannelTest, MqttEntryIsMadeOnOkWithItsPasswordProtected) {
    // The built project has no MQTT entry, so the dialog starts from defaults.
    ASSERT_EQ(FindChannelByKind(app_->EditProject().channels, kChannelMqtt), nullptr);
    RunCommand(kCmdMqtt, [](QWidget* dialog) {
        Field<QLineEdit>(dialog, "host")->setText("10.0.0.9");
        Press(dialog, QDialogButtonBox::Cancel);
    });
    // Cancel must not create the entry as a side effect of opening the dialog.
    EXPECT_EQ(FindChannelByKind(app_->EditProject().channels, kChannelMqtt), nullptr);

    RunCommand(kCmdMqtt, [](QWidget* dialog) {
        auto* tls = Field<QCheckBox>(dialog, "tls");
        auto* ca = Field<QLineEdit>(dialog, "ca");
        auto* writes = Field<QCheckBox>(dialog, "writes");
        auto* prefixes = Field<QLineEdit>(dialog, "prefixes");
        // The CA field depends on the TLS box, and the prefix field depends on the writes box.
        // Both start disabled.
        EXPECT_FALSE(ca->isEnabled());
        EXPECT_FALSE(prefixes->isEnabled());
        tls->setChecked(true);
        writes->setChecked(true);
        EXPECT_TRUE(ca->isEnabled());
        EXPECT_TRUE(prefixes->isEnabled());
        Field<QCheckBox>(dialog, "enabled")->setChecked(true);
        Field<QLineEdit>(dialog, "host")->setText("10.0.0.9");
        Field<QLineEdit>(dialog, "port")->setText("8883");
        Field<QLineEdit>(dialog, "password")->setText("broker secret");
        ca->setText("/etc/ssl/ca.pem");
        prefixes->setText("Boiler.Set.");
        SaveScreenshot(dialog, "mqtt_channel_dialog.png");
        Press(dialog, QDialogButtonBox::Ok);
    });
    const ChannelSettings& mqtt = Edit(kChannelMqtt);
    EXPECT_TRUE(mqtt.enabled());
    EXPECT_EQ(mqtt.port, 8883);
    EXPECT_EQ(mqtt.mqtt.host, "10.0.0.9");
    EXPECT_TRUE(mqtt.mqtt.tls);
    EXPECT_EQ(mqtt.mqtt.write_prefixes, "Boiler.Set.");
    const std::string list = ProjectList();
    EXPECT_NE(list.find("<ch drv=\"4\" name=\"mqtt\""), std::string::npos) << list;
    // The password attribute carries the protected form, and the plain text is absent from the
    // file.
    EXPECT_NE(list.find("pwd=\"ENC1:"), std::string::npos) << list;
    EXPECT_EQ(list.find("broker secret"), std::string::npos);
}

// Who may write: the access box of the HTTP dialog stores its three settings on the channel's
// element; the Modbus one shows what is stored.
TEST_F(DlgChannelTest, AccessFieldsAreStoredOnTheChannelElement) {
    RunCommand(kCmdHttp, [&](QWidget* dialog) {
        Field<QCheckBox>(dialog, "server")->setChecked(true);
        Field<QCheckBox>(dialog, "read_only")->setChecked(true);
        Field<QLineEdit>(dialog, "allow")->setText(" 10.0.0.0/8 fd00::/8 ");
        Field<QLineEdit>(dialog, "write_list")->setText("Boiler.Set.");
        if (const char* dir = std::getenv("KESTREL_SCREENSHOTS"); dir != nullptr && dir[0] != 0)
            dialog->grab().save(QString::fromUtf8(dir) + "/http_channel_dialog.png");
        Press(dialog, QDialogButtonBox::Ok);
    });
    const ChannelAccess& access = Edit(kChannelHttp).access;
    EXPECT_TRUE(access.read_only);
    EXPECT_EQ(access.allow, "10.0.0.0/8 fd00::/8");
    EXPECT_EQ(access.write_prefixes, "Boiler.Set.");
    // The three access settings end up as the last attributes of the HTTP channel's element, in
    // this order.
    EXPECT_NE(ProjectList().find("ro=\"1\" allow=\"10.0.0.0/8 fd00::/8\" wpfx=\"Boiler.Set.\"/>"),
              std::string::npos)
        << ProjectList();
    // Access is stored per channel: the Modbus dialog still shows its own untouched defaults.
    RunCommand(kCmdModbus, [&](QWidget* dialog) {
        EXPECT_FALSE(Field<QCheckBox>(dialog, "read_only")->isChecked());
        EXPECT_EQ(Field<QLineEdit>(dialog, "allow")->text(), "");
        Press(dialog, QDialogButtonBox::Cancel);
    });
}

// The OPC UA entry is made on OK; a password reaches the settings only as a hash and a stored
// hash is never shown: left empty, the user keeps it. A new user without a password keeps the
// dialog open.
TEST_F(DlgChannelTest, OpcUaUsersKeepHashesSecurityBitsAndLimitsReachTheProjectList) {
    ASSERT_EQ(FindChannelByKind(app_->EditProject().channels, kChannelOpcUa), nullptr);
    RunCommand(kCmdOpcUa, [](QWidget* dialog) {
        // The defaults of a new OPC UA entry: port 4840, no unsecured endpoint, sign and encrypt
        // both offered.
        EXPECT_EQ(Field<QLineEdit>(dialog, "port")->text(), "4840");
        EXPECT_FALSE(Field<QCheckBox>(dialog, "allowNone")->isChecked());
        EXPECT_TRUE(Field<QCheckBox>(dialog, "sign")->isChecked());
        EXPECT_TRUE(Field<QCheckBox>(dialog, "encrypt")->isChecked());
        auto* users = Field<QTableWidget>(dialog, "users");
        Field<QPushButton>(dialog, "addUser")->click();
        users->item(0, 0)->setText("alice");
        Field<QPushButton>(dialog, "addUser")->click();
        users->item(1, 0)->setText("bob");
        // Each row's password editor is a child named "password" followed by the row index.
        users->findChild<QLineEdit*>("password1")->setText("bob's secret");
        Press(dialog, QDialogButtonBox::Ok);  // alice has no password yet
        // OK with a user that has no password is refused. The dialog stays visible and the problem
        // label names that user.
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_TRUE(Field<QLabel>(dialog, "problem")->text().contains("alice"));
        users->findChild<QLineEdit*>("password0")->setText("alice's secret");
        Field<QCheckBox>(dialog, "enabled")->setChecked(true);
        Field<QCheckBox>(dialog, "allowNone")->setChecked(true);
        Field<QCheckBox>(dialog, "sign")->setChecked(false);
        Field<QLineEdit>(dialog, "address")->setText(" 127.0.0.1 ");
        Field<QLineEdit>(dialog, "path")->setText("/kestrel");
        Field<QLineEdit>(dialog, "maxSessions")->setText("3");
        Field<QLineEdit>(dialog, "maxQueue")->setText("0");  // below 1: the default
        Field<QLineEdit>(dialog, "writeTimeout")->setText("2500");
        SaveScreenshot(dialog, "opcua_channel_dialog.png");
        Press(dialog, QDialogButtonBox::Ok);
    });
    const ChannelSettings& ua = Edit(kChannelOpcUa);
    EXPECT_TRUE(ua.enabled());
    EXPECT_EQ(ua.listen_address, "127.0.0.1");
    EXPECT_EQ(ua.opcua.endpoint_path, "/kestrel");
    // With sign unchecked and the other two checked, the stored offers are None plus
    // SignAndEncrypt.
    EXPECT_EQ(ua.opcua.security, kUaOfferNone | kUaOfferSignAndEncrypt);
    EXPECT_EQ(ua.opcua.max_sessions, 3);
    EXPECT_EQ(ua.opcua.max_publish_queue, OpcUaChannelSettings::kDefaultMaxPublishQueue);
    EXPECT_EQ(ua.opcua.write_timeout_ms, 2500);
    ASSERT_EQ(ua.opcua.users.size(), 2u);
    EXPECT_EQ(ua.opcua.users[0].name, "alice");
    EXPECT_TRUE(VerifySecret("alice's secret", ua.opcua.users[0].password_hash));
    EXPECT_TRUE(VerifySecret("bob's secret", ua.opcua.users[1].password_hash));
    const std::string alice_hash = ua.opcua.users[0].password_hash;
    const std::string list = ProjectList();
    EXPECT_NE(list.find("<ch drv=\"3\" name=\"opcua\""), std::string::npos) << list;
    // Both typed passwords contain "secret", so this one search shows that neither reached the
    // file.
    EXPECT_EQ(list.find("secret"), std::string::npos) << list;

    // Again: alice's password left empty keeps her hash, bob gets a new one, a removed row goes.
    RunCommand(kCmdOpcUa, [](QWidget* dialog) {
        auto* users = Field<QTableWidget>(dialog, "users");
        ASSERT_EQ(users->rowCount(), 2);
        // Neither row's password field is filled in when the dialog reopens.
        for (int row = 0; row < 2; ++row) {
            auto* password = users->findChild<QLineEdit*>(QStringLiteral("password%1").arg(row));
            EXPECT_TRUE(password->text().isEmpty());  // the hash is not shown
        }
        users->findChild<QLineEdit*>("password1")->setText("bob's new secret");
        Field<QPushButton>(dialog, "addUser")->click();
        users->item(2, 0)->setText("carol");
        users->setCurrentCell(2, 0);
        // The removed row is the freshly added "carol", so the two original users remain.
        Field<QPushButton>(dialog, "removeUser")->click();
        Press(dialog, QDialogButtonBox::Ok);
    });
    const ChannelSettings& again = Edit(kChannelOpcUa);
    ASSERT_EQ(again.opcua.users.size(), 2u);
    // Alice's empty field kept her old hash. Bob's new password replaced his, and the old one no
    // longer verifies.
    EXPECT_EQ(again.opcua.users[0].password_hash, alice_hash);
    EXPECT_TRUE(VerifySecret("bob's new secret", again.opcua.users[1].password_hash));
    EXPECT_FALSE(VerifySecret("bob's secret", again.opcua.users[1].password_hash));
}

}  // namespace
}  // namespace kestrel

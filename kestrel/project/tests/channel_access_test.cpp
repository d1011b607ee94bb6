// Who may write through a channel: the attributes of "ch" and "rmservo" (absent ones change no
// byte of a file), the one write decision, and the allow-list check of the dialogs.
#include "kestrel/project/channel_access.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <sstream>

#include "common/platform/secret_store.h"
#include "kestrel/net/address_allow_list.h"
#include "kestrel/project/app_settings.h"
#include "kestrel/project/channel_settings.h"
#include "kestrel/project/tests/test_util.h"

namespace kestrel {
namespace {

// Encodes the list under a fresh "tx" element and prints it raw, with no indentation or line
// breaks, so tests can compare the result as one exact string, XML declaration included.
std::string Saved(const std::vector<ChannelSettings>& list) {
    pugi::xml_document doc;
    pugi::xml_node tx = doc.append_child("tx");
    SaveChannelList(list, tx);
    std::ostringstream text;
    doc.save(text, "", pugi::format_raw);
    return text.str();
}

TEST(ChannelAccess, EveryKindKeepsItsAccessAndAFileWithoutItReadsBackTheSame) {
    // Neither element carries access attributes, so saving what was loaded must give back the
    // input byte for byte.
    const std::string plain =
        "<tx><ch drv=\"1\" name=\"m\" desc=\"\" cflg=\"1\" pflg=\"0\" port=\"502\" bind=\"\"/>"
        "<ch drv=\"2\" name=\"h\" desc=\"\" cflg=\"1\" pflg=\"1\" addr=\"\" port=\"8080\" "
        "url=\"\"/>"
        "</tx>";
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(plain.c_str()));
    std::vector<ChannelSettings> list = LoadChannelList(doc.child("tx"));
    // pugixml's save writes the declaration by default, so the expected text gains that prefix.
    EXPECT_EQ(Saved(list), "<?xml version=\"1.0\"?>" + plain);

    // Adding OPC UA and MQTT defaults makes four channels, so the access round trip covers every
    // kind in the list.
    list.push_back(DefaultChannelSettings(kChannelOpcUa));
    list.push_back(DefaultChannelSettings(kChannelMqtt));
    for (size_t i = 0; i < list.size(); ++i) {
        // Positions 0 and 2 become read-only and 1 and 3 stay writable, so both values of the flag
        // are written and read back.
        list[i].access.read_only = i % 2 == 0;
        list[i].access.allow = "10.0.0.0/8 fd00::/8";
        list[i].access.write_prefixes = "dev.grp.;plant.";
    }
    pugi::xml_document again;
    ASSERT_TRUE(again.load_string(Saved(list).c_str()));
    const std::vector<ChannelSettings> read = LoadChannelList(again.child("tx"));
    ASSERT_EQ(read.size(), 4u);
    // The index is streamed so a failure names the channel.
    for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i].access, list[i].access) << i;
}

// The table shows these rules: read-only wins even over a matching list, and entries are split on
// ';' with spaces trimmed. An entry matches as a prefix, so "dev.grp.t" admits "dev.grp.t2", while
// "dev.grp.tank" does not admit the shorter "dev.grp.t".
TEST(ChannelAccess, OneDecisionForEveryChannel) {
    const struct {
        bool read_only;
        const char* prefixes;
        const char* tag;
        WriteRefusal want;
    } cases[] = {
        {false, "", "dev.grp.t", WriteRefusal::kNone},
        {true, "", "dev.grp.t", WriteRefusal::kReadOnly},
        {true, "dev.", "dev.grp.t", WriteRefusal::kReadOnly},
        {false, "dev.grp.", "DEV.Grp.t", WriteRefusal::kNone},  // names ignore ASCII case
        {false, "other.; dev.grp.t ", "dev.grp.t2", WriteRefusal::kNone},
        {false, "dev.grp.tank", "dev.grp.t", WriteRefusal::kNotInWriteList},
        {false, "dev.grp2.", "dev.grp.t", WriteRefusal::kNotInWriteList},
        {false, " ; ", "dev.grp.t", WriteRefusal::kNone},  // only separators: no list
    };
    // Each row starts from a fresh access record, so only read_only and write_prefixes differ from
    // the defaults.
    for (const auto& c : cases) {
        ChannelAccess access;
        access.read_only = c.read_only;
        access.write_prefixes = c.prefixes;
        EXPECT_EQ(DecideWrite(access, c.tag), c.want) << c.prefixes << " " << c.tag;
    }
    EXPECT_STREQ(WriteRefusalText(WriteRefusal::kNotInWriteList),
                 "tag not in the channel's write list");
}

// The dialog's check names the entry; a hand-made file with a bad list admits no one.
TEST(ChannelAccess, ABadAllowListIsNamedAndAdmitsNoOne) {
    ChannelAccess access;
    access.allow = "10.0.0.0/8, 300.1.1.1";
    EXPECT_EQ(CheckChannelAccess(access), "300.1.1.1");
    EXPECT_FALSE(AdmittedPeers(access, "m").Admits("10.1.1.1"));
    // With only the valid range left, the check returns an empty string and the same address is
    // admitted.
    access.allow = "10.0.0.0/8";
    EXPECT_EQ(CheckChannelAccess(access), "");
    EXPECT_TRUE(AdmittedPeers(access, "m").Admits("10.1.1.1"));
}

// The remote monitor's access and key sit on "rmservo"; the key is written protected only.
TEST(ChannelAccess, RemoteMonitorAccessAndKeyRoundTrip) {
    test::TempDir dir;
    // Points the secret store at the temporary directory, so protection has a key to use during
    // Save.
    test::UseSecretKeyIn(dir);
    CAppSettings s;
    s.rm_access.read_only = true;
    s.rm_access.allow = "192.168.0.0/16";
    s.rm_key = "shared-secret";
    s.changed = true;
    ASSERT_EQ(s.Save(dir.path()), 0);
    EXPECT_TRUE(platform::IsProtectedSecret(s.rm_key));  // kept protected in memory too
    const std::string file = test::ReadFile(dir.path() + "/kestrel.xml");
    // The plain key must not appear anywhere in the file, and the attributes must appear in the
    // order ro, allow, key.
    EXPECT_EQ(file.find("shared-secret"), std::string::npos) << file;
    EXPECT_NE(file.find("ro=\"1\" allow=\"192.168.0.0/16\" key=\""), std::string::npos) << file;

    CAppSettings t;
    ASSERT_EQ(t.Load(dir.path()), 0);
    EXPECT_EQ(t.rm_access, s.rm_access);
    std::string plain;
    // Load keeps the key in its protected form; only unprotecting it gives back the typed text.
    ASSERT_EQ(platform::UnprotectSecret(t.rm_key, plain), platform::kSecretOk);
    EXPECT_EQ(plain, "shared-secret");
}

}  // namespace
}  // namespace kestrel

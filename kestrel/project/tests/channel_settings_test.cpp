// The "ch" elements of the project list: unknown kinds skipped, defaults, attribute order.
#include "kestrel/project/channel_settings.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <sstream>

#include "common/platform/secret_store.h"
#include "kestrel/project/tests/test_util.h"

namespace kestrel {
namespace {

TEST(ChannelSettings, LoadSkipsUnknownKindsAndKeepsOrder) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(
        "<tx><ch drv='1' name='a' cflg='1'/><ch drv='3' name='x'/><ch drv='2' name='h' "
        "url=' \t http://h/p \r\n'/><ch drv='1' name='b' port='x'/></tx>"));
    const std::vector<ChannelSettings> list = LoadChannelList(doc.child("tx"));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(FindChannelByKind(list, kChannelModbus)->name, "a");
    EXPECT_TRUE(list[0].enabled());
    EXPECT_EQ(list[2].name, "b");
    EXPECT_EQ(list[2].port, 0);  // non-numeric reads 0
    EXPECT_EQ(FindChannelByKind(list, kChannelHttp)->url, "http://h/p");
    EXPECT_FALSE(IsChannelKind(7));
}

TEST(ChannelSettings, DefaultsAndAttributeOrder) {
    std::vector<ChannelSettings> list = {DefaultChannelSettings(kChannelModbus),
                                         DefaultChannelSettings(kChannelHttp)};
    EXPECT_EQ(list[0].port, 502);
    EXPECT_EQ(list[1].port, 8080);
    EXPECT_EQ(list[0].cflg | list[0].pflg | list[1].cflg | list[1].pflg, 0);
    list[0].name = "md";
    list[1].name = "http";
    pugi::xml_document doc;
    pugi::xml_node tx = doc.append_child("tx");
    SaveChannelList(list, tx);
    std::string names;
    for (pugi::xml_node ch : tx.children("ch")) {
        for (pugi::xml_attribute a : ch.attributes()) names += std::string(a.name()) + " ";
        names += "| ";
    }
    EXPECT_EQ(names,
              "drv name desc cflg pflg port bind | drv name desc cflg pflg addr port url | ");
}

// An MQTT channel's own attributes: absent ones keep their defaults, a hand-written password is
// written back only protected, and everything reads back as it was.
TEST(ChannelSettings, MqttRoundTripKeepsThePasswordProtected) {
    test::TempDir dir;
    test::UseSecretKeyIn(dir);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(
        "<tx><ch drv='4' name='mq' cflg='1' port='8883' host='broker.local' user='gw' "
        "pwd='typed-by-hand' tls='1' ca='/etc/ca.pem' qos='2' wr='1' wrpfx='A.;B.' "
        "spb='1'/></tx>"));
    std::vector<ChannelSettings> list = LoadChannelList(doc.child("tx"));
    ASSERT_EQ(list.size(), 1u);
    const MqttChannelSettings& m = list[0].mqtt;
    EXPECT_EQ(list[0].port, 8883);
    EXPECT_EQ(m.host, "broker.local");
    EXPECT_TRUE(m.tls);
    EXPECT_EQ(m.qos, 1);  // only 0 and 1 are offered
    EXPECT_EQ(m.topic, MqttChannelSettings().topic);
    EXPECT_EQ(m.buffer_mb, MqttChannelSettings().buffer_mb);
    EXPECT_TRUE(m.events);
    EXPECT_TRUE(m.sparkplug);

    pugi::xml_document out;
    pugi::xml_node tx = out.append_child("tx");
    SaveChannelList(list, tx);
    std::ostringstream text;
    out.save(text);
    EXPECT_EQ(text.str().find("typed-by-hand"), std::string::npos) << text.str();
    const std::vector<ChannelSettings> again = LoadChannelList(out.child("tx"));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(platform::IsProtectedSecret(again[0].mqtt.password));
    std::string plain;
    ASSERT_EQ(platform::UnprotectSecret(again[0].mqtt.password, plain), platform::kSecretOk);
    EXPECT_EQ(plain, "typed-by-hand");
    EXPECT_EQ(again[0].mqtt.write_prefixes, "A.;B.");
    EXPECT_EQ(again[0].mqtt.ca_file, "/etc/ca.pem");
    EXPECT_EQ(again[0].mqtt.client_id, "");
}

}  // namespace
}  // namespace kestrel

// The "ch" elements of the project list: unknown kinds skipped, defaults, attribute order.
#include "kestrel/project/channel_settings.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <sstream>

#include "common/platform/secret_store.h"
#include "kestrel/project/secret_hash.h"
#include "kestrel/project/tests/test_util.h"

namespace kestrel {
namespace {

TEST(ChannelSettings, LoadSkipsUnknownKindsAndKeepsOrder) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(
        "<tx><ch drv='1' name='a' cflg='1'/><ch drv='9' name='x'/><ch drv='2' name='h' "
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

// The HTTP channel's TLS files and tokens read back as written; a scope it does not know reads as
// read, the lesser right, and a token without a hash (never presentable) is dropped.
TEST(ChannelSettings, HttpTlsAndTokensRoundTrip) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(
        "<tx><ch drv='2' name='h' cert='/c.pem' key='/k.pem'><token name='a' scope='write' "
        "hash='h1'/><token name='b' scope='admin' hash='h2'/><token name='c' scope='write'/>"
        "</ch></tx>"));
    const std::vector<ChannelSettings> list = LoadChannelList(doc.child("tx"));
    ASSERT_EQ(list.size(), 1u);
    const HttpChannelSettings expected{
        "/c.pem",
        "/k.pem",
        {{"a", HttpTokenScope::kWrite, "h1"}, {"b", HttpTokenScope::kRead, "h2"}}};
    EXPECT_EQ(list[0].http, expected);
    pugi::xml_document again;
    pugi::xml_node tx = again.append_child("tx");
    SaveChannelList(list, tx);
    EXPECT_EQ(LoadChannelList(tx)[0].http, expected);
}

// The OPC UA channel keeps its own attributes and users; an element written before they existed
// (or with nonsense limits) reads as the safe defaults: no None, no anonymous log-in.
TEST(ChannelSettings, OpcUaRoundTripAndDefaults) {
    pugi::xml_document old_doc;
    ASSERT_TRUE(
        old_doc.load_string("<tx><ch drv='3' name='ua' cflg='1' msess='0' mpq='-4'/></tx>"));
    const std::vector<ChannelSettings> old_list = LoadChannelList(old_doc.child("tx"));
    ASSERT_EQ(old_list.size(), 1u);
    EXPECT_EQ(old_list[0].port, 0);  // as for the other kinds: the attribute is the port
    EXPECT_EQ(old_list[0].opcua, OpcUaChannelSettings{});
    EXPECT_EQ(OpcUaChannelSettings{}.security & kUaOfferNone, 0);
    EXPECT_FALSE(OpcUaChannelSettings{}.anonymous);
    EXPECT_EQ(DefaultChannelSettings(kChannelOpcUa).port, 4840);

    ChannelSettings ua = DefaultChannelSettings(kChannelOpcUa);
    ua.name = "ua";
    ua.listen_address = "127.0.0.1";
    ua.opcua.endpoint_path = "/kestrel";
    ua.opcua.security = kUaOfferNone | kUaOfferSignAndEncrypt;
    ua.opcua.anonymous = true;
    ua.opcua.users = {{"op", HashSecret("secret")}, {"eng", HashSecret("x")}};
    ua.opcua.trusted_folder = "/srv/ua-trust";
    ua.opcua.max_sessions = 3;
    ua.opcua.max_subscriptions_per_session = 4;
    ua.opcua.max_monitored_items = 5;
    ua.opcua.max_publish_queue = 6;
    ua.opcua.write_timeout_ms = 700;
    pugi::xml_document doc;
    pugi::xml_node tx = doc.append_child("tx");
    SaveChannelList({ua}, tx);
    const std::vector<ChannelSettings> back = LoadChannelList(tx);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].port, 4840);
    EXPECT_EQ(back[0].listen_address, "127.0.0.1");
    EXPECT_EQ(back[0].opcua, ua.opcua);
    std::string attributes;
    for (pugi::xml_attribute a : tx.child("ch").attributes())
        attributes += std::string(a.name()) + " ";
    EXPECT_EQ(attributes,
              "drv name desc cflg pflg addr port path sec anon trust msess msub mmon mpq wtmo ");
}

TEST(ChannelSettings, PasswordHashIsSaltedAndVerifiesOnlyTheRightPassword) {
    const std::string a = HashSecret("secret");
    const std::string b = HashSecret("secret");
    EXPECT_NE(a, b);  // salted
    EXPECT_EQ(a.find("secret"), std::string::npos);
    EXPECT_EQ(a.rfind("pbkdf2-sha256$", 0), 0u);
    EXPECT_TRUE(VerifySecret("secret", a));
    EXPECT_TRUE(VerifySecret("secret", b));
    const char* const refused[][2] = {
        {"Secret", nullptr},  // against `a`
        {"", nullptr},
        {"secret", "pbkdf2-sha256$100000$zz$00"},       // not hex
        {"secret", "md5$1$00$00"},                      // another scheme
        {"secret", "pbkdf2-sha256$99999999999$00$00"},  // iteration count out of range
        {"secret", "pbkdf2-sha256$100000$0011"},        // a part missing
        {"secret", ""},
    };
    for (const auto& row : refused)
        EXPECT_FALSE(VerifySecret(row[0], row[1] ? row[1] : a))
            << row[0] << " " << (row[1] ? row[1] : "");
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

// The "ch" elements of the project list: unknown kinds skipped, defaults, attribute order.
#include "kestrel/project/channel_settings.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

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

}  // namespace
}  // namespace kestrel

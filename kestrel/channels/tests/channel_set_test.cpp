#include "kestrel/channels/channel_set.h"

#include <thread>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "kestrel/channels/http/ht_channel.h"
#include "kestrel/channels/modbus/mb_channel.h"
#include "kestrel/tagdb/model.h"

namespace kestrel {
namespace {

pugi::xml_node ParseTx(pugi::xml_document& doc, const char* text) {
    EXPECT_TRUE(doc.load_string(text));
    return doc.child("tx");
}

TEST(ChannelSet, LoadSkipsUnknownKindsAndKeepsOrder) {
    pugi::xml_document doc;
    ChannelSet set;
    set.Load(ParseTx(doc,
                     "<tx><ch drv='1' name='a' cflg='1'/><ch drv='3' name='x'/><ch drv='2' name='h' "
                     "url=' \t http://h/p \r\n'/><ch drv='1' name='b' port='x'/></tx>"));
    ASSERT_EQ(set.active().size(), 3u);
    EXPECT_EQ(set.FindByKind(kChannelModbus)->name, "a");
    EXPECT_EQ(set.active()[2]->name, "b");
    EXPECT_EQ(static_cast<CMBChannel*>(set.active()[2].get())->port, 0);  // non-numeric reads 0
    EXPECT_EQ(static_cast<CHTChannel*>(set.FindByKind(kChannelHttp))->url, "http://h/p");
    EXPECT_EQ(set.Create(7), nullptr);
    EXPECT_EQ(set.active().size(), 3u);
}

TEST(ChannelSet, DefaultsAndAttributeOrder) {
    ChannelSet set;
    auto* mb = static_cast<CMBChannel*>(set.Create(kChannelModbus));
    auto* ht = static_cast<CHTChannel*>(set.Create(kChannelHttp));
    EXPECT_EQ(mb->port, 502);
    EXPECT_EQ(ht->port, 8080);
    EXPECT_EQ(mb->cflg | mb->pflg | ht->cflg | ht->pflg, 0);
    mb->name = "md";
    ht->name = "http";
    pugi::xml_document doc;
    pugi::xml_node tx = doc.append_child("tx");
    set.Save(tx);
    std::string names;
    for (pugi::xml_node ch : tx.children("ch")) {
        for (pugi::xml_attribute a : ch.attributes()) names += std::string(a.name()) + " ";
        names += "| ";
    }
    EXPECT_EQ(names, "drv name desc cflg pflg port bind | drv name desc cflg pflg addr port url | ");
}

TEST(ChannelSet, StoppedChannelsAreRetiredAndNotStartedAgain) {
    ChannelSet set;
    set.Create(kChannelModbus)->cflg = kChannelEnabled;
    set.Create(kChannelHttp);
    CDb db("/nonexistent");
    set.StartAll(db);
    set.StopAll();
    EXPECT_TRUE(set.active().empty());
    EXPECT_EQ(set.retired().size(), 2u);
    set.StartAll(db);
    EXPECT_EQ(set.FindByKind(kChannelModbus), nullptr);
    set.FreeRetired();
    EXPECT_TRUE(set.retired().empty());
}

TEST(IChannel, WriteResponsesFromOtherThreads) {
    CMBChannel channel;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&channel, t] {
            for (int i = 0; i < 100; ++i) {
                auto r = std::make_unique<IoWriteRequest>();
                r->result = t * 1000 + i;
                channel.PostWriteResponse(std::move(r));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(channel.HasWriteResponses());
    std::vector<std::unique_ptr<IoWriteRequest>> taken;
    channel.TakeWriteResponses(taken);
    EXPECT_EQ(taken.size(), 400u);
    EXPECT_FALSE(channel.HasWriteResponses());
    channel.PostWriteResponse(std::make_unique<IoWriteRequest>());
    channel.ClearWriteResponses();
    taken.clear();
    channel.TakeWriteResponses(taken);
    EXPECT_TRUE(taken.empty());

    IoWriteRequest r;
    r.SetDouble(1.5);
    EXPECT_EQ(r.value_kind, 2);
    EXPECT_EQ(r.Double(), 1.5);
    r.SetInt32(-7);
    EXPECT_EQ(r.Int32(), -7);
}

}  // namespace
}  // namespace kestrel

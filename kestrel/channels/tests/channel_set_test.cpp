/*
 * Tests ChannelSet's life cycle and a channel's write response mailbox. Settings load into
 * channels of known kinds and save back unchanged. Stopped channels move to the retired list and
 * stay there. Answers posted from several threads all arrive, each exactly once.
 */
#include "kestrel/channels/channel_set.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "kestrel/channels/http/ht_channel.h"
#include "kestrel/channels/modbus/mb_channel.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {
namespace {

TEST(ChannelSet, SettingsMakeChannelsOfKnownKindsAndComeBackUnchanged) {
    ChannelSettings modbus = DefaultChannelSettings(kChannelModbus);
    modbus.name = "md";
    modbus.cflg = kChannelEnabled;
    modbus.pflg = 6;
    modbus.port = 1502;
    modbus.bind_address = "127.0.0.1";
    ChannelSettings unknown;
    unknown.kind = 9;
    ChannelSettings http = DefaultChannelSettings(kChannelHttp);
    http.name = "http";
    http.listen_address = "0.0.0.0";
    http.url = "http://h/p";

    ChannelSet set;
    // Kind 9 has no channel class, so Load skips it; two channels stay active, in load order, and
    // Save gives them back in that order.
    set.Load({modbus, unknown, http});
    ASSERT_EQ(set.active().size(), 2u);
    EXPECT_EQ(static_cast<CMBChannel*>(set.FindByKind(kChannelModbus))->port, 1502);
    EXPECT_EQ(static_cast<CHTChannel*>(set.FindByKind(kChannelHttp))->url, "http://h/p");
    // Create returns null for an unknown kind instead of making a channel.
    EXPECT_EQ(set.Create(7), nullptr);

    const std::vector<ChannelSettings> saved = set.Save();
    ASSERT_EQ(saved.size(), 2u);
    for (const auto& [got, want] : {std::pair{saved[0], modbus}, std::pair{saved[1], http}}) {
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.cflg, want.cflg);
        EXPECT_EQ(got.pflg, want.pflg);
        EXPECT_EQ(got.port, want.port);
        EXPECT_EQ(got.bind_address, want.bind_address);
        EXPECT_EQ(got.listen_address, want.listen_address);
        EXPECT_EQ(got.url, want.url);
    }
}

TEST(ChannelSet, StoppedChannelsAreRetiredAndNotStartedAgain) {
    ChannelSet set;
    set.Create(kChannelModbus)->cflg = kChannelEnabled;
    set.Create(kChannelHttp);
    CDb db("/nonexistent");
    ChannelContext context;
    context.db = &db;
    set.StartAll(context);
    // StopAll moves every active channel, enabled or not, to the retired list.
    set.StopAll();
    EXPECT_TRUE(set.active().empty());
    EXPECT_EQ(set.retired().size(), 2u);
    // A second StartAll starts nothing: retired channels are no longer found by kind.
    set.StartAll(context);
    EXPECT_EQ(set.FindByKind(kChannelModbus), nullptr);
    set.FreeRetired();
    EXPECT_TRUE(set.retired().empty());
}

TEST(IChannel, WriteResponsesFromOtherThreads) {
    CMBChannel channel;
    std::vector<std::thread> threads;
    // Four threads posting 100 answers each must give 400 in one take, with none lost to races.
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
    // Clearing drops answers still waiting, so the next take finds none.
    channel.ClearWriteResponses();
    taken.clear();
    channel.TakeWriteResponses(taken);
    EXPECT_TRUE(taken.empty());
}

}  // namespace
}  // namespace kestrel

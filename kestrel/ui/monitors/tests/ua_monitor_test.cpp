// The OPC UA service's monitor with open62541's client on 127.0.0.1: the sessions in "Client:",
// the served tags and the writes by result in "Comm:", and the connect and write rows.
#include <gtest/gtest.h>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>

#include <QLabel>
#include <QPixmap>
#include <chrono>
#include <thread>

#include "kestrel/channels/channel_set.h"
#include "kestrel/channels/opcua/ua_channel.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/testing/free_port.h"
#include "kestrel/testing/temp_home.h"
#include "kestrel/ui/monitors/channel_wnd.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// Matches a substring of each record's description, so a row is found whatever text surrounds it;
// an empty window gives false.
bool HasRow(const CChannelWnd& window, const std::string& text) {
    for (size_t i = 0; i < window.RecordCount(); ++i)
        if (window.Record(i).description.find(text) != std::string::npos) return true;
    return false;
}

TEST(OpcUaMonitor, ShowsSessionsTagsAndWritesByResult) {
    // One device, one group and one writable int32 tag are built and indexed before the channels
    // start, so the served tag exists when the server comes up.
    testing::TempHome home("uamonitor");
    CDb db("");
    auto* device = db.AddDevice(std::make_unique<CDbDevice>());
    device->name = "dev";
    auto* group = static_cast<CDbGroup*>(device->AddGroup(device->NewGroup()));
    group->name = "grp";
    auto* tag = static_cast<CDbTag*>(group->AddTag(group->NewTag()));
    tag->name = "t";
    tag->flags |= kTagWritable;  // on a device without a link: the write fails
    tag->value.kind = kValueInt32;
    db.BuildIndex();
    ChannelSet channels;
    auto* ua = static_cast<CUAChannel*>(channels.Create(kChannelOpcUa));
    ua->cflg = kChannelEnabled;
    // The server listens on a free loopback port, with no security and anonymous logins, so the
    // default client can connect without credentials.
    ua->port = testing::FreePort();
    ua->listen_address = "127.0.0.1";
    ua->opcua.security = kUaOfferNone;
    ua->opcua.anonymous = true;
    channels.StartAll(ChannelContext{.db = &db, .home_dir = home.path().string()});

    UA_Client* client = UA_Client_new();
    UA_ClientConfig* config = UA_Client_getConfig(client);
    UA_ClientConfig_setDefault(config);
    config->logging->context = nullptr;
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(ua->port);
    UA_StatusCode connected = UA_STATUSCODE_BAD;
    // Tries up to 100 times, 100 ms apart, which is about 10 s, because the server started by
    // StartAll may not be listening yet.
    for (int i = 0; i < 100 && connected != UA_STATUSCODE_GOOD; ++i) {
        connected = UA_Client_connect(client, url.c_str());
        if (connected != UA_STATUSCODE_GOOD) std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(connected, UA_STATUSCODE_GOOD);
    UA_Int32 value = 7;
    UA_Variant v;
    UA_Variant_setScalar(&v, &value, &UA_TYPES[UA_TYPES_INT32]);
    // The node id is the string "dev.grp.t" in namespace 2. The device has no link, so the write
    // is refused with BADNOTCONNECTED and counted as failed=1.
    EXPECT_EQ(UA_Client_writeValueAttribute(
                  client, UA_NODEID_STRING(2, const_cast<char*>("dev.grp.t")), &v),
              UA_STATUSCODE_BADNOTCONNECTED);
    // Waits up to 100 × 20 ms, which is 2 s, for the server side to count the session.
    for (int i = 0; i < 100 && ua->ClientCount() != 1; ++i) std::this_thread::sleep_for(20ms);

    QWidget frame;
    CChannelMonitors monitors(channels, &frame);
    // The window exists only after ShowMonitor is followed by Reconcile; WindowOf then finds it.
    ua->ShowMonitor();
    monitors.Reconcile();
    auto* window = static_cast<CUAChannelWnd*>(monitors.WindowOf(ua));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8("OPC UA服务"));
    EXPECT_EQ(window->ClientField()->text(), QStringLiteral("1"));
    EXPECT_EQ(window->CommField()->text(),
              QStringLiteral("Tags=1 Writes: good=0 refused=0 failed=1 timeout=0"));
    EXPECT_TRUE(HasRow(*window, "OPC UA client connected. Clients=1"));
    EXPECT_TRUE(HasRow(*window, "IO下置: Tag=dev.grp.t"));
    // A screenshot is saved only when the variable is set and not empty.
    if (const char* dir = std::getenv("KESTREL_SCREENSHOTS"); dir != nullptr && dir[0] != 0)
        window->grab().save(QString::fromUtf8(dir) + "/opcua_monitor.png");

    UA_Client_disconnect(client);
    UA_Client_delete(client);
    // Waits for the server to drop the session, and the next Reconcile brings the client field
    // down to 0.
    for (int i = 0; i < 100 && ua->ClientCount() != 0; ++i) std::this_thread::sleep_for(20ms);
    monitors.Reconcile();
    EXPECT_EQ(window->ClientField()->text(), QStringLiteral("0"));
    EXPECT_TRUE(HasRow(*window, "OPC UA client left. Clients=0"));
    // Once the channels stop, Reconcile removes the monitor window, so WindowOf returns null;
    // window is not used after this point.
    channels.StopAll();
    monitors.Reconcile();
    EXPECT_EQ(monitors.WindowOf(ua), nullptr);
}

}  // namespace
}  // namespace kestrel

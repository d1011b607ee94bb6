// The OPC UA channel as a client meets it: the gateway program on a home with the simulation
// server behind one device, and open62541's client on 127.0.0.1.
#include <gtest/gtest.h>
#include <open62541/client.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_subscriptions.h>
#include <rapidjson/document.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrel/project/opcua_channel_settings.h"
#include "kestrel/project/secret_hash.h"
#include "kestrel/testing/free_port.h"
#include "kestrel/testing/gateway_process.h"
#include "kestrel/testing/project_builder.h"
#include "kestrel/testing/temp_home.h"
#include "kestrel/testing/ua_test_client.h"
#include "kestrel/ua/ua_pki.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Written to opcsim.xml by SetUp. Energy starts above the 32-bit range, so it has to reach clients
// as Int64. Setpoint and Locked are writable constants, and the alarm gives the device's object an
// event source.
constexpr const char* kPlant = R"(<?xml version="1.0" encoding="UTF-8"?>
<opcsim vendor="test" namespace="hierarchical">
  <branch name="Plant">
    <item name="Counter" type="I4" signal="counter" start="0" step="1" period="1"/>
    <item name="Energy" type="I8" signal="counter" start="5000000000" step="17" period="1"/>
    <item name="Temperature" type="R8" signal="sine" min="60" max="90" period="60"/>
    <item name="Status" type="BSTR" signal="text" values="Running;Idle" period="1"/>
    <item name="Setpoint" type="R8" signal="constant" value="75" access="rw"/>
    <item name="Locked" type="R8" signal="constant" value="1" access="rw"/>
  </branch>
  <alarm source="Plant.Boiler" message="Boiler temperature high" severity="700" category="2"
         kind="simple" period="1"/>
</opcsim>
)";

// Pairs each tag name with its item id on the simulation server. WriteProject walks these pairs to
// create the group's tags.
const char* const kTags[][2] = {{"Counter", "Plant.Counter"},         {"Energy", "Plant.Energy"},
                                {"Temperature", "Plant.Temperature"}, {"Status", "Plant.Status"},
                                {"Setpoint", "Plant.Setpoint"},       {"Locked", "Plant.Locked"}};

// Hashed once: a project written again with the same users is the same server configuration.
const std::string& OperatorHash() {
    static const std::string hash = HashSecret("right");
    return hash;
}

// The project: device "Plant" on the simulation server, group "Process" with the tags above
// ("Locked" without write permission) and the OPC UA channel.
void WriteProject(const fs::path& home, int port, int32_t security, bool with_energy = true,
                  const ChannelAccess& access = {},
                  int32_t publish_queue = OpcUaChannelSettings::kDefaultMaxPublishQueue) {
    // security is a bitmask of the endpoints offered. Anonymous log-in is allowed alongside the
    // single user "operator", whose password hash is that of "right".
    testing::ProjectBuilder project(home);
    ChannelSettings& ua = project.opcua();
    ua.access = access;
    ua.cflg = kChannelEnabled;
    ua.opcua.max_publish_queue = publish_queue;
    ua.port = port;
    ua.listen_address = "127.0.0.1";
    ua.opcua.security = security;
    ua.opcua.anonymous = true;
    ua.opcua.users = {{"operator", OperatorHash()}};
    CRSDevice& device = project.AddSimulationDevice("Plant");
    CRSGroup& group = project.AddGroup(device, "Process");
    group.update_rate = 100;
    for (const auto& [name, item] : kTags) {
        // Leaving out Energy lets a rewritten project remove a tag that a client still monitors.
        if (!with_energy && std::string(name) == "Energy") continue;
        CRSTag& tag = project.AddTag(group, name);
        tag.item_id = item;
        // Only Locked loses kTagWritable, which is why writes to it come back as BadNotWritable.
        if (std::string(name) == "Locked") tag.flags &= ~kTagWritable;
    }
    ASSERT_EQ(project.Write(), 0);
}

using Gateway = testing::GatewayProcess;
using testing::UaTagId;
using testing::UaTestClient;

// What a subscription delivered per monitored item.
struct Received {
    // One status per notification. values is a set, so repeated values collapse and arrival order
    // is lost; "three values" below means three distinct ones.
    std::vector<UA_StatusCode> status;
    std::set<int64_t> values;
    int events = 0;
    std::string last_message;
    int last_severity = 0;
};

// context is the Received passed when the item was created. Only Int32 and Int64 values are
// recorded; other types add only a status.
void OnChange(UA_Client*, UA_UInt32, void*, UA_UInt32, void* context, UA_DataValue* value) {
    auto* r = static_cast<Received*>(context);
    r->status.push_back(value->hasStatus ? value->status : UA_STATUSCODE_GOOD);
    if (value->hasValue && value->value.type == &UA_TYPES[UA_TYPES_INT32])
        r->values.insert(*static_cast<UA_Int32*>(value->value.data));
    if (value->hasValue && value->value.type == &UA_TYPES[UA_TYPES_INT64])
        r->values.insert(*static_cast<UA_Int64*>(value->value.data));
}

// fields arrive in the order of the select clauses in MonitorEvents, Message then Severity. The
// type checks skip fields the server left empty or typed differently.
void OnEvent(UA_Client*, UA_UInt32, void*, UA_UInt32, void* context, size_t count,
             UA_Variant* fields) {
    auto* r = static_cast<Received*>(context);
    ++r->events;
    if (count >= 2 && fields[0].type == &UA_TYPES[UA_TYPES_LOCALIZEDTEXT]) {
        const UA_String& text = static_cast<UA_LocalizedText*>(fields[0].data)->text;
        r->last_message.assign(reinterpret_cast<const char*>(text.data), text.length);
    }
    if (count >= 2 && fields[1].type == &UA_TYPES[UA_TYPES_UINT16])
        r->last_severity = *static_cast<UA_UInt16*>(fields[1].data);
}

UA_UInt32 Subscribe(UaTestClient& c) {
    // Uses a 50 ms publishing interval. A failure is only an EXPECT, so the returned id can be 0
    // and the later monitor calls then fail too.
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestedPublishingInterval = 50;
    UA_CreateSubscriptionResponse response =
        UA_Client_Subscriptions_create(c.client, request, nullptr, nullptr, nullptr);
    EXPECT_EQ(response.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    return response.subscriptionId;
}

// Sampled on change (interval 0): every value the gateway stores reaches the client.
void MonitorValue(UaTestClient& c, UA_UInt32 subscription, const std::string& tag, Received& into) {
    // A sampling interval of 0 asks for sampling on change. The request is cleared after the call.
    UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(UaTagId(tag));
    item.requestedParameters.samplingInterval = 0;
    UA_MonitoredItemCreateResult result = UA_Client_MonitoredItems_createDataChange(
        c.client, subscription, UA_TIMESTAMPSTORETURN_BOTH, item, &into, OnChange, nullptr);
    EXPECT_EQ(result.statusCode, UA_STATUSCODE_GOOD) << tag;
    UA_MonitoredItemCreateRequest_clear(&item);
}

void MonitorEvents(UaTestClient& c, UA_UInt32 subscription, const UA_NodeId& node, Received& into) {
    // Everything the request points to lives in this stack frame or in string literals, so it is
    // not cleared. It only needs to outlive the synchronous create call.
    UA_MonitoredItemCreateRequest item;
    UA_MonitoredItemCreateRequest_init(&item);
    item.itemToMonitor.nodeId = node;
    item.itemToMonitor.attributeId = UA_ATTRIBUTEID_EVENTNOTIFIER;
    item.monitoringMode = UA_MONITORINGMODE_REPORTING;
    UA_SimpleAttributeOperand select[2];
    const char* names[2] = {"Message", "Severity"};
    UA_QualifiedName paths[2];
    for (int i = 0; i < 2; ++i) {
        UA_SimpleAttributeOperand_init(&select[i]);
        // Each clause selects the Value of one BaseEventType field reached by a one-step browse
        // path.
        select[i].typeDefinitionId = UA_NODEID_NUMERIC(0, UA_NS0ID_BASEEVENTTYPE);
        paths[i] = UA_QUALIFIEDNAME(0, const_cast<char*>(names[i]));
        select[i].browsePath = &paths[i];
        select[i].browsePathSize = 1;
        select[i].attributeId = UA_ATTRIBUTEID_VALUE;
    }
    UA_EventFilter filter;
    UA_EventFilter_init(&filter);
    filter.selectClauses = select;
    filter.selectClausesSize = 2;
    // The filter is handed over decoded, pointing at the local EventFilter.
    item.requestedParameters.filter.encoding = UA_EXTENSIONOBJECT_DECODED;
    item.requestedParameters.filter.content.decoded.data = &filter;
    item.requestedParameters.filter.content.decoded.type = &UA_TYPES[UA_TYPES_EVENTFILTER];
    UA_MonitoredItemCreateResult result = UA_Client_MonitoredItems_createEvent(
        c.client, subscription, UA_TIMESTAMPSTORETURN_BOTH, item, &into, OnEvent, nullptr);
    EXPECT_EQ(result.statusCode, UA_STATUSCODE_GOOD);
}

class UaChannelTest : public ::testing::Test {
  protected:
    // Each test gets the simulation configuration in a fresh home.
    void SetUp() override {
        fs::create_directories(home);
        testing::WriteWholeFile(home / "opcsim.xml", kPlant);
    }
    // Members are initialised in declaration order, and home is built from temp, so temp must stay
    // declared first.
    testing::TempHome temp{"uachannel"};
    const fs::path home = temp.path() / "home";
    const int port = testing::FreePort();
};

TEST_F(UaChannelTest, BrowseReadSubscribeWriteAndEvents) {
    // Offering None next to Default lets this unencrypted client connect.
    WriteProject(home, port, kUaOfferNone | kUaOfferDefault);
    Gateway gateway(home);
    UaTestClient c;
    ASSERT_EQ(c.Connect(port), UA_STATUSCODE_GOOD) << gateway.Log();

    // The "Kestrel" node lists the devices, and "Plant.Process" lists the group's tags.
    EXPECT_EQ(c.Browse(UA_NODEID_STRING(2, const_cast<char*>("Kestrel"))),
              std::vector<std::string>{"Plant"});
    const std::vector<std::string> tags =
        c.Browse(UA_NODEID_STRING(2, const_cast<char*>("Plant.Process")));
    EXPECT_EQ(std::set<std::string>(tags.begin(), tags.end()),
              (std::set<std::string>{"Counter", "Energy", "Temperature", "Status", "Setpoint",
                                     "Locked"}));

    // Every value kind, once the device has delivered: type, Good, the device's time stamp.
    const struct {
        const char* tag;
        const UA_DataType* type;
    } kinds[] = {{"Counter", &UA_TYPES[UA_TYPES_INT32]},
                 {"Energy", &UA_TYPES[UA_TYPES_INT64]},
                 {"Temperature", &UA_TYPES[UA_TYPES_DOUBLE]},
                 {"Status", &UA_TYPES[UA_TYPES_STRING]}};
    for (const auto& kind : kinds) {
        UA_DataValue value;
        // Reads are repeated until there is a value and the status is Good, with an absent status
        // counting as Good. Failed reads are cleared inside the loop, so value holds only the
        // successful read.
        ASSERT_TRUE(c.RunUntil([&] {
            value = c.Read(kind.tag);
            const bool ready =
                value.hasValue && (!value.hasStatus || value.status == UA_STATUSCODE_GOOD);
            if (!ready) UA_DataValue_clear(&value);
            return ready;
        })) << kind.tag
            << "\n"
            << gateway.Log();
        EXPECT_EQ(value.value.type, kind.type) << kind.tag;
        EXPECT_TRUE(value.hasSourceTimestamp) << kind.tag;
        // UA_DateTime counts 100 ns ticks; 60 * UA_DATETIME_SEC is 60 s either side of now.
        EXPECT_LT(std::llabs(value.sourceTimestamp - UA_DateTime_now()), 60 * UA_DATETIME_SEC)
            << kind.tag;
        UA_DataValue_clear(&value);
    }

    // Changes made by the simulation server reach the subscription; events arrive from the
    // device's object and from the Server object.
    const UA_UInt32 subscription = Subscribe(c);
    Received counter, device_events, server_events;
    // Counter and device events go to the first subscription. The Server object, node 0:2253 in
    // namespace 0, also receives events.
    MonitorValue(c, subscription, "Counter", counter);
    MonitorEvents(c, subscription, UA_NODEID_STRING(2, const_cast<char*>("Plant")), device_events);
    MonitorEvents(c, subscription, UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER), server_events);
    EXPECT_TRUE(c.RunUntil([&] {
        return counter.values.size() >= 3 && device_events.events > 0 && server_events.events > 0;
    })) << counter.values.size()
        << " " << device_events.events << " " << server_events.events;
    // The message and severity come from the alarm element in kPlant.
    EXPECT_EQ(device_events.last_message, "Boiler temperature high");
    EXPECT_EQ(device_events.last_severity, 700);

    // A write reaches the simulation server and comes back as the tag's value.
    const UA_Double setpoint = 42.5;
    // The write only counts once a later Read returns the same Double.
    EXPECT_EQ(c.Write("Setpoint", &setpoint, &UA_TYPES[UA_TYPES_DOUBLE]), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(c.RunUntil([&] {
        UA_DataValue v = c.Read("Setpoint");
        const bool back = v.hasValue && v.value.type == &UA_TYPES[UA_TYPES_DOUBLE] &&
                          *static_cast<UA_Double*>(v.value.data) == setpoint;
        UA_DataValue_clear(&v);
        return back;
    }));

    // Refused writes say why.
    UA_String text = UA_STRING(const_cast<char*>("hot"));
    const UA_Double nan = std::numeric_limits<double>::quiet_NaN();
    const UA_Double one = 1;
    // Three refusals: Locked has no write flag, a String cannot go into a Double tag, and NaN is
    // out of range.
    EXPECT_EQ(c.Write("Locked", &one, &UA_TYPES[UA_TYPES_DOUBLE]), UA_STATUSCODE_BADNOTWRITABLE);
    EXPECT_EQ(c.Write("Setpoint", &text, &UA_TYPES[UA_TYPES_STRING]),
              UA_STATUSCODE_BADTYPEMISMATCH);
    EXPECT_EQ(c.Write("Setpoint", &nan, &UA_TYPES[UA_TYPES_DOUBLE]), UA_STATUSCODE_BADOUTOFRANGE);
}

// Secure only: a client without security is refused; a client whose certificate the operator
// trusts logs in with the right password only; one the server does not trust is refused.
TEST_F(UaChannelTest, UserNameLogInChecksThePasswordAndNoneIsRefusedUnlessAllowed) {
    // Only the Default offer is made, so there is no None endpoint. The trusted client's
    // certificate is made in its own PKI directory and copied into the home's trusted list before
    // the gateway starts.
    WriteProject(home, port, kUaOfferDefault);
    const fs::path trusted_pki = temp.path() / "trusted-client";
    const fs::path stranger_pki = temp.path() / "stranger-client";
    {
        UaApplicationCertificate own;
        ASSERT_EQ(LoadOrCreateApplicationCertificate(trusted_pki.string(), "client",
                                                     "urn:open62541.client.application", own),
                  0);
        const fs::path trusted = home / "pki/trusted/certs";
        fs::create_directories(trusted);
        testing::WriteWholeFile(trusted / "client.der",
                                std::string(own.certificate.begin(), own.certificate.end()));
    }
    Gateway gateway(home);
    // Each call uses a new encrypting client with the given PKI and logs in as "operator".
    const auto login = [&](const fs::path& pki, const char* password) {
        UaTestClient c;
        EXPECT_TRUE(c.WithEncryption(pki));
        return c.Connect(port, "operator", password);
    };
    EXPECT_EQ(login(trusted_pki, "right"), UA_STATUSCODE_GOOD) << gateway.Log();
    EXPECT_EQ(login(trusted_pki, "wrong"), UA_STATUSCODE_BADUSERACCESSDENIED);
    EXPECT_NE(gateway.Log().find("OPC UA log-in refused for user \"operator\""), std::string::npos);
    // The stranger's certificate is not in the trusted list. The test asserts only that the log-in
    // fails, not which status it gets.
    EXPECT_NE(login(stranger_pki, "right"), UA_STATUSCODE_GOOD);
    UaTestClient none;
    EXPECT_NE(none.Connect(port), UA_STATUSCODE_GOOD);
    UaTestClient anonymous_secure;
    ASSERT_TRUE(anonymous_secure.WithEncryption(trusted_pki));
    // Anonymous log-in over the secure channel works because WriteProject sets anonymous=true.
    EXPECT_EQ(anonymous_secure.Connect(port), UA_STATUSCODE_GOOD);
}

// node-opcua's client: browse, read every kind, changes by subscription, a write and a refusal.
TEST_F(UaChannelTest, NodeOpcUaClientBrowsesReadsSubscribesAndWrites) {
    // The script comes from KESTREL_TEST_DATA. The test is skipped when node-opcua's modules are
    // not installed beside it.
    const char* root = std::getenv("KESTREL_TEST_DATA");
    ASSERT_NE(root, nullptr);
    const fs::path script = fs::path(root) / "tests/peers/opcua/channel_client.js";
    if (!fs::exists(fs::path(root) / "tests/peers/opcua/node_modules"))
        GTEST_SKIP() << "node-opcua is not installed (scripts/install-deps.sh)";
    WriteProject(home, port, kUaOfferNone | kUaOfferDefault);
    Gateway gateway(home);
    {
        // Waiting for Status to have a value makes sure the script's reads find data. The probe
        // disconnects when this block ends.
        UaTestClient probe;  // the gateway is up and the tags have their first values
        ASSERT_EQ(probe.Connect(port), UA_STATUSCODE_GOOD) << gateway.Log();
        ASSERT_TRUE(probe.RunUntil([&] {
            UA_DataValue v = probe.Read("Status");
            const bool ready = v.hasValue;
            UA_DataValue_clear(&v);
            return ready;
        }));
    }
    // The script is given the endpoint, the folder to browse, the tag to subscribe, the tag and
    // value 12.25 to write, and the tag whose write must be refused. HOME points into the
    // temporary directory, and stderr is merged into the captured output.
    const std::string command =
        "cd '" + script.parent_path().string() + "' && HOME='" + temp.str() +
        "' node channel_client.js opc.tcp://127.0.0.1:" + std::to_string(port) +
        " 'ns=2;s=Plant.Process' 'ns=2;s=Plant.Process.Counter'"
        " 'ns=2;s=Plant.Process.Setpoint' 12.25"
        " 'ns=2;s=Plant.Process.Locked' 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // pclose returns the script's exit status, and anything but 0 fails the test.
    ASSERT_EQ(pclose(pipe), 0) << output;
    rapidjson::Document doc;
    // The JSON line among node-opcua's own notices.
    const size_t start = output.find("{\"browse\"");
    ASSERT_NE(start, std::string::npos) << output;
    doc.Parse(output.substr(start, output.find('\n', start) - start).c_str());
    ASSERT_FALSE(doc.HasParseError()) << output;
    // Browsing the group finds all six tags of kTags.
    EXPECT_EQ(doc["browse"].Size(), 6u);
    const struct {
        const char* tag;
        const char* type;
    } kinds[] = {
        {"Counter", "Int32"}, {"Energy", "Int64"}, {"Temperature", "Double"}, {"Status", "String"}};
    for (const auto& kind : kinds) {
        ASSERT_TRUE(doc["reads"].HasMember(kind.tag)) << output;
        EXPECT_STREQ(doc["reads"][kind.tag]["type"].GetString(), kind.type) << kind.tag;
        EXPECT_STREQ(doc["reads"][kind.tag]["status"].GetString(), "Good") << kind.tag;
    }
    EXPECT_GE(doc["changes"].GetInt(), 3) << output;
    EXPECT_STREQ(doc["write"].GetString(), "Good") << output;
    EXPECT_STREQ(doc["refused"].GetString(), "BadNotWritable") << output;
}

TEST_F(UaChannelTest, ApplyKeepsTheSubscriptionAndRemovedTagsGoUnknown) {
    WriteProject(home, port, kUaOfferNone | kUaOfferDefault);
    Gateway gateway(home);
    UaTestClient c;
    ASSERT_EQ(c.Connect(port), UA_STATUSCODE_GOOD) << gateway.Log();
    const UA_UInt32 subscription = Subscribe(c);
    Received counter, energy;
    MonitorValue(c, subscription, "Counter", counter);
    MonitorValue(c, subscription, "Energy", energy);
    ASSERT_TRUE(c.RunUntil([&] { return counter.values.size() >= 2 && !energy.values.empty(); }));

    // The project is rewritten without Energy and applied to the running gateway. before holds the
    // number of distinct Counter values seen so far.
    WriteProject(home, port, kUaOfferNone | kUaOfferDefault, /*with_energy=*/false);
    gateway.Apply();
    const size_t before = counter.values.size();
    // Success needs both things on the same subscription: Energy's last status turns to
    // BadNodeIdUnknown, and Counter delivers three new distinct values.
    EXPECT_TRUE(c.RunUntil([&] {
        return !energy.status.empty() && energy.status.back() == UA_STATUSCODE_BADNODEIDUNKNOWN &&
               counter.values.size() >= before + 3;
    })) << gateway.Log();
    // The apply leaves the client's session activated.
    UA_SessionState session;
    UA_Client_getState(c.client, nullptr, &session, nullptr);
    EXPECT_EQ(session, UA_SESSIONSTATE_ACTIVATED);
    UA_DataValue gone = c.Read("Energy");
    EXPECT_EQ(gone.status, UA_STATUSCODE_BADNODEIDUNKNOWN);
    UA_DataValue_clear(&gone);
    EXPECT_NE(gateway.Log().find("Project files applied"), std::string::npos);
}

// The channel's write list: a listed tag is written through to the simulation server, another
// is refused with Bad_UserAccessDenied and never reaches it; both leave their audit record in
// the home.
TEST_F(UaChannelTest, AWriteOutsideTheWriteListIsUserAccessDeniedAndAudited) {
    ChannelAccess access;
    // Only Setpoint matches the write prefix, so a write to Status is refused even though the tag
    // is writable.
    access.write_prefixes = "Plant.Process.Setpoint";
    WriteProject(home, port, kUaOfferNone | kUaOfferDefault, true, access);
    Gateway gateway(home);
    UaTestClient c;
    ASSERT_EQ(c.Connect(port), UA_STATUSCODE_GOOD) << gateway.Log();
    // Returns an empty string until Status holds a String value.
    auto status_text = [&] {
        UA_DataValue v = c.Read("Status");
        std::string text;
        if (v.hasValue && v.value.type == &UA_TYPES[UA_TYPES_STRING]) {
            const auto* s = static_cast<const UA_String*>(v.value.data);
            text.assign(reinterpret_cast<const char*>(s->data), s->length);
        }
        UA_DataValue_clear(&v);
        return text;
    };
    ASSERT_TRUE(c.RunUntil([&] { return !status_text().empty(); })) << gateway.Log();

    UA_String text = UA_STRING(const_cast<char*>("Written"));
    EXPECT_EQ(c.Write("Status", &text, &UA_TYPES[UA_TYPES_STRING]),
              UA_STATUSCODE_BADUSERACCESSDENIED);
    const UA_Double setpoint = 42.5;
    EXPECT_EQ(c.Write("Setpoint", &setpoint, &UA_TYPES[UA_TYPES_DOUBLE]), UA_STATUSCODE_GOOD);
    // The link writes in order: had the refused write reached the simulation server, the
    // status would read "Written" once the later write has been done.
    EXPECT_NE(status_text(), "Written");

    // The refused write's record shows the new value with a result other than 0. The accepted one
    // shows the old 75 from kPlant, the new 42.5 and result 0.
    const std::string audit = testing::ReadWholeFile(home / "log" / "audit.log");
    EXPECT_NE(audit.find(R"("tag":"Plant.Process.Status","old":)"), std::string::npos) << audit;
    EXPECT_NE(audit.find(R"("new":"Written","result":-4,)"), std::string::npos) << audit;
    EXPECT_NE(audit.find(R"("tag":"Plant.Process.Setpoint","old":75,"new":42.5,"result":0,)"),
              std::string::npos)
        << audit;
}

// A client outside the address allow-list never gets a session; the refusal is logged.
TEST_F(UaChannelTest, AClientOutsideTheAllowListIsClosedAtAccept) {
    ChannelAccess access;
    access.allow = "10.0.0.0/8";
    WriteProject(home, port, kUaOfferNone | kUaOfferDefault, true, access);
    Gateway gateway(home);
    // Connecting is tried only once the server listens, so a refusal is the filter's.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (gateway.Log().find("OPC UA server listens") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(100ms);
    UaTestClient c;
    EXPECT_NE(c.Connect(port), UA_STATUSCODE_GOOD);
    EXPECT_NE(gateway.Log().find("connection from 127.0.0.1 refused (not in the address "
                                 "allow-list)"),
              std::string::npos)
        << gateway.Log();
}

// A client that subscribes to changing tags and then sends no Publish requests: each item keeps
// at most the publish queue limit, the lifetime it may ask for is bounded, and once it has passed
// its subscription is ended while its session stays.
TEST_F(UaChannelTest, AClientThatStopsPublishingIsBoundedAndItsSubscriptionEnded) {
    // The publish queue limit that the gateway enforces on each monitored item.
    constexpr int32_t kQueue = 4;
    WriteProject(home, port, kUaOfferNone | kUaOfferDefault, true, {}, kQueue);
    Gateway gateway(home);
    UaTestClient c;
    // With no outstanding Publish requests, notifications build up on the server and none are
    // delivered.
    UA_Client_getConfig(c.client)->outStandingPublishRequests = 0;  // it never publishes
    ASSERT_EQ(c.Connect(port), UA_STATUSCODE_GOOD) << gateway.Log();

    // Asks for a lifetime of 100000000 and an interval of 1 ms; the server revises them to at most
    // 1000 and to 50 ms.
    UA_CreateSubscriptionRequest greedy = UA_CreateSubscriptionRequest_default();
    greedy.requestedLifetimeCount = 100000000;
    greedy.requestedMaxKeepAliveCount = 10;
    greedy.requestedPublishingInterval = 1;
    UA_CreateSubscriptionResponse bounded =
        UA_Client_Subscriptions_create(c.client, greedy, nullptr, nullptr, nullptr);
    ASSERT_EQ(bounded.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    EXPECT_LE(bounded.revisedLifetimeCount, 1000u);
    EXPECT_EQ(bounded.revisedPublishingInterval, 50.0);  // the gateway's floor

    // With interval 100 ms and lifetime count 15 kept as asked, the lifetime is 100 × 15 = 1500
    // ms, and the sleep below lasts 3500 ms.
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestedPublishingInterval = 100;
    request.requestedMaxKeepAliveCount = 5;
    request.requestedLifetimeCount = 15;
    UA_CreateSubscriptionResponse created =
        UA_Client_Subscriptions_create(c.client, request, nullptr, nullptr, nullptr);
    ASSERT_EQ(created.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    Received counter, energy;
    // Each pair gives a tag and the Received that its callback fills.
    for (auto [tag, into] : {std::pair{"Counter", &counter}, std::pair{"Energy", &energy}}) {
        UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(UaTagId(tag));
        item.requestedParameters.samplingInterval = 0;
        // A queue of 1000000 is asked for, and it has to be revised down to kQueue = 4.
        item.requestedParameters.queueSize = 1000000;
        UA_MonitoredItemCreateResult result = UA_Client_MonitoredItems_createDataChange(
            c.client, created.subscriptionId, UA_TIMESTAMPSTORETURN_BOTH, item, into, OnChange,
            nullptr);
        EXPECT_EQ(result.statusCode, UA_STATUSCODE_GOOD) << tag;
        EXPECT_EQ(result.revisedQueueSize, static_cast<UA_UInt32>(kQueue)) << tag;
        UA_MonitoredItemCreateRequest_clear(&item);
    }

    // The subscription's lifetime (interval x lifetime count) passes without a Publish request.
    const double lifetime_ms = created.revisedPublishingInterval * created.revisedLifetimeCount;
    ASSERT_LT(lifetime_ms, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(lifetime_ms) + 2000));
    // The modify request only probes the subscription: BadSubscriptionIdInvalid shows that the
    // server has ended it.
    UA_ModifySubscriptionRequest modify;
    UA_ModifySubscriptionRequest_init(&modify);
    modify.subscriptionId = created.subscriptionId;
    modify.requestedPublishingInterval = 100;
    modify.requestedLifetimeCount = 15;
    modify.requestedMaxKeepAliveCount = 5;
    UA_ModifySubscriptionResponse gone = UA_Client_Subscriptions_modify(c.client, modify);
    EXPECT_EQ(gone.responseHeader.serviceResult, UA_STATUSCODE_BADSUBSCRIPTIONIDINVALID)
        << gateway.Log();
    UA_ModifySubscriptionResponse_clear(&gone);
    // Without any Publish response, OnChange never ran for Counter.
    EXPECT_TRUE(counter.values.empty());     // nothing was ever delivered
    // A Read still works through the same session, so only the subscription was ended.
    UA_DataValue still = c.Read("Counter");  // the session itself goes on
    EXPECT_EQ(still.status, UA_STATUSCODE_GOOD);
    UA_DataValue_clear(&still);
}

}  // namespace
}  // namespace kestrel

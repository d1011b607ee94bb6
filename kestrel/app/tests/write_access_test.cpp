// Who may write, over every northbound channel at once: the gateway program on a home with the
// simulation server, each channel met by its own real peer (libmodbus, libcurl, a monitor
// client, open62541's client, a mosquitto broker and client), and every identity a channel
// knows. The simulation server counts the writes it stored, so a refused write that reached the
// device would show in the count; each refusal must carry its protocol's own answer, and every
// write a channel decoded, refused or done, leaves exactly one audit record.
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <rapidjson/document.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrel/channels/http/ht_channel.h"
#include "kestrel/channels/http/tests/test_support.h"
#include "kestrel/channels/mqtt/tests/mq_test_support.h"
#include "kestrel/project/http_token.h"
#include "kestrel/project/secret_hash.h"
#include "kestrel/remote_monitor/rm_peer.h"
#include "kestrel/remote_monitor/tests/rm_test_messages.h"
#include "kestrel/testing/audit_trail.h"
#include "kestrel/testing/free_port.h"
#include "kestrel/testing/gateway_process.h"
#include "kestrel/testing/project_builder.h"
#include "kestrel/testing/sim_plant.h"
#include "kestrel/testing/temp_home.h"
#include "kestrel/write_route/io_writer.h"
#ifdef KESTREL_HAS_OPCUA
#include "kestrel/testing/ua_test_client.h"
#include "kestrel/ua/ua_pki.h"
#endif

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using httest::FetchOptions;
using httest::FetchWith;
using httest::PlantValue;
using httest::Reply;

constexpr const char* kTag = "Plant.Process.Setpoint";
constexpr const char* kRmKey = "s3cret";
constexpr const char* kUaPassword = "right";
// Every peer of the tests connects from 127.0.0.1; this one plays another host.
constexpr const char* kOtherHost = "127.0.0.2";
constexpr int kNoRecord = 1;  // no audit record: the write never got as far as being decoded

enum class Peer { kModbus, kHttp, kMonitor, kOpcUa, kMqtt };

const char* PeerName(Peer peer) {
    switch (peer) {
        case Peer::kModbus:
            return "Modbus";
        case Peer::kHttp:
            return "HTTP";
        case Peer::kMonitor:
            return "remote monitor";
        case Peer::kOpcUa:
            return "OPC UA";
        case Peer::kMqtt:
            return "MQTT";
    }
    return "";
}

// One write tried by one identity. `secret` is the token, the shared key or the password;
// `user` the OPC UA user name. `answer` is what the peer must hear (see Attempt), `result` the
// audit record's result (kNoRecord: none) and `identity` the name the record carries.
struct Row {
    Peer peer;
    const char* who;
    std::string secret;
    std::string user;
    std::string answer;
    int result;
    std::string identity;
    bool from_other_host = false;
};

struct Phase {
    const char* name;
    ChannelAccess servers;  // Modbus, HTTP, the remote monitor and OPC UA
    ChannelAccess mqtt;
    std::vector<Row> rows;
    std::vector<std::string> logged = {};  // lines the gateway's log must hold afterwards
};

class WriteAccessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(home);
        testing::WriteWholeFile(home / "opcsim.xml", testing::kSetpointPlant);
        ASSERT_TRUE(broker.Start()) << broker.log();
        replies = std::make_unique<mqtest::Subscriber>(broker.plain_port(), "replies/#");
        ASSERT_TRUE(replies->WaitSubscribed());
        HttpTokenEntry entry;
        ASSERT_TRUE(MakeHttpToken("reader", HttpTokenScope::kRead, read_token, entry));
        tokens.push_back(entry);
        ASSERT_TRUE(MakeHttpToken("writer", HttpTokenScope::kWrite, write_token, entry));
        tokens.push_back(entry);
#ifdef KESTREL_HAS_OPCUA
        // The OPC UA client's certificate, trusted by the gateway as an operator would.
        UaApplicationCertificate own;
        ASSERT_EQ(LoadOrCreateApplicationCertificate(client_pki.string(), "client",
                                                     "urn:open62541.client.application", own),
                  0);
        fs::create_directories(home / "pki/trusted/certs");
        testing::WriteWholeFile(home / "pki/trusted/certs/client.der",
                                std::string(own.certificate.begin(), own.certificate.end()));
#endif
    }

    // The project of `phase`: every channel on, the simulation device with "Setpoint" (Modbus
    // holding register 0) and the server's write count "Writes" (register 1).
    void WriteProject(const Phase& phase) {
        testing::ProjectBuilder project(home);
        project.settings().rm_port = rm_port;
        project.settings().rm_access = phase.servers;
        project.settings().rm_key = kRmKey;
        ChannelSettings& mb = project.modbus();
        mb.cflg = kChannelEnabled;
        mb.listen_address = "127.0.0.1";
        mb.port = mb_port;
        mb.access = phase.servers;
        ChannelSettings& http = project.http();
        http.cflg = kChannelEnabled;
        http.pflg = kHttpServerMode;
        http.listen_address = "127.0.0.1";
        http.port = http_port;
        http.access = phase.servers;
        http.http.tokens = tokens;
#ifdef KESTREL_HAS_OPCUA
        ChannelSettings& ua = project.opcua();
        ua.cflg = kChannelEnabled;
        ua.listen_address = "127.0.0.1";
        ua.port = ua_port;
        ua.access = phase.servers;
        ua.opcua.anonymous = false;
        ua.opcua.users = {{ "operator", OperatorHash() }};
#endif
        ChannelSettings& mq = project.mqtt();
        mq.cflg = kChannelEnabled;
        mq.port = broker.plain_port();
        mq.access = phase.mqtt;
        mq.mqtt.client_id = "gw-access";
        mq.mqtt.writes = true;
        mq.mqtt.write_prefixes = "Plant.";
        CRSDevice& device = project.AddSimulationDevice("Plant");
        CRSGroup& group = project.AddGroup(device, "Process");
        group.update_rate = 100;
        project.AddTag(group, "Setpoint").item_id = "Plant.Setpoint";
        CRSTag& writes = project.AddTag(group, "Writes");
        writes.item_id = "Writes";
        writes.modbus.address = 1;
        ASSERT_EQ(project.Write(), 0);
    }

    static const std::string& OperatorHash() {
        static const std::string hash = HashSecret(kUaPassword);
        return hash;
    }

    // "/data" as another host with the read token: the device's values.
    Reply ReadPlant() {
        return FetchWith("http://127.0.0.1:" + std::to_string(http_port) + "/data?device=Plant",
                         FetchOptions{nullptr, read_token, {}, kOtherHost});
    }

    // Waits until every channel serves: the device has its values, the OPC UA server listens
    // and the gateway takes commands from the broker.
    void WaitReady(const testing::GatewayProcess& gateway) {
        Reply plant;
        ASSERT_TRUE(WaitLong([&] {
            plant = ReadPlant();
            return PlantValue(plant.body, "Writes") == 0 &&
                   !std::isnan(PlantValue(plant.body, "Setpoint"));
        })) << plant.body
            << gateway.Log();
#ifdef KESTREL_HAS_OPCUA
        ASSERT_TRUE(WaitLong([&] {
            return gateway.Log().find("OPC UA server listens") != std::string::npos;
        })) << gateway.Log();
#endif
        // A command naming no tag of the project is answered whatever the access, and writes
        // nothing: once one is answered, the command topic is subscribed.
        bool answered = false;
        for (int i = 0; i < 40 && !answered; ++i) {
            replies->Publish(CommandTopic(), R"({"tag":"Plant.Process.None","value":1})",
                             "replies/probe", "probe");
            answered = replies->WaitFor(
                [](const std::vector<mqtest::Received>& m) {
                    for (const auto& r : m)
                        if (r.correlation == "probe") return true;
                    return false;
                },
                1);
        }
        ASSERT_TRUE(answered) << gateway.Log() << broker.log();
    }

    // Polls `done` every 50 ms for up to 60 s: a start on a busy machine.
    template <typename F>
    static bool WaitLong(F&& done) {
        for (int i = 0; i < 1200; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return done();
    }

    static std::string CommandTopic() {
        return "kestrel/gw-access/cmd";
    }

    // Tries `row`'s write of `value` and says what the peer heard: "written", a refusal in the
    // protocol's own words ("exception 1", "401", "403", "login refused", "result -3", a UA
    // status name), or "closed" when the gateway ended the connection before any answer.
    std::string Attempt(const Row& row, int value) {
        switch (row.peer) {
            case Peer::kModbus:
                return ModbusWrite(value);
            case Peer::kHttp:
                return HttpWrite(row.secret, row.from_other_host ? kOtherHost : "", value);
            case Peer::kMonitor:
                return MonitorWrite(row.secret, value);
            case Peer::kOpcUa:
                return UaWrite(row.user, row.secret, value);
            case Peer::kMqtt:
                return MqttWrite(value);
        }
        return "";
    }

    std::string ModbusWrite(int value) {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", mb_port);
        if (ctx == nullptr) return "no context";
        modbus_set_slave(ctx, 1);
        modbus_set_response_timeout(ctx, 3, 0);
        std::string answer = "no connection";
        if (modbus_connect(ctx) == 0) {
            const int n = modbus_write_register(ctx, 0, static_cast<uint16_t>(value));
            if (n == 1) {
                answer = "written";
            } else if (errno == EMBXILFUN) {
                answer = "exception 1";
            } else if (errno == ECONNRESET || errno == EPIPE) {
                answer = "closed";
            } else {
                answer = modbus_strerror(errno);
            }
        }
        modbus_close(ctx);
        modbus_free(ctx);
        return answer;
    }

    std::string HttpWrite(const std::string& token, const std::string& source, int value) {
        const std::string body = httest::SetBody("Setpoint", std::to_string(value).c_str());
        const Reply reply = FetchWith("http://127.0.0.1:" + std::to_string(http_port) + "/set",
                                      FetchOptions{&body, token, {}, source});
        if (reply.status == 0) return "closed";
        if (reply.status != 200) return std::to_string(reply.status);
        return reply.body.find("\"rsn\":0") != std::string::npos ? "written" : reply.body;
    }

    std::string MonitorWrite(const std::string& key, int value) {
        CRMPeer peer;
        if (!peer.Connect("127.0.0.1", rm_port)) return "no connection";
        RMMessage m;
        peer.Send(kRMLogin, rmtest::LoginPayload(1, "monitor", key));
        if (!peer.Expect(kRMLogin, m, 5000)) return "closed";
        RMLoginAnswer login;
        CFSArchive login_in = PayloadReader(m.payload);
        if (DecodeLoginAnswer(login_in, login) != DecodeStatus::kOk) return "bad login answer";
        if (login.result == kRMLoginKeyRefused) return "login refused";
        if (login.result != kRMLoginOk) return "login " + std::to_string(login.result);
        peer.Send(kRMRegister, rmtest::RegisterPayload({std::string("db.") + kTag}, {2}));
        RMRegisterAnswer registered;
        if (!peer.Expect(kRMRegister, m, 5000)) return "no register answer";
        CFSArchive register_in = PayloadReader(m.payload);
        if (DecodeRegisterAnswer(register_in, registered) != DecodeStatus::kOk ||
            registered.handles.size() != 1)
            return "bad register answer";
        peer.Send(kRMWrite, rmtest::WritePayload(registered.handles[0].server_handle, value));
        if (!peer.Expect(kRMWrite, m, 15000)) return "no write answer";
        RMWriteRecord answer;
        CFSArchive write_in = PayloadReader(m.payload);
        if (DecodeRMWriteRecord(write_in, answer) != DecodeStatus::kOk) return "bad write answer";
        return answer.result == 0 ? "written" : "result " + std::to_string(answer.result);
    }

    std::string UaWrite(const std::string& user, const std::string& password, int value) {
#ifdef KESTREL_HAS_OPCUA
        testing::UaTestClient c;
        if (!c.WithEncryption(client_pki)) return "no encryption";
        const UA_StatusCode session =
            c.Connect(ua_port, user.empty() ? nullptr : user.c_str(), password.c_str(), 0);
        // A connection closed at accept: the client may also give up waiting for its channel.
        if (session == UA_STATUSCODE_BADCONNECTIONCLOSED ||
            session == UA_STATUSCODE_BADDISCONNECT ||
            session == UA_STATUSCODE_BADCOMMUNICATIONERROR || session == UA_STATUSCODE_BADTIMEOUT)
            return "closed";
        if (session != UA_STATUSCODE_GOOD) return UA_StatusCode_name(session);
        const UA_Double v = value;
        const UA_StatusCode written = c.Write("Setpoint", &v, &UA_TYPES[UA_TYPES_DOUBLE]);
        return written == UA_STATUSCODE_GOOD ? "written" : UA_StatusCode_name(written);
#else
        (void)user, (void)password, (void)value;
        return "";
#endif
    }

    std::string MqttWrite(int value) {
        const std::string correlation = "w" + std::to_string(value);
        replies->Publish(
            CommandTopic(),
            std::string(R"({"tag":")") + kTag + R"(","value":)" + std::to_string(value) + "}",
            "replies/access", correlation);
        std::string answer = "no answer";
        replies->WaitFor(
            [&](const std::vector<mqtest::Received>& m) {
                for (const auto& r : m) {
                    if (r.correlation != correlation) continue;
                    rapidjson::Document doc;
                    doc.Parse(r.payload.c_str());
                    if (!doc.IsObject() || !doc.HasMember("result")) return false;
                    const int result = doc["result"].GetInt();
                    answer = result == 0 ? "written" : "result " + std::to_string(result);
                    return true;
                }
                return false;
            },
            15);
        return answer;
    }

    // The audit records of the write of `value` with all of `parts`; the value is a JSON number
    // or, from HTTP, a text.
    size_t Records(int value, std::initializer_list<std::string_view> parts) const {
        const std::string audit = testing::ReadWholeFile(home / "log/audit.log");
        size_t n = 0;
        for (const std::string& written :
             {"\"new\":" + std::to_string(value), "\"new\":\"" + std::to_string(value) + "\""}) {
            std::vector<std::string_view> all(parts);
            all.push_back(written);
            n += testing::CountAuditRecords(audit, all);
        }
        return n;
    }

    void RunPhase(const Phase& phase, int first_value) {
        SCOPED_TRACE(phase.name);
        ASSERT_NO_FATAL_FAILURE(WriteProject(phase));
        {
            testing::GatewayProcess gateway(home);
            ASSERT_TRUE(gateway.started()) << "KESTREL_BINARY names the gateway program";
            ASSERT_NO_FATAL_FAILURE(WaitReady(gateway));
            int value = first_value;
            for (const Row& row : phase.rows) {
                SCOPED_TRACE(std::string(PeerName(row.peer)) + ", " + row.who);
                EXPECT_EQ(Attempt(row, value++), row.answer) << gateway.Log();
            }
            for (const std::string& line : phase.logged)
                EXPECT_NE(gateway.Log().find(line), std::string::npos) << line;

            // The device does its writes in order: once the phase's last allowed write shows, a
            // refused write that had reached the device would be in the count as well.
            int allowed = 0;
            int last_allowed = 0;
            for (size_t i = 0; i < phase.rows.size(); ++i)
                if (phase.rows[i].answer == "written") {
                    ++allowed;
                    last_allowed = first_value + static_cast<int>(i);
                }
            Reply plant;
            EXPECT_TRUE(WaitLong([&] {
                plant = ReadPlant();
                return PlantValue(plant.body, "Setpoint") == last_allowed &&
                       PlantValue(plant.body, "Writes") >= allowed;
            })) << plant.body;
            EXPECT_EQ(PlantValue(plant.body, "Writes"), allowed) << plant.body;
        }

        // A write is audited when its answer comes: read the trail once the gateway has ended.
        int value = first_value;
        for (const Row& row : phase.rows) {
            SCOPED_TRACE(std::string(PeerName(row.peer)) + ", " + row.who);
            if (row.result == kNoRecord) {
                EXPECT_EQ(Records(value++, {}), 0u);
                continue;
            }
            // The peer: the client's address, or the broker's for MQTT. The device always had a
            // value here, so the record has the old one.
            const std::string peer = row.peer == Peer::kMqtt
                                         ? "127.0.0.1:" + std::to_string(broker.plain_port())
                                     : row.from_other_host ? std::string(kOtherHost) + ":"
                                                           : "127.0.0.1:";
            EXPECT_EQ(Records(value, {"\"peer\":\"" + peer, "\"identity\":\"" + row.identity + "\"",
                                      "\"tag\":\"" + std::string(kTag) + "\"",
                                      "\"result\":" + std::to_string(row.result) + ","}),
                      1u)
                << testing::ReadWholeFile(home / "log/audit.log");
            EXPECT_EQ(Records(value++, {"\"old\":null"}), 0u);
        }
    }

    testing::TempHome temp{"writeaccess"};
    const fs::path home = temp.path() / "home";
    const fs::path client_pki = temp.path() / "client-pki";
    mqtest::Broker broker{temp.path() / "broker"};
    std::unique_ptr<mqtest::Subscriber> replies;
    const int mb_port = testing::FreePort();
    const int http_port = testing::FreePort();
    const int rm_port = testing::FreePort();
    const int ua_port = testing::FreePort();
    std::string read_token, write_token;
    std::vector<HttpTokenEntry> tokens;
};

TEST_F(WriteAccessTest, EveryChannelAndIdentityGetsItsAnswerAndOnlyAllowedWritesReachTheDevice) {
    const std::string refused_ua =
#ifdef KESTREL_HAS_OPCUA
        UA_StatusCode_name(UA_STATUSCODE_BADUSERACCESSDENIED);
#else
        "";
#endif
    const std::string no_identity =
#ifdef KESTREL_HAS_OPCUA
        UA_StatusCode_name(UA_STATUSCODE_BADIDENTITYTOKENREJECTED);
#else
        "";
#endif
    const int refused = kIoWriteReadOnly;
    const int unauthorised = kIoWriteUnauthorised;

    Phase identities{"identities", {}, {}, {}};
    identities.servers.allow = "127.0.0.0/8";  // an allow-list that admits every peer here
    identities.rows = {
        {Peer::kModbus, "any master", "", "", "written", 0, ""},
        {Peer::kHttp, "no token", "", "", "401", unauthorised, ""},
        {Peer::kHttp, "bad token", write_token + "x", "", "401", unauthorised, ""},
        {Peer::kHttp, "read token", read_token, "", "403", unauthorised, "reader"},
        {Peer::kHttp, "write token", write_token, "", "written", 0, "writer"},
        {Peer::kMonitor, "no key", "", "", "login refused", kNoRecord, ""},
        {Peer::kMonitor, "wrong key", "s3cre", "", "login refused", kNoRecord, ""},
        {Peer::kMonitor, "the key", kRmKey, "", "written", 0, "monitor"},
        {Peer::kOpcUa, "anonymous", "", "", no_identity, kNoRecord, ""},
        {Peer::kOpcUa, "wrong password", "wrong", "operator", refused_ua, kNoRecord, ""},
        {Peer::kOpcUa, "user", kUaPassword, "operator", "written", 0, "operator"},
        {Peer::kMqtt, "any publisher", "", "", "written", 0, "gw-access"},
    };

    // MQTT dials out and has no allow-list: its read-only row is here.
    Phase outside{"outside the allow-list", {}, {}, {}};
    outside.servers.allow = kOtherHost;
    outside.mqtt.read_only = true;
    outside.rows = {
        {Peer::kModbus, "any master", "", "", "closed", kNoRecord, ""},
        {Peer::kHttp, "write token", write_token, "", "closed", kNoRecord, ""},
        {Peer::kMonitor, "the key", kRmKey, "", "closed", kNoRecord, ""},
        {Peer::kOpcUa, "user", kUaPassword, "operator", "closed", kNoRecord, ""},
        {Peer::kMqtt, "read-only", "", "", "result -3", refused, "gw-access"},
        {Peer::kHttp, "write token, admitted host", write_token, "", "written", 0, "writer", true},
    };
    for (const char* server :
         {"Modbus TCP server md", "HTTP server http", "Remote monitor server", "OPC UA server ua"})
        outside.logged.push_back(std::string(server) +
                                 ": connection from 127.0.0.1 refused (not in the address "
                                 "allow-list)");

    Phase read_only{"read-only", {}, {}, {}};
    read_only.servers.read_only = true;
    read_only.rows = {
        {Peer::kModbus, "any master", "", "", "exception 1", refused, ""},
        {Peer::kHttp, "write token", write_token, "", "403", refused, "writer"},
        {Peer::kMonitor, "the key", kRmKey, "", "result -3", refused, "monitor"},
        {Peer::kOpcUa, "user", kUaPassword, "operator", refused_ua, refused, "operator"},
        {Peer::kMqtt, "any publisher (not read-only)", "", "", "written", 0, "gw-access"},
    };

#ifndef KESTREL_HAS_OPCUA
    for (Phase* phase : {&identities, &outside, &read_only})
        std::erase_if(phase->rows, [](const Row& r) { return r.peer == Peer::kOpcUa; });
#endif
    ASSERT_NO_FATAL_FAILURE(RunPhase(identities, 1100));
    ASSERT_NO_FATAL_FAILURE(RunPhase(outside, 1200));
    ASSERT_NO_FATAL_FAILURE(RunPhase(read_only, 1300));
}

}  // namespace
}  // namespace kestrel

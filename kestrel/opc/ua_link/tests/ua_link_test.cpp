// The OPC UA link against the node-opcua test server: values and qualities, writes and their
// results, alarms and their acknowledgement, login, certificates and the connection's life.
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "kestrel/opc/ua_link/tests/ua_link_fixture.h"
#include "kestrel/opc/variant.h"
#include "kestrel/write_route/io_write_request.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;

// Collects the answered write requests; the link thread delivers them.
class AnswerBox : public IWriteAnswerSink {
  public:
    void DeliverWriteAnswer(std::unique_ptr<IoWriteRequest> request) override {
        std::lock_guard lock(mu_);
        answers_.push_back(std::move(request));
    }
    std::unique_ptr<IoWriteRequest> Take(uint64_t ticket) {
        std::lock_guard lock(mu_);
        for (auto& a : answers_)
            if (a && a->ticket == ticket) return std::move(a);
        return nullptr;
    }

  private:
    std::mutex mu_;
    std::vector<std::unique_ptr<IoWriteRequest>> answers_;
};

bool Good(const CDbTag& t) {
    return t.quality_word == 0xC0;
}

using UaLinkTest = UaLinkFixture;

// Every basic type arrives in the tag database with its value, kind and a good quality, by
// each NodeId text form; a node the server does not have gets no item and a bad quality.
TEST_F(UaLinkTest, ValuesOfEveryBasicTypeArriveGood) {
    StartServer();
    struct Case {
        const char* node;
        const char* set;  // JSON, as the server's "set" command reads it
        uint8_t kind;
        int64_t integer;
        double real;
        const char* text;
    };
    const Case cases[] = {
        {"Boolean", "true", kValueInt32, 1, 0, ""},
        {"SByte", "-5", kValueInt32, -5, 0, ""},
        {"Byte", "200", kValueInt32, 200, 0, ""},
        {"Int16", "-30000", kValueInt32, -30000, 0, ""},
        {"UInt16", "60000", kValueInt32, 60000, 0, ""},
        {"Int32", "-2000000000", kValueInt32, -2000000000, 0, ""},
        {"UInt32", "4000000000", kValueInt32, static_cast<int32_t>(4000000000u), 0, ""},
        {"Int64", "\"-5000000000\"", kValueInt64, -5000000000LL, 0, ""},
        {"UInt64", "\"6000000000\"", kValueInt64, 6000000000LL, 0, ""},
        {"Float", "1.5", kValueFloat64, 0, 1.5, ""},
        {"Double", "-2.25", kValueFloat64, 0, -2.25, ""},
        {"String", "\"Kessel 1\"", kValueText, 0, 0, "Kessel 1"},
        {"DateTime", "\"2024-03-01T12:34:56.789Z\"", kValueText, 0, 0, "2024-03-01 12:34:56.789"},
        {"ByteString", "\"AB\"", kValueText, 0, 0, "4142"},
    };
    for (const Case& c : cases)
        ASSERT_EQ(server_->Command(std::string("set ") + c.node + " " + c.set), "OK");
    CDbGroup& group = AddGroup("Types");
    std::vector<CDbTag*> tags;
    for (const Case& c : cases) tags.push_back(&AddTag(group, TestNode(c.node)));
    CDbTag& by_index = AddTag(group, "ns=0;i=2255");  // the namespace array: an array value
    CDbTag& missing = AddTag(group, TestNode("NoSuchNode"));
    StartLink(server_->port());

    ASSERT_TRUE(RunUntil([&] {
        return std::all_of(tags.begin(), tags.end(), [](CDbTag* t) { return Good(*t); }) &&
               Good(by_index);
    })) << AllLogs();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const TagValue& v = tags[i]->value;
        SCOPED_TRACE(c.node);
        ASSERT_EQ(v.kind, c.kind);
        if (c.kind == kValueInt32) {
            EXPECT_EQ(v.number.i32, c.integer);
        }
        if (c.kind == kValueInt64) {
            EXPECT_EQ(v.number.i64, c.integer);
        }
        if (c.kind == kValueFloat64) {
            EXPECT_DOUBLE_EQ(v.number.f64, c.real);
        }
        if (c.kind == kValueText) {
            EXPECT_EQ(v.text, c.text);
        }
    }
    EXPECT_EQ(by_index.value.kind, kValueText);
    EXPECT_EQ(by_index.value.text.rfind("(", 0), 0u) << by_index.value.text;
    EXPECT_EQ(missing.quality_word, 0x04);  // bad, configuration error: the read said so
    EXPECT_TRUE(Logged("Add Item " + TestNode("NoSuchNode") + " failed: BadNodeIdUnknown"))
        << AllLogs();

    // A change on the server reaches the tag through the subscription.
    ASSERT_EQ(server_->Command("set Int32 1234"), "OK");
    ASSERT_TRUE(RunUntil([&] { return tags[5]->value.number.i32 == 1234; })) << AllLogs();
    EXPECT_GT(link_->Counters().data_values, 0u);
    EXPECT_GT(link_->Counters().read_values, 0u);
}

// Each write is answered with the server's own result for its node.
TEST_F(UaLinkTest, WritesAnswerWithTheServersResult) {
    StartServer();
    CDbGroup& group = AddGroup("W");
    CDbTag& writable = AddTag(group, TestNode("Int32"));
    CDbTag& text = AddTag(group, TestNode("String"));
    CDbTag& read_only = AddTag(group, TestNode("ReadOnly"));
    CDbTag& denied = AddTag(group, TestNode("Denied"));
    CDbTag& as_text = AddTag(group, TestNode("Double"), VT_BSTR);  // the tag asks for texts
    StartLink(server_->port());
    ASSERT_TRUE(RunUntil([&] { return link_->connected() && Good(writable) && Good(as_text); }))
        << AllLogs();

    struct Case {
        CDbTag* tag;
        Value value;
        int32_t result;
        const char* text;
    };
    const Case cases[] = {
        {&writable, Value::Text("77"), 0, ""},
        {&text, Value::Int32(5), 0, ""},
        {&read_only, Value::Int32(1), -9, "BadNotWritable"},
        {&denied, Value::Int32(1), -9, "BadUserAccessDenied"},
        {&as_text, Value::Float64(2.5), -9, "BadTypeMismatch"},
    };
    AnswerBox box;
    uint64_t ticket = 0;
    for (const Case& c : cases) {
        auto r = std::make_unique<IoWriteRequest>();
        r->tag = c.tag;
        r->value = c.value;
        r->answer_sink = &box;
        r->ticket = ++ticket;
        r->result = 12345;  // must be overwritten
        link_->QueueWrite(std::move(r));
    }
    for (uint64_t t = 1; t <= ticket; ++t) {
        const Case& c = cases[t - 1];
        SCOPED_TRACE(c.tag->item_id);
        std::unique_ptr<IoWriteRequest> answer;
        ASSERT_TRUE(RunUntil([&] { return (answer = box.Take(t)) != nullptr; }));
        EXPECT_EQ(answer->result, c.result);
        EXPECT_NE(answer->result_text.find(c.text), std::string::npos) << answer->result_text;
    }
    // The good writes are on the server, and come back through the subscription.
    EXPECT_TRUE(
        RunUntil([&] { return writable.value.number.i32 == 77 && text.value.text == "5"; }));
}

// A write to a tag the device has no item for is refused without reaching the server.
TEST_F(UaLinkTest, WriteWithoutItemIsRefused) {
    StartServer();
    CDbGroup& group = AddGroup("W");
    AddTag(group, TestNode("Int32"));
    CDbTag stray;
    StartLink(server_->port());
    AnswerBox box;
    auto r = std::make_unique<IoWriteRequest>();
    r->tag = &stray;
    r->value = Value::Int32(1);
    r->answer_sink = &box;
    r->ticket = 9;
    link_->QueueWrite(std::move(r));
    std::unique_ptr<IoWriteRequest> answer;
    ASSERT_TRUE(RunUntil([&] { return (answer = box.Take(9)) != nullptr; }));
    EXPECT_EQ(answer->result, -1);
    EXPECT_EQ(answer->result_text, "invalid opcitem");
}

// The exclusive-limit alarm reaches the event store as a condition event and is acknowledged
// on the server through its Acknowledge method.
TEST_F(UaLinkTest, AlarmArrivesAndIsAcknowledged) {
    StartServer();
    CDbGroup& group = AddGroup("A");
    CDbTag& level = AddTag(group, TestNode("Tank.Level"));
    StartLink(server_->port());
    ASSERT_TRUE(RunUntil([&] { return link_->connected() && Good(level); })) << AllLogs();
    ASSERT_EQ(server_->Command("acked"), "ACKED false");

    ASSERT_EQ(server_->Command("level 95"), "OK");
    auto raised = [&] {
        return std::find_if(events_seen_.begin(), events_seen_.end(), [](const auto& r) {
            return r.ack_required && (r.new_state & 0x2) != 0;
        });
    };
    ASSERT_TRUE(RunUntil([&] { return raised() != events_seen_.end(); })) << AllLogs();
    const COPCEventRecord& r = *raised();
    EXPECT_TRUE(r.source.ends_with("Level")) << r.source;  // the server's name of the node
    EXPECT_EQ(r.condition_name, "LevelAlarm");
    EXPECT_GT(r.severity, 0);
    EXPECT_NE(r.time.file_time, 0u);
    EXPECT_EQ(r.event_type, 4);
    EXPECT_EQ(r.device, "UaDev");
    EXPECT_NE(r.json.find("\"unit\":\"UaDev\""), std::string::npos) << r.json;

    ASSERT_TRUE(RunUntil([&] { return Logged("Ack Condition OK"); })) << AllLogs();
    EXPECT_EQ(server_->Command("acked"), "ACKED true");
    // The acknowledgement itself comes back as an event of the acknowledged condition.
    EXPECT_TRUE(RunUntil([&] {
        return std::any_of(events_seen_.begin(), events_seen_.end(), [](const auto& e) {
            return e.condition_name == "LevelAlarm" && (e.new_state & 0x4) != 0 &&
                   (e.new_state & 0x2) != 0;
        });
    }));
}

// A wrong password is refused by the server and said in the log; the right one logs in.
TEST_F(UaLinkTest, UserNameLogin) {
    StartServer("op:secret");
    struct Case {
        const char* password;
        bool connects;
    };
    for (const Case c : {Case{"wrong", false}, Case{"secret", true}}) {
        SCOPED_TRACE(c.password);
        CDb db("");
        CDbDevice* device = db.AddDevice(std::make_unique<CDbDevice>());
        device->name = "UaDev";
        device->kind = kDeviceKindUa;
        device->diff_user = 1;
        device->account = "op";
        device->password = platform::ProtectSecret(c.password);
        device->ua.endpoint_url = Endpoint(server_->port());
        device->ua.security_mode = kUaSecurityNone;
        auto* g = static_cast<CDbGroup*>(device->AddGroup(std::make_unique<CDbGroup>()));
        g->name = "G";
        auto* t = static_cast<CDbTag*>(g->AddTag(std::make_unique<CDbTag>()));
        t->item_id = TestNode("Int32");
        logs_.clear();
        link_ = CUaLinkThread::Start(*device, services_);
        if (c.connects) {
            EXPECT_TRUE(RunUntil([&] { return link_->connected(); })) << AllLogs();
        } else {
            ASSERT_TRUE(RunUntil([&] { return Logged("Login of user \"op\" refused"); }))
                << AllLogs();
            EXPECT_FALSE(link_->connected());
        }
        ASSERT_TRUE(link_->Stop(30000));
        link_.reset();
        Drain();
    }
}

// With Basic256Sha256 the server's certificate must be in the trusted folder: until it is, the
// link refuses the server, keeps its certificate in the rejected folder and says where to put
// it; once the operator copied it there, the next attempt connects signed and encrypted.
TEST_F(UaLinkTest, UntrustedServerCertificateIsRefusedUntilTrusted) {
    StartServer();
    CDbGroup& group = AddGroup("S");
    CDbTag& tag = AddTag(group, TestNode("Int32"));
    device_->ua.endpoint_url = Endpoint(server_->port());
    device_->ua.security_mode = kUaSecuritySignAndEncrypt;
    device_->ua.security_policy = kUaPolicyBasic256Sha256;
    StartLink(server_->port());
    const std::string trusted = pki_ + "/trusted/certs";
    ASSERT_TRUE(RunUntil([&] { return Logged("is not trusted"); })) << AllLogs();
    EXPECT_TRUE(Logged(trusted)) << AllLogs();
    EXPECT_FALSE(link_->connected());
    size_t rejected = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(pki_ + "/rejected/certs", ec)) {
        (void)e;
        ++rejected;
    }
    EXPECT_EQ(rejected, 1u);

    fs::create_directories(trusted);
    fs::copy_file(server_->CertificatePath(), trusted + "/server.pem");
    ASSERT_TRUE(RunUntil([&] { return link_->connected() && Good(tag); }, 40000)) << AllLogs();
    ASSERT_EQ(server_->Command("set Int32 31"), "OK");
    EXPECT_TRUE(RunUntil([&] { return tag.value.number.i32 == 31; }));
}

// A server that dies and comes back (same port, new session, namespaces read again) has every
// item live again; while it is away the tags are bad, not connected.
TEST_F(UaLinkTest, ServerRestartMakesEveryItemLiveAgain) {
    StartServer();
    CDbGroup& g1 = AddGroup("G1");
    CDbGroup& g2 = AddGroup("G2", 250);
    CDbTag& a = AddTag(g1, TestNode("Int32"));
    CDbTag& b = AddTag(g2, TestNode("String"));
    StartLink(server_->port());
    ASSERT_TRUE(RunUntil([&] { return link_->connected() && Good(a) && Good(b); })) << AllLogs();
    EXPECT_EQ(link_->connections(), 1u);

    server_->Kill();
    ASSERT_TRUE(RunUntil([&] { return a.quality_word == 0x08 && b.quality_word == 0x08; }))
        << AllLogs();
    EXPECT_FALSE(link_->connected());
    ASSERT_TRUE(server_->Start());
    ASSERT_TRUE(RunUntil([&] { return link_->connections() == 2 && link_->connected(); }, 60000))
        << AllLogs();
    ASSERT_EQ(server_->Command("set Int32 4711"), "OK");
    ASSERT_EQ(server_->Command("set String \"back\""), "OK");
    EXPECT_TRUE(RunUntil([&] { return a.value.number.i32 == 4711 && b.value.text == "back"; }))
        << AllLogs();
    EXPECT_TRUE(Good(a));
    EXPECT_TRUE(Good(b));
    const auto states = link_->GroupStates();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].items, 1u);
    EXPECT_EQ(states[1].items, 1u);
}

// Stops the server's counter and checks that `counter` saw every count up to its last, in order
// and without a gap (a repeated count is a read of the present value).
void ExpectEveryCount(UaLinkFixture& f, UaTestServer& server, CDbTag& counter) {
    ASSERT_EQ(server.Command("tick 0"), "OK");
    const std::string count = server.Command("count");
    ASSERT_EQ(count.rfind("COUNT ", 0), 0u);
    const uint32_t last = static_cast<uint32_t>(std::stoul(count.substr(6)));
    ASSERT_TRUE(f.RunUntil([&] { return static_cast<uint32_t>(counter.value.number.i32) == last; }))
        << f.AllLogs();
    std::vector<uint32_t> counts;
    for (const UaLinkFixture::Seen& s : f.seen_)
        if (s.tag == &counter) counts.push_back(static_cast<uint32_t>(s.number.i32));
    ASSERT_FALSE(counts.empty());
    for (size_t i = 1; i < counts.size(); ++i) {
        if (counts[i] == counts[i - 1]) continue;
        ASSERT_EQ(counts[i], counts[i - 1] + 1)
            << "gap after " << counts[i - 1] << " at " << i << " of " << counts.size() << "\n"
            << f.AllLogs();
    }
    EXPECT_EQ(counts.back(), last);
}

// The connection cut twice under a counting value: the session is reactivated on a new channel,
// notifications sent into the broken one are fetched again, and every count arrives, in order,
// without a gap.
TEST_F(UaLinkTest, ConnectionCutLosesNoNotification) {
    StartServer();
    TcpProxy proxy(server_->port());
    CDbGroup& group = AddGroup("C", 100);
    CDbTag& counter = AddTag(group, TestNode("Counter"));
    device_->ua.endpoint_url = Endpoint(proxy.port());
    StartLink(proxy.port());
    ASSERT_TRUE(RunUntil([&] { return link_->connected() && Good(counter); })) << AllLogs();
    // Slower than the server's fastest sampling (50 ms), so every count is sampled.
    ASSERT_EQ(server_->Command("tick 150"), "OK");
    for (int cut = 0; cut < 2; ++cut) {
        const uint32_t before = static_cast<uint32_t>(counter.value.number.i32);
        ASSERT_TRUE(
            RunUntil([&] { return static_cast<uint32_t>(counter.value.number.i32) > before + 5; }));
        proxy.Cut();
        ASSERT_TRUE(RunUntil([&] { return !link_->connected(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the counter runs on
        proxy.Restore();
        ASSERT_TRUE(RunUntil([&] { return link_->connected(); })) << AllLogs();
    }
    ExpectEveryCount(*this, *server_, counter);
    EXPECT_EQ(link_->connections(), 1u);  // the same session throughout
    EXPECT_GE(proxy.forwarded(), 3);
    EXPECT_EQ(link_->lost_notifications(), 0u);
}

// The session ends at the server while the connection is cut (as its timeout would end it) and
// one of the two subscriptions with it: the link opens a new session, moves the living one into
// it (fetching what it kept, every count in order) and makes only the other anew, whose items
// the new session numbers from 1 again, as the old one numbered the moved ones.
TEST_F(UaLinkTest, LostSessionTransfersItsSubscriptions) {
    StartServer();
    TcpProxy proxy(server_->port());
    // Queues of 50 values: the counts of the cut and of the reconnection's back-off fit.
    CDbGroup& moved = AddGroup("Moved", 500);
    CDbTag& counter = AddTag(moved, TestNode("Counter"));
    CDbGroup& ended = AddGroup("Ended", 100);
    CDbTag& other = AddTag(ended, TestNode("Int32"));
    device_->ua.endpoint_url = Endpoint(proxy.port());
    StartLink(proxy.port());
    ASSERT_TRUE(RunUntil([&] { return link_->connected() && Good(counter) && Good(other); }))
        << AllLogs();
    ASSERT_EQ(server_->Command("tick 150"), "OK");
    ASSERT_TRUE(RunUntil([&] { return static_cast<uint32_t>(counter.value.number.i32) > 5; }));
    proxy.Cut();
    ASSERT_TRUE(RunUntil([&] { return !link_->connected(); }));
    ASSERT_EQ(server_->Command("expire Int32"), "OK");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the counter runs on
    proxy.Restore();
    ASSERT_TRUE(RunUntil([&] { return link_->connections() == 2 && link_->connected(); }))
        << AllLogs();
    ASSERT_EQ(server_->Command("set Int32 4711"), "OK");
    ASSERT_TRUE(RunUntil([&] { return other.value.number.i32 == 4711 && Good(other); }))
        << AllLogs();
    ExpectEveryCount(*this, *server_, counter);
    for (const Seen& s : seen_) {
        if (s.tag != &other) continue;
        EXPECT_TRUE(s.number.i32 == 0 || s.number.i32 == 4711) << s.number.i32;
    }
    EXPECT_EQ(link_->transferred(), 2u) << AllLogs();  // the counter's and the events'
    EXPECT_TRUE(Logged("Transfer Group: Moved OK")) << AllLogs();
    EXPECT_TRUE(Logged("Transfer Group: Ended failed")) << AllLogs();
    size_t made_moved = 0, made_ended = 0;
    for (const std::string& l : logs_) {
        made_moved += l.find("Add Group: Moved") != std::string::npos;
        made_ended += l.find("Add Group: Ended") != std::string::npos;
    }
    EXPECT_EQ(made_moved, 1u) << AllLogs();
    EXPECT_EQ(made_ended, 2u) << AllLogs();
    EXPECT_EQ(link_->lost_notifications(), 0u);
}

}  // namespace
}  // namespace kestrel::testing

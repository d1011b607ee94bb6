// TLS and bearer tokens of the HTTP channel. TLS: the channel in this process with certificates
// made here, checked by libcurl as any client would. Tokens: the gateway as a process on the
// simulation server, its tokens made by its own token tool, each identity tried on a read and
// on "/set".
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "kestrel/channels/http/ht_channel.h"
#include "kestrel/channels/http/ht_token_check.h"
#include "kestrel/channels/http/tests/test_certs.h"
#include "kestrel/channels/http/tests/test_support.h"
#include "kestrel/core/log.h"
#include "kestrel/events/event_store.h"
#include "kestrel/project/http_token.h"
#include "kestrel/testing/audit_trail.h"
#include "kestrel/testing/free_port.h"
#include "kestrel/testing/gateway_process.h"
#include "kestrel/testing/project_builder.h"
#include "kestrel/testing/sim_plant.h"
#include "kestrel/testing/temp_home.h"

namespace kestrel::httest {
namespace {

namespace fs = std::filesystem;

// ---- TLS ----

class HtTlsTest : public ::testing::Test {
  protected:
    // Starts `channel` on 127.0.0.1:`port` (0 = any) with these PEM texts as its files.
    void Start(CHTChannel& channel, const TestCert& server, int port = 0) {
        testing::WriteWholeFile(temp / "server.pem", server.cert_pem);
        testing::WriteWholeFile(temp / "server.key", server.key_pem);
        channel.pflg = kHttpServerMode;
        channel.listen_address = "127.0.0.1";
        channel.port = port;
        channel.security.cert_file = (temp / "server.pem").string();
        channel.security.key_file = (temp / "server.key").string();
        channel.Bind(data.db);
        channel.Start(ChannelContext{.db = &data.db, .events = &store});
    }
    std::string Https(const CHTChannel& channel) const {
        return "https://127.0.0.1:" + std::to_string(channel.listening_port()) + "/data?device=os1";
    }

    testing::TempHome temp{"httls"};
    const TestCert ca = MakeTestCa();
    HttpDb data;
    CEventStore store;
};

TEST_F(HtTlsTest, CurlTrustsOnlyAValidCertificateForTheAddressAndPlainHttpGetsNothing) {
    testing::WriteWholeFile(temp / "ca.pem", ca.cert_pem);
    const struct {
        const char* what;
        TestCert server;
        CURLcode code;
        long status;
    } cases[] = {
        {"valid", MakeTestServerCert(ca, "IP:127.0.0.1"), CURLE_OK, 200},
        {"expired", MakeTestServerCert(ca, "IP:127.0.0.1", -2 * 86400, -86400),
         CURLE_PEER_FAILED_VERIFICATION, 0},
        {"other name", MakeTestServerCert(ca, "DNS:elsewhere.example"),
         CURLE_PEER_FAILED_VERIFICATION, 0},
    };
    for (const auto& c : cases) {
        CHTChannel channel;
        Start(channel, c.server);
        ASSERT_TRUE(WaitFor([&] { return channel.listening(); })) << c.what;
        const Reply reply =
            FetchWith(Https(channel), FetchOptions{nullptr, {}, (temp / "ca.pem"), {}});
        EXPECT_EQ(reply.code, c.code) << c.what << ": " << curl_easy_strerror(reply.code);
        EXPECT_EQ(reply.status, c.status) << c.what;
        // The TLS port answers no plain request, whatever the certificate.
        std::string plain = Https(channel);
        plain.replace(0, 5, "http");
        EXPECT_EQ(Fetch(plain).status, 0) << c.what;
        channel.Stop();
    }
}

// Files that cannot serve TLS: the log says which and why, and the port stays closed rather than
// serving plain HTTP.
TEST_F(HtTlsTest, UnusableFilesKeepTheServerClosedAndSayWhy) {
    const TestCert good = MakeTestServerCert(ca, "IP:127.0.0.1");
    const TestCert other = MakeTestServerCert(ca, "IP:127.0.0.1");
    const struct {
        const char* what;
        TestCert server;
        const char* logged;
    } cases[] = {
        {"key of another certificate", {good.cert_pem, other.key_pem}, "does not belong to"},
        {"not PEM", {"hello", good.key_pem}, "holds no PEM certificate"},
        {"empty key", {good.cert_pem, ""}, "holds no unencrypted PEM private key"},
    };
    for (const auto& c : cases) {
        GeneralLogQueue().TakeAll();
        const int port = testing::FreePort();
        CHTChannel channel;
        Start(channel, c.server, port);
        std::string logged;
        ASSERT_TRUE(WaitFor([&] {
            for (const LogRecord& r : GeneralLogQueue().TakeAll()) logged += r.content + "\n";
            return logged.find("TLS cannot be set up") != std::string::npos;
        })) << c.what;
        EXPECT_NE(logged.find(c.logged), std::string::npos) << c.what << ": " << logged;
        EXPECT_FALSE(channel.listening()) << c.what;
        EXPECT_EQ(RawConnect(port), -1) << c.what;
        channel.Stop();
    }
    // A file that is not there is named as such.
    GeneralLogQueue().TakeAll();
    CHTChannel channel;
    channel.security.cert_file = (temp / "absent.pem").string();
    channel.security.key_file = (temp / "absent.key").string();
    channel.pflg = kHttpServerMode;
    channel.listen_address = "127.0.0.1";
    channel.Bind(data.db);
    channel.Start(ChannelContext{.db = &data.db, .events = &store});
    std::string logged;
    ASSERT_TRUE(WaitFor([&] {
        for (const LogRecord& r : GeneralLogQueue().TakeAll()) logged += r.content + "\n";
        return logged.find("absent.pem does not exist") != std::string::npos;
    })) << logged;
    EXPECT_FALSE(channel.listening());
}

// ---- bearer tokens: the check itself ----

// Made-up tokens cost their hashing only a few times a minute per peer address: past the bound a
// new token from that address is refused unhashed until the window ends, while tokens already
// known and other addresses are served as before.
TEST(HtTokenCheckTest, UnknownTokensAreHashedOnlyAFewTimesAMinutePerPeer) {
    std::string first, second;
    HttpTokenEntry a, b;
    ASSERT_TRUE(MakeHttpToken("first", HttpTokenScope::kWrite, first, a));
    ASSERT_TRUE(MakeHttpToken("second", HttpTokenScope::kRead, second, b));
    CHtTokenCheck check;
    check.Configure({a, b});
    const auto bearer = [](const std::string& token) { return "Bearer " + token; };
    uint64_t now = 1000;
    EXPECT_EQ(check.Check(bearer(first).c_str(), "10.0.0.1", now).auth, HtAuth::kWrite);
    const int bound = CHtTokenCheck::kMaxFailuresPerWindow;
    for (int i = 0; i < bound + 3; ++i)
        EXPECT_EQ(check.Check(bearer("made-up-" + std::to_string(i)).c_str(), "10.0.0.1", now).auth,
                  HtAuth::kInvalid);
    EXPECT_EQ(check.tokens_hashed(), 1u + static_cast<uint64_t>(bound));
    // Known: served without hashing. New, even valid, from that address: refused unhashed.
    EXPECT_EQ(check.Check(bearer(first).c_str(), "10.0.0.1", now).auth, HtAuth::kWrite);
    EXPECT_EQ(check.Check(bearer(second).c_str(), "10.0.0.1", now).auth, HtAuth::kInvalid);
    EXPECT_EQ(check.tokens_hashed(), 1u + static_cast<uint64_t>(bound));
    // Another address is not held up; the first is served again once the window has passed.
    EXPECT_EQ(check.Check(bearer("made-up-x").c_str(), "10.0.0.2", now).auth, HtAuth::kInvalid);
    now += CHtTokenCheck::kFailureWindowMs;
    EXPECT_EQ(check.Check(bearer(second).c_str(), "10.0.0.1", now).auth, HtAuth::kRead);
    EXPECT_EQ(check.tokens_hashed(), 3u + static_cast<uint64_t>(bound));
}

// ---- bearer tokens, through the gateway process ----

TEST(HtTokenTest, EachIdentityGetsItsAnswerAndOnlyAllowedWritesReachTheDevice) {
    testing::TempHome temp("httoken");
    const fs::path home = temp.path() / "home";
    testing::WriteWholeFile(home / "opcsim.xml", testing::kSetpointPlant);
    const int port = testing::FreePort();
    {
        testing::ProjectBuilder project(home);
        ChannelSettings& http = project.http();
        http.cflg = kChannelEnabled;
        http.pflg = kHttpServerMode;
        http.listen_address = "127.0.0.1";
        http.port = port;
        CRSDevice& device = project.AddSimulationDevice("Plant");
        CRSGroup& group = project.AddGroup(device, "Process");
        group.update_rate = 100;
        project.AddTag(group, "Setpoint").item_id = "Plant.Setpoint";
        project.AddTag(group, "Writes").item_id = "Writes";
        ASSERT_EQ(project.Write(), 0);
    }

    // The tool prints each token once; the project keeps only salted hashes.
    const testing::ToolRun reader =
        testing::RunGatewayTool("--new-token reader --scope read --home " + home.string());
    const testing::ToolRun writer =
        testing::RunGatewayTool("--new-token writer --scope write --home " + home.string());
    ASSERT_EQ(reader.status, 0) << reader.out;
    ASSERT_EQ(writer.status, 0) << writer.out;
    const std::string read_token = reader.out.substr(0, reader.out.find('\n'));
    const std::string write_token = writer.out.substr(0, writer.out.find('\n'));
    EXPECT_EQ(read_token.size(), 43u);
    const std::string list = testing::ReadWholeFile(home / "xoproject/ks_opc.xml");
    EXPECT_EQ(list.find(read_token), std::string::npos);
    EXPECT_EQ(list.find(write_token), std::string::npos);
    EXPECT_NE(list.find("name=\"writer\" scope=\"write\" hash=\"pbkdf2-sha256$"), std::string::npos)
        << list;
    const testing::ToolRun again =
        testing::RunGatewayTool("--new-token reader --scope read --home " + home.string());
    EXPECT_EQ(again.status, 2);
    EXPECT_NE(again.out.find("already has a token named \"reader\""), std::string::npos)
        << again.out;

    testing::GatewayProcess gateway(home);
    ASSERT_TRUE(gateway.started()) << "KESTREL_BINARY names the gateway program";
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string data = base + "/data?device=Plant";
    Reply ready;
    ASSERT_TRUE(WaitFor([&] {
        ready = FetchWith(data, FetchOptions{nullptr, write_token, {}, {}});
        return PlantValue(ready.body, "Setpoint") == 75 && PlantValue(ready.body, "Writes") == 0;
    })) << ready.body
        << gateway.Log();

    // Every refused "/set" would write 666.
    const std::string refused_set = SetBody("Setpoint", "666");
    const struct {
        const char* identity;
        std::string token;
        bool set;
        long status;
    } cases[] = {
        {"none", "", false, 401},
        {"none", "", true, 401},
        {"bad", write_token + "x", false, 401},
        {"bad", "not-a-token", true, 401},
        {"read", read_token, false, 200},
        {"read", read_token, true, 403},
        {"write", write_token, false, 200},
    };
    for (const auto& c : cases) {
        const Reply reply =
            FetchWith(c.set ? base + "/set" : data,
                      FetchOptions{c.set ? &refused_set : nullptr, c.token, {}, {}});
        EXPECT_EQ(reply.status, c.status) << c.identity << (c.set ? " /set" : " read");
        if (c.status == 401) {
            EXPECT_EQ(reply.challenge, "Bearer") << c.identity;
        } else if (c.status == 200) {
            EXPECT_EQ(PlantValue(reply.body, "Setpoint"), 75) << c.identity;
        }
    }

    // The write token's "/set" reaches the device. The simulation server counts the writes it
    // stored: one, so none of the refused ones reached it (the link writes in order, so any
    // earlier write would have been counted before this one's value came back).
    const std::string allowed_set = SetBody("Setpoint", "42");
    const Reply allowed = FetchWith(base + "/set", FetchOptions{&allowed_set, write_token, {}, {}});
    EXPECT_EQ(allowed.status, 200) << allowed.body;
    EXPECT_NE(allowed.body.find("\"rsn\":0"), std::string::npos) << allowed.body;
    Reply after;
    EXPECT_TRUE(WaitFor([&] {
        after = FetchWith(data, FetchOptions{nullptr, read_token, {}, {}});
        return PlantValue(after.body, "Setpoint") == 42 && PlantValue(after.body, "Writes") >= 1;
    })) << after.body;
    EXPECT_EQ(PlantValue(after.body, "Writes"), 1);

    // Each refused "/set" and the allowed one left their audit record, with the token's name.
    const std::string audit = testing::ReadWholeFile(home / "log/audit.log");
    const auto records = [&](std::initializer_list<std::string_view> parts) {
        return testing::CountAuditRecords(audit, parts);
    };
    EXPECT_EQ(records({R"("identity":"")", R"("new":"666")", R"("result":-5)"}), 2u) << audit;
    EXPECT_EQ(records({R"("identity":"reader")", R"("result":-5)"}), 1u) << audit;
    EXPECT_EQ(
        records({R"("identity":"writer")", R"("tag":"Plant.Process.Setpoint")", R"("result":0)"}),
        1u)
        << audit;
    EXPECT_EQ(gateway.Log().find(write_token), std::string::npos);
}

}  // namespace
}  // namespace kestrel::httest

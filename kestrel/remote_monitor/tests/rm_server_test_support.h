#pragma once
// A small run database behind a remote monitor server on 127.0.0.1, stepped by the test: the
// main loop and the tick run on the test thread, the manual clock moves time, and clients are
// CRMPeers on real sockets.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/archive.h"
#include "kestrel/core/log.h"
#include "kestrel/core/main_loop.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/remote_monitor/rm_client_mgr.h"
#include "kestrel/remote_monitor/rm_messages.h"
#include "kestrel/remote_monitor/rm_peer.h"
#include "kestrel/remote_monitor/rm_protocol.h"
#include "kestrel/remote_monitor/rm_write_record.h"
#include "kestrel/remote_monitor/tests/rm_test_messages.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/tagdb/value_update.h"
#include "kestrel/write_route/io_write_request.h"

namespace kestrel::rmtest {

// The device link: keeps every queued write; the test completes them.
struct FakeLink : IDeviceLink, IWriteQueue {
    void SignalStop() override {}
    bool WaitStopped(int) override { return true; }
    IWriteQueue* write_queue() override { return this; }
    void QueueWrite(std::unique_ptr<IoWriteRequest> request) override {
        writes.push_back(std::move(request));
    }
    // Answers every queued write as the link thread would.
    void CompleteAll(int32_t result, const std::string& text) {
        for (auto& r : writes) {
            r->result = result;
            r->result_text = text;
            DeliverWriteAnswer(std::move(r));
        }
        writes.clear();
    }
    std::vector<std::unique_ptr<IoWriteRequest>> writes;
};

class RMServerTest : public ::testing::Test {
  public:
    RMServerTest() {
        CSysClock::SetSource(&clock);
        auto d = std::make_unique<CDbDevice>();
        d->name = "Dev";
        device = db.AddDevice(std::move(d));
        group = static_cast<CDbGroup*>(device->AddGroup(device->NewGroup()));
        group->name = "Grp";
        writable = AddTag("A", "Plant.A");
        read_only = AddTag("B", "Plant.B");
        read_only->flags &= ~kTagWritable;
        no_item = AddTag("C", "");
        db.dbver = 3;
        db.BuildIndex();
        auto l = std::make_unique<FakeLink>();
        link = l.get();
        device->AttachLink(std::move(l));
        GeneralLogQueue().TakeAll();
    }
    ~RMServerTest() override {
        server.reset();
        CSysClock::SetSource(nullptr);
    }

    CDbTag* AddTag(const std::string& name, const std::string& item) {
        auto* tag = static_cast<CDbTag*>(group->AddTag(group->NewTag()));
        tag->name = name;
        tag->item_id = item;
        return tag;
    }

    // Starts the server on an ephemeral port and lets it listen.
    void Start(RMServerOptions options = {0, true}) {
        server = std::make_unique<CRMClientMgr>(db, loop, std::move(options));
        server->Tick();
        ASSERT_TRUE(server->listening());
        port = server->local_port();
    }

    // Runs the loop and the tick until `done` holds; the bound only ends a faulty test.
    bool Serve(const std::function<bool()>& done, int turns = 2000) {
        for (int i = 0; i < turns; ++i) {
            if (done()) return true;
            loop.RunOnce(2);
            server->Tick();
        }
        return done();
    }
    // Serves until the peer has a message of `kind`.
    bool Receive(CRMPeer& peer, uint32_t kind, RMMessage& out) {
        return Serve([&] {
            peer.Pump(0);
            return peer.Take(kind, out);
        });
    }
    // Serves until the gateway has closed the peer's connection.
    bool ClosedByServer(CRMPeer& peer) {
        return Serve([&] { return !peer.Pump(0); });
    }
    // Serves a while and reports whether a message of `kind` came.
    bool NothingOf(CRMPeer& peer, uint32_t kind, int turns = 30) {
        RMMessage m;
        Serve(
            [&] {
                peer.Pump(0);
                return false;
            },
            turns);
        return !peer.Take(kind, m);
    }

    bool Connect(CRMPeer& peer) {
        if (!peer.Connect("127.0.0.1", port)) return false;
        return Serve([&] { return server->checkin_count() > 0 || server->session_count() > 0; });
    }

    void SendLogin(CRMPeer& peer, int32_t client_kind, const std::string& guid,
                   int32_t protocol = kRMProtocolCode) {
        CFSArchive payload = LoginPayload(client_kind, guid, login_key, protocol);
        peer.Send(kRMLogin, payload);
    }
    // Logs in; returns the login answer's result (1 when none came).
    int32_t Login(CRMPeer& peer, int32_t client_kind, const std::string& guid,
                  int32_t protocol = kRMProtocolCode) {
        SendLogin(peer, client_kind, guid, protocol);
        RMMessage answer;
        if (!Receive(peer, kRMLogin, answer)) return 1;
        RMLoginAnswer decoded;
        CFSArchive in = PayloadReader(answer.payload);
        if (DecodeLoginAnswer(in, decoded) != DecodeStatus::kOk) return 1;
        EXPECT_EQ(answer.sub, kRMSubLogin);
        EXPECT_EQ(answer.seq, 1u);
        EXPECT_EQ(decoded.dbver, db.dbver);
        return decoded.result;
    }

    // Connects a monitor client and waits until its session serves it.
    bool OpenSession(CRMPeer& peer, const std::string& guid) {
        return Connect(peer) && Login(peer, 1, guid) == kRMLoginOk &&
               Serve([&] { return server->FindSession(guid) != nullptr; });
    }

    // Registers `names` (wanted kinds alongside); client handles are 100, 101, ...
    RMRegisterAnswer Register(CRMPeer& peer, const std::vector<std::string>& names,
                              const std::vector<int32_t>& kinds) {
        CFSArchive payload = RegisterPayload(names, kinds);
        peer.Send(kRMRegister, payload);
        RMMessage m;
        RMRegisterAnswer answer;
        if (!Receive(peer, kRMRegister, m)) return answer;
        CFSArchive in = PayloadReader(m.payload);
        EXPECT_EQ(DecodeRegisterAnswer(in, answer), DecodeStatus::kOk);
        return answer;
    }

    void SetValue(CDbTag& tag, int32_t v, uint16_t quality = 0xC0) {
        ValueNumber n{.i64 = 0};
        n.i32 = v;
        ApplyUpdate(tag, kValueInt32, n, {}, quality, 0x01D9000000000000ull);
    }

    // Sends a write of `value` naming server handle `handle` with router kind `kind`.
    void SendWrite(CRMPeer& peer, int64_t handle, double value, int64_t kind = 0) {
        CFSArchive payload = WritePayload(handle, value, kind);
        peer.Send(kRMWrite, payload);
    }

    // True when a log line of `source` contains `text` (reads the queue; keeps what it read).
    bool Logged(const std::string& source, const std::string& text) {
        for (LogRecord& r : GeneralLogQueue().TakeAll()) log.push_back(std::move(r));
        for (const LogRecord& r : log)
            if (r.source == source && r.content.find(text) != std::string::npos) return true;
        return false;
    }

    std::string login_key;  // what logins carry in their reserved text
    CManualClock clock;
    CPollLoop loop;
    CDb db{"/nonexistent"};
    CDbDevice* device = nullptr;
    CDbGroup* group = nullptr;
    CDbTag* writable = nullptr;
    CDbTag* read_only = nullptr;
    CDbTag* no_item = nullptr;
    FakeLink* link = nullptr;
    std::unique_ptr<CRMClientMgr> server;
    int port = 0;
    std::vector<LogRecord> log;
};

}  // namespace kestrel::rmtest

/*
 * Sets up a tag database holding one enabled OPC UA device, a temporary folder with separate PKI
 * folders for the link and the test server, and the services the link thread posts into. A test
 * adds groups and tags, optionally starts the server, then calls StartLink; from then on the link
 * thread fills pool1_ with value batches and the event store with events. RunUntil plays the main
 * thread by calling Drain every 20 ms. Drain records every entry of each batch in seen_, hands the
 * batches to the drain that applies them to the tags, and collects events and the link's log
 * lines. TearDown gives a started link 30 s to stop.
 */
#pragma once
// A device of kind OPC UA pointed at the node-opcua test server, its link running on its own
// thread as in the gateway; the test thread plays the main thread: it drains pool 1 into the
// tags (keeping every value each batch carried) and takes the event store's lists.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/secret_store.h"
#include "common/tests/test_support.h"
#include "kestrel/core/log.h"
#include "kestrel/events/event_store.h"
#include "kestrel/opc/link/link_update_drain.h"
#include "kestrel/opc/ua_link/ua_link_thread.h"
#include "kestrel/tagdb/object_pool.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/testing/free_port.h"
#include "kestrel/testing/ua_peers.h"

namespace kestrel::testing {

// Names the namespace by its URI (nsu=) rather than by index, so the NodeId does not depend on
// where the server placed the test namespace.
inline std::string TestNode(const std::string& name) {
    return "nsu=urn:kestrel:test;s=" + name;
}

class UaLinkFixture : public ::testing::Test {
  public:
    void SetUp() override {
        pki_ = dir_.Path() + "/pki";
        server_pki_ = dir_.Path() + "/server_pki";
        device_ = db_.AddDevice(std::make_unique<CDbDevice>());
        device_->name = "UaDev";
        device_->flag = kDeviceEnabled;
        device_->kind = kDeviceKindUa;
        services_.updates = &pool1_;
        services_.events = &events_;
        services_.pki_dir = pki_;
        // post_main is a no-op here: nothing needs waking, because RunUntil polls the pools
        // itself.
        services_.post_main = [](uint32_t, uint64_t, uint64_t) {};
    }

    void TearDown() override {
        // Only a started link is stopped and checked; a test that never called StartLink leaves
        // link_ null.
        if (link_) {
            EXPECT_TRUE(link_->Stop(30000));
        }
        link_.reset();
    }

    // Starts the test server on a free port (with `user` "name:password" allowed to log in).
    void StartServer(const std::string& user = "") {
        server_ = std::make_unique<UaTestServer>(FreePort(), server_pki_, user);
        ASSERT_TRUE(server_->Start());
    }
    std::string Endpoint(int port) const { return "opc.tcp://127.0.0.1:" + std::to_string(port); }

    CDbGroup& AddGroup(const std::string& name, int32_t rate = 100) {
        auto* g = static_cast<CDbGroup*>(device_->AddGroup(std::make_unique<CDbGroup>()));
        g->name = name;
        g->update_rate = rate;
        return *g;
    }
    CDbTag& AddTag(CDbGroup& group, const std::string& item_id, uint16_t requested_type = 0) {
        auto* t = static_cast<CDbTag*>(group.AddTag(std::make_unique<CDbTag>()));
        // The tag's name is what follows the last '=': for TestNode("Int32") that is "Int32". With
        // no '=' rfind gives npos, npos + 1 wraps to 0, and the whole id becomes the name.
        t->name = item_id.substr(item_id.rfind('=') + 1);
        t->item_id = item_id;
        t->requested_type = requested_type;
        return *t;
    }

    void StartLink(int port) {
        // An endpoint the test set beforehand, such as a proxy's, is kept; only an empty one is
        // filled from `port`.
        if (device_->ua.endpoint_url.empty()) device_->ua.endpoint_url = Endpoint(port);
        link_ = CUaLinkThread::Start(*device_, services_);
    }

    // Plays the main thread until `done` holds or `limit_ms` passed; the result of `done`.
    bool RunUntil(const std::function<bool()>& done, int limit_ms = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        for (;;) {
            // Drains before checking, so `done` sees what arrived during the last sleep; even with
            // limit_ms 0 it drains and checks once.
            Drain();
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void Drain() {
        CXObjectPool stage;
        // All of pool1_ is taken in one move; items that are not batches, or carry no batch, are
        // left in stage and dropped with it.
        pool1_.MoveAll(stage);
        CXObjectPool apply;
        for (size_t i = 0; i < stage.Count(); ++i) {
            PoolItem item = stage.Take(i);
            if (item.kind == kPoolBatch && item.batch) {
                for (size_t k = 0; k < item.batch->size(); ++k) {
                    const auto& e = (*item.batch)[k];
                    // Every entry is kept, including ones a later entry for the same tag
                    // overwrites when applied, so a test can check that no value was skipped.
                    seen_.push_back({e.tag, e.kind, e.number, e.quality});
                }
                apply.Push(std::move(item.batch));
            }
        }
        drain_.Drain(apply, work_);
        for (const EventBatch& batch : events_.TakeBatches())
            for (const COPCEventRecord& r : *batch) events_seen_.push_back(r);
        // Log lines are taken only while a link exists; after link_ is reset the loop sees an
        // empty list.
        for (LogRecord& r : link_ ? link_->log_queue().TakeAll() : std::vector<LogRecord>{})
            logs_.push_back(r.content);
    }

    bool Logged(const std::string& text) const {
        for (const std::string& l : logs_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string AllLogs() const {
        std::string all;
        for (const std::string& l : logs_) all += l + "\n";
        return all;
    }

    // One entry of a batch as it arrived, before the drain applied it to its tag.
    struct Seen {
        CDbTag* tag;
        uint8_t kind;
        ValueNumber number;
        uint16_t quality;
    };

    TempDir dir_;
    std::string pki_, server_pki_;
    CDb db_{""};
    CDbDevice* device_ = nullptr;
    CXObjectPool pool1_, work_;
    CEventStore events_;
    CLinkUpdateDrain drain_;
    LinkServices services_;
    std::unique_ptr<UaTestServer> server_;
    std::shared_ptr<CUaLinkThread> link_;
    std::vector<Seen> seen_;
    std::vector<COPCEventRecord> events_seen_;
    std::vector<std::string> logs_;
};

}  // namespace kestrel::testing

#pragma once
// A device of four tags served by the simulation server, its link stepped by hand on the test
// thread with a manual clock: Run() moves the clock and the simulation together in 500 ms timer
// ticks, so the 30 s, 10 s and other time rules are passed through, never slept through.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrel/core/log.h"
#include "kestrel/core/messages.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/events/event_store.h"
#include "kestrel/opc/link/link_update_drain.h"
#include "kestrel/opc/link/rx_link_thread.h"
#include "kestrel/tagdb/object_pool.h"
#include "kestrel/tagdb/run_model.h"
#include "opcsim/sim_server.h"

namespace kestrel::testing {

inline constexpr const char* kLinkPlantXml = R"(<opcsim vendor="Link test">
  <branch name="Plant">
    <item name="Counter" type="I4" signal="counter" period="1"/>
    <item name="Setpoint" type="R8" signal="constant" value="75" access="rw"/>
    <item name="Status" type="BSTR" signal="text" values="A;B" period="1" access="rw"/>
    <item name="Mode" type="I2" signal="constant" value="1" access="rw"/>
  </branch>
  <alarm source="Plant.Boiler" condition="HighTemperature" message="hot" severity="700" ack="true"/>
  <alarm source="Plant.Pump" message="started" kind="simple"/>
</opcsim>)";

inline const std::vector<std::string> kItemIds = {"Plant.Counter", "Plant.Setpoint", "Plant.Status",
                                                  "Plant.Mode"};

class LinkFixture : public ::testing::Test {
  public:
    void SetUp() override {
        baseline_ = LiveComObjects();
        clock_.tick = 1000000;  // uptime 1000 s: "never" (0) lies far behind
        CSysClock::SetSource(&clock_);
        opcsim::SimConfig config;
        std::string error;
        ASSERT_TRUE(opcsim::ParseSimConfig(kLinkPlantXml, &config, &error)) << error;
        sim_ = std::make_unique<opcsim::SimServer>(std::move(config));

        auto device = std::make_unique<CDbDevice>();
        device->name = "Dev";
        device->flag = kDeviceEnabled;
        device->da_progid = "Kestrel.Sim.1";
        device_ = db_.AddDevice(std::move(device));
        auto* group = static_cast<CDbGroup*>(device_->AddGroup(std::make_unique<CDbGroup>()));
        group->name = "G1";
        for (const std::string& id : kItemIds) {
            auto* tag = static_cast<CDbTag*>(group->AddTag(std::make_unique<CDbTag>()));
            tag->name = id.substr(id.find('.') + 1);
            tag->item_id = id;
        }
        services_.updates = &pool1_;
        services_.events = &events_;
        services_.post_main = [this](uint32_t msg, uint64_t code, uint64_t) {
            std::lock_guard lock(posted_mu_);
            posted_.push_back({msg, code});
        };
    }

    void TearDown() override {
        if (link_) link_->EndManual();
        link_.reset();
        sim_.reset();
        CSysClock::SetSource(nullptr);
        EXPECT_EQ(LiveComObjects(), baseline_) << "objects leaked";
    }

    CDbGroup& Group(size_t i = 0) { return static_cast<CDbGroup&>(*device_->groups[i]); }
    CDbTag& Tag(size_t i, size_t group = 0) { return static_cast<CDbTag&>(*Group(group).tags[i]); }
    opcsim::SimControl& Sim() { return sim_->control(); }

    // Creates the link in stepped mode (after the test set the device up).
    void StartLink() {
        link_ = std::make_shared<CRxLinkThread>(*device_, services_);
        link_->BeginManual();
    }

    // Moves time by `ms` in timer ticks of 500 ms: clock, simulation, queued callbacks, tick.
    void Run(int64_t ms) {
        for (int64_t t = 0; t < ms; t += kLinkTimerMs) {
            clock_.Advance(kLinkTimerMs);
            Sim().Advance(kLinkTimerMs);
            link_->RunPending();
            link_->Tick();
            link_->RunPending();
        }
    }
    // Runs until `text` is logged (at most `limit_ms`); the time it took, or -1.
    int64_t RunUntil(const std::string& text, int64_t limit_ms) {
        for (int64_t t = kLinkTimerMs; t <= limit_ms; t += kLinkTimerMs) {
            Run(kLinkTimerMs);
            if (Logged(text)) return t;
        }
        return -1;
    }

    // The link's log so far, "source|text" per record, in order.
    const std::vector<std::string>& Logs() {
        for (LogRecord& r : link_->log_queue().TakeAll())
            logs_.push_back(r.source + "|" + r.content);
        return logs_;
    }
    size_t Count(const std::string& text) {
        const auto& logs = Logs();
        return static_cast<size_t>(std::count_if(logs.begin(), logs.end(), [&](const auto& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    bool Logged(const std::string& text) { return Count(text) > 0; }
    void ForgetLogs() {
        Logs();
        logs_.clear();
    }

    // The main thread's side of 0x478 codes 2 and 3.
    size_t DrainMain() { return drain_.Drain(pool1_, pool2_); }
    size_t Posted(uint64_t code) {
        std::lock_guard lock(posted_mu_);
        return static_cast<size_t>(std::count_if(posted_.begin(), posted_.end(), [&](auto& p) {
            return p.first == kMsgOpc && p.second == code;
        }));
    }

    CManualClock clock_;
    std::unique_ptr<opcsim::SimServer> sim_;
    CDb db_{""};
    CDbDevice* device_ = nullptr;
    CXObjectPool pool1_, pool2_;
    CEventStore events_;
    CLinkUpdateDrain drain_;
    LinkServices services_;
    std::shared_ptr<CRxLinkThread> link_;
    std::mutex posted_mu_;
    std::vector<std::pair<uint32_t, uint64_t>> posted_;
    std::vector<std::string> logs_;
    long baseline_ = 0;
};

}  // namespace kestrel::testing

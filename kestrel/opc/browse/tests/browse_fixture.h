/*
 * Gives each browse test a count of live COM objects taken in SetUp and checked after TearDown has
 * destroyed the linker and then the simulation server. A test starts the server from an XML plant,
 * makes a linker whose status lines reach messages_ without their time prefix, and calls Connect
 * or Query, which block on the linker's futures. StubProgress records progress calls under its own
 * lock and can report a stop request after a set number of polls.
 */
#pragma once
// A simulation server with a small hierarchical plant (or a flat space), a browse connection to
// it, and the messages that connection shows in its status line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/guid.h"
#include "kestrel/opc/browse/rs_opc_linker.h"
#include "kestrel/opc/com_object.h"
#include "opcsim/sim_server.h"

namespace kestrel::testing {

// Top sits at the root; Setpoint is read-write with two access paths and Cmd is write-only; Boiler
// nests one level deeper; Line.A has a dot in its own name.
inline constexpr const char* kBrowsePlantXml = R"(<opcsim vendor="Browse test">
  <item name="Top" type="I4"/>
  <branch name="Plant">
    <item name="Counter" type="I4" signal="counter"/>
    <item name="Setpoint" type="R8" access="rw"><path>Line1</path><path>Line2</path></item>
    <item name="Status" type="BSTR"/>
    <item name="Cmd" type="BOOL" access="w"/>
    <branch name="Boiler">
      <item name="Temperature" type="R4"/>
    </branch>
  </branch>
  <branch name="Line.A">
    <item name="Speed" type="R8"/>
  </branch>
</opcsim>)";

// A flat space of `count` items "F0".."F<count-1>", every tenth a real.
inline std::string FlatXml(int count) {
    std::string xml = R"(<opcsim namespace="flat">)";
    // Every i divisible by 10 is R8, so FlatXml(250) holds 25 reals: F0, F10, ..., F240.
    for (int i = 0; i < count; ++i)
        xml +=
            "<item name=\"F" + std::to_string(i) + "\" type=\"" + (i % 10 ? "I4" : "R8") + "\"/>";
    return xml + "</opcsim>";
}

class StubProgress : public IBrowseProgress {
  public:
    explicit StubProgress(int stop_after = -1) : stop_after_(stop_after) {}
    void ShowProgress(bool show) override {
        std::lock_guard lock(mu_);
        shown_.push_back(show);
    }
    void AddStatus(const std::string& text) override {
        std::lock_guard lock(mu_);
        lines_.push_back(text);
    }
    bool StopRequested() override {
        std::lock_guard lock(mu_);
        // With the default -1 this never stops and the count is never touched; with 2, the first
        // poll gives false and the second true.
        return stop_after_ >= 0 && ++polled_ >= stop_after_;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    std::vector<bool> shown() {
        std::lock_guard lock(mu_);
        return shown_;
    }

  private:
    std::mutex mu_;
    std::vector<std::string> lines_;
    std::vector<bool> shown_;
    int stop_after_;
    int polled_ = 0;
};

class BrowseFixture : public ::testing::Test {
  protected:
    void SetUp() override { baseline_ = LiveComObjects(); }
    void TearDown() override {
        // The linker goes before the server, and both go before the count is compared with the
        // baseline.
        linker_.reset();
        sim_.reset();
        EXPECT_EQ(LiveComObjects(), baseline_) << "objects leaked";
    }

    void StartSim(const std::string& xml) {
        opcsim::SimConfig config;
        std::string error;
        ASSERT_TRUE(opcsim::ParseSimConfig(xml, &config, &error)) << error;
        sim_ = std::make_unique<opcsim::SimServer>(std::move(config));
    }
    opcsim::SimControl& Sim() { return sim_->control(); }

    static BrowseSettings SimSettings() {
        BrowseSettings s;
        s.da_progid = "Kestrel.Sim.1";
        s.da_clsid = GuidToString(opcsim::kSimDaClsid);
        return s;
    }
    void MakeLinker(BrowseSettings settings = SimSettings()) {
        linker_ = std::make_unique<CRSOPCLinker>(std::move(settings));
        // Runs under mu_ because the linker may call it from its worker thread.
        linker_->SetStatusLine([this](const std::string& line) {
            std::lock_guard lock(mu_);
            // "hh:mm:ss mmm " before the message.
            EXPECT_EQ(line.size() > 13 ? line[8] : '\0', ' ') << line;
            // Example: "12:34:56 789 Connect OK." has a space at index 8 and is stored as "Connect
            // OK."; a line of 13 characters or fewer fails the check.
            messages_.push_back(line.substr(13));
        });
    }
    int Connect() {
        if (!linker_) MakeLinker();
        // Blocks until the linker's connect finishes; 0 is success.
        return linker_->browse_connect().get();
    }
    int Query(CFXBranch& branch, BrowseFilter filter = {}) {
        return linker_->browse_query(branch, std::move(filter)).get();
    }

    std::vector<std::string> Messages() {
        std::lock_guard lock(mu_);
        return messages_;
    }
    // True only for a message equal to the whole text, not a prefix.
    bool Shown(const std::string& text) {
        const auto m = Messages();
        return std::find(m.begin(), m.end(), text) != m.end();
    }
    void ForgetMessages() {
        std::lock_guard lock(mu_);
        messages_.clear();
    }

    static std::vector<std::string> LeafNames(const CFXBranch& b) {
        std::vector<std::string> names;
        for (const auto& leaf : b.leaves) names.push_back(leaf->name);
        return names;
    }
    static std::vector<std::string> BranchNames(const CFXBranch& b) {
        std::vector<std::string> names;
        for (const auto& child : b.branches) names.push_back(child->name);
        return names;
    }
    static std::vector<CFXLeaf*> AllLeaves(const CFXBranch& b) {
        std::vector<CFXLeaf*> leaves;
        for (const auto& leaf : b.leaves) leaves.push_back(leaf.get());
        return leaves;
    }

    std::unique_ptr<opcsim::SimServer> sim_;
    std::unique_ptr<CRSOPCLinker> linker_;
    std::mutex mu_;
    std::vector<std::string> messages_;
    long baseline_ = 0;
};

}  // namespace kestrel::testing

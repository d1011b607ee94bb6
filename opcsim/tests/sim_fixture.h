#pragma once
// A small plant served by a simulation server with a manual clock, and a client connected the
// way the gateway's link connects (the same eight interface requests).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrel/opc/class_registry.h"
#include "kestrel/opc/da_connect.h"
#include "opcsim/sim_server.h"
#include "opcsim/tests/recording_sinks.h"

namespace opcsim::testing {

inline constexpr const char* kPlantXml = R"(<opcsim vendor="Test plant">
  <branch name="Plant">
    <item name="Counter" type="I4" signal="counter" period="1"/>
    <item name="Setpoint" type="R8" signal="constant" value="75" access="rw"/>
    <item name="Status" type="BSTR" signal="text" values="A;B" period="1"/>
    <item name="Tanks" type="R4" array="3" signal="ramp" min="0" max="30" period="30" access="rw"/>
    <branch name="Boiler">
      <item name="Temperature" type="R8" signal="sine" min="60" max="90" period="60"><path>Line1</path></item>
    </branch>
  </branch>
  <item name="Writes" type="I4" signal="writes"/>
  <alarm source="Plant.Boiler" condition="HighTemperature" message="hot" severity="700" ack="true"/>
  <alarm source="Plant.Pump" message="started" kind="simple" period="10"/>
</opcsim>)";

class SimFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        baseline_ = LiveComObjects();
        SimConfig config;
        std::string error;
        ASSERT_TRUE(ParseSimConfig(kPlantXml, &config, &error)) << error;
        sim_ = std::make_unique<SimServer>(std::move(config));
    }
    void TearDown() override {
        group_ = nullptr;
        server_ = nullptr;
        callback_ = nullptr;
        sim_.reset();
        EXPECT_EQ(LiveComObjects(), baseline_) << "objects leaked";
    }

    SimControl& control() { return sim_->control(); }

    // Creates the DA server as the gateway connects (its eight requests); the creation's result.
    // `request_results`, when given, receives each request's result in order.
    HRESULT Connect(std::vector<HRESULT>* request_results = nullptr) {
        CLSID clsid;
        if (!ResolveClassId("Kestrel.Sim.1", "", &clsid)) return REGDB_E_CLASSNOTREG;
        DaConnection da;
        da.SetEndpoint({});
        HRESULT hr = S_OK;
        da.CreateServer(clsid, &hr);
        server_ = da.Get<IOPCServer>(kDaServer);
        for (size_t i = 0; request_results && i < kDaRequestCount; ++i)
            request_results->push_back(da.RequestResult(static_cast<DaRequest>(i)));
        return hr;
    }

    // Adds a group (client handle 77) and advises a recording callback (`sink`, or a new one) on
    // it.
    void AddGroup(DWORD rate = 1000, ComPtr<RecordingDataCallback> sink = nullptr) {
        ASSERT_TRUE(server_ || SUCCEEDED(Connect()));
        OPCHANDLE handle = 0;
        DWORD revised = 0;
        ASSERT_EQ(server_->AddGroup(u"G1", TRUE, rate, 77, nullptr, nullptr, 0, &handle, &revised,
                                    IOPCItemMgt::iid, group_.PutVoid()),
                  S_OK);
        EXPECT_EQ(revised, rate);
        callback_ = sink ? sink : MakeCom<RecordingDataCallback>();
        ASSERT_NE(AdviseOn<IOPCDataCallback>(group_, callback_.As<IUnknown>().Get()), 0u);
    }

    // Adds the items (client handles 1, 2, ...); their server handles, all expected to succeed.
    std::vector<OPCHANDLE> AddItems(const std::vector<std::u16string>& ids) {
        std::vector<OPCITEMDEF> defs(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            defs[i].szItemID = ids[i];
            defs[i].hClient = static_cast<OPCHANDLE>(i + 1);
        }
        std::vector<OPCITEMRESULT> results;
        std::vector<HRESULT> errors;
        EXPECT_EQ(group_->AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errors),
                  S_OK);
        std::vector<OPCHANDLE> handles;
        for (const auto& r : results) handles.push_back(r.hServer);
        return handles;
    }

    template <class T>
    ComPtr<T> GroupAs() {
        return group_.As<T>();
    }

    std::unique_ptr<SimServer> sim_;
    ComPtr<IOPCServer> server_;
    ComPtr<IOPCItemMgt> group_;
    ComPtr<RecordingDataCallback> callback_;
    long baseline_ = 0;
};

}  // namespace opcsim::testing

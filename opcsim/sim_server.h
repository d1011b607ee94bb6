#pragma once
// A simulation server registered in the class registry: "Kestrel.Sim.1" (DA, whose object also
// offers the AE interfaces) and "Kestrel.SimAE.1" (AE only). Time runs by hand (SimControl::
// Advance) or, with `realTime`, on a worker thread that follows the steady clock.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kestrel/opc/class_registry.h"
#include "opcsim/sim_control.h"
#include "opcsim/sim_engine.h"

namespace opcsim {

constexpr CLSID kSimDaClsid{
    0x4B455349, 0x4D00, 0x4441, {0x8B, 0x5E, 0x53, 0x49, 0x4D, 0x00, 0x00, 0x01}};
constexpr CLSID kSimAeClsid{
    0x4B455349, 0x4D00, 0x4145, {0x8B, 0x5E, 0x53, 0x49, 0x4D, 0x00, 0x00, 0x01}};

struct SimOptions {
    bool realTime = false;
    std::u16string daProgId = u"Kestrel.Sim.1";
    std::u16string aeProgId = u"Kestrel.SimAE.1";
    CLSID daClsid = kSimDaClsid;
    CLSID aeClsid = kSimAeClsid;
};

class SimServer {
  public:
    explicit SimServer(SimConfig config, SimOptions options = {});
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    SimControl& control() { return control_; }
    const SimOptions& options() const { return options_; }

  private:
    void RunRealTime();

    const SimOptions options_;
    const std::shared_ptr<SimEngine> engine_;
    SimControl control_;
    ClassRegistry::Registration da_registration_;
    ClassRegistry::Registration ae_registration_;
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stop_ = false;
    std::thread worker_;
};

}  // namespace opcsim

/*
 * Registers two class factories, one for the DA simulation object and one for the AE-only object,
 * both built on one shared SimEngine that SimControl also drives. The factories hold only a
 * weak_ptr, so the engine's lifetime stays tied to this server. With realTime set, a worker thread
 * feeds steady-clock time into the engine in whole milliseconds. The destructor runs its steps in
 * a fixed order: it removes the registrations, stops and joins the worker, and only then calls
 * WakeHung.
 */
#include "opcsim/sim_server.h"

#include <chrono>

#include "kestrel/opc/opc_enum.h"
#include "opcsim/sim_ae_server.h"
#include "opcsim/sim_da_server.h"

namespace opcsim {

SimServer::SimServer(SimConfig config, SimOptions options)
    : options_(std::move(options)),
      engine_(std::make_shared<SimEngine>(std::move(config))),
      control_(engine_) {
    auto& registry = ClassRegistry::Instance();
    // The factories keep only a weak hold: an object created after the server ended fails.
    std::weak_ptr<SimEngine> weak = engine_;
    da_registration_ = registry.Register(
        ClassInfo{options_.daClsid,
                  options_.daProgId,
                  u"Kestrel simulation OPC DA server",
                  {CATID_OPCDAServer20}},
        [weak](const IID& riid, void** ppv) -> HRESULT {
            auto engine = weak.lock();
            if (!engine) return CO_E_SERVER_EXEC_FAILURE;
            // Creation goes ahead only when Enter returns exactly S_OK. Any other code, success
            // codes included, becomes the result of the creation.
            if (HRESULT hr = engine->Enter("CreateInstance"); hr != S_OK) return hr;
            return MakeCom<SimDaServer>(engine, CurrentApartment())->QueryInterface(riid, ppv);
        });
    ae_registration_ = registry.Register(
        ClassInfo{options_.aeClsid,
                  options_.aeProgId,
                  u"Kestrel simulation OPC AE server",
                  {CATID_OPCAEServer10}},
        [weak](const IID& riid, void** ppv) -> HRESULT {
            auto engine = weak.lock();
            if (!engine) return CO_E_SERVER_EXEC_FAILURE;
            if (HRESULT hr = engine->Enter("CreateInstanceAE"); hr != S_OK) return hr;
            // The AE class also needs the engine to offer IOPCEventServer. This is checked only
            // after Enter has let the call through.
            if (!engine->Offers(IOPCEventServer::iid)) return E_NOINTERFACE;
            return MakeCom<SimAeServer>(engine, CurrentApartment())->QueryInterface(riid, ppv);
        });
    // The thread starts last, once every member it reads through `this` exists.
    if (options_.realTime) worker_ = std::thread([this] { RunRealTime(); });
}

SimServer::~SimServer() {
    // Dropping the registrations first stops new objects from being created during teardown.
    da_registration_.Reset();
    ae_registration_.Reset();
    {
        std::lock_guard lock(stop_mutex_);
        // stop_ is set under the mutex so the worker's wait predicate cannot miss it between its
        // check and its wait.
        stop_ = true;
    }
    stop_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    // This runs only after join, so the worker can no longer be advancing the engine.
    engine_->WakeHung(true);
}

void SimServer::RunRealTime() {
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    std::unique_lock lock(stop_mutex_);
    // The predicate returns true once stop_ is set. Otherwise the wait times out every kStepMs and
    // the loop body runs.
    while (!stop_cv_.wait_for(lock, std::chrono::milliseconds(SimEngine::kStepMs),
                              [this] { return stop_; })) {
        const auto now = Clock::now();
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
        // last moves forward by the whole milliseconds counted, not to now, so the fraction
        // carries over. For example, 10.7 ms elapsed advances 10 and keeps 0.7 for the next round.
        last += std::chrono::milliseconds(elapsed);
        // The lock is released during Advance so the destructor can set stop_ without waiting for
        // a long advance.
        lock.unlock();
        engine_->Advance(elapsed);
        lock.lock();
    }
}

}  // namespace opcsim

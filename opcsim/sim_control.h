#pragma once
// The test-facing control of a simulation server: make calls fail or hang, refuse items, shape
// per-item results, restart, go silent, withhold interfaces, delay or drop write completions,
// raise events, request a shutdown, set values and drive simulation time by hand.
//
// Call names are "Interface::Method" ("IOPCServer::GetStatus", "IOPCAsyncIO2::Write",
// "IOPCItemMgt::AddItems", "IOPCEventServer::AckCondition" ...); object creation is
// "CreateInstance" (DA class) and "CreateInstanceAE" (AE class). The per-item result of an
// accepted asynchronous write is chosen with the call name "IOPCDataCallback::OnWriteComplete".
#include <memory>
#include <string>
#include <vector>

#include "opcsim/sim_engine.h"

namespace opcsim {

class SimControl {
  public:
    explicit SimControl(std::shared_ptr<SimEngine> engine) : engine_(std::move(engine)) {}

    // `call` answers `hr` (the next `times` calls, or until cleared when -1).
    void FailCall(const std::string& call, HRESULT hr, int times = -1);
    void ClearFailures();
    // `call` blocks until released (or the server ends): for bounded waits.
    void HangCall(const std::string& call);
    void ReleaseHang(const std::string& call);
    void ReleaseAllHangs();

    // `call` gives `hr` for this item while the others succeed (the call answers S_FALSE).
    void SetItemError(const std::string& call, const std::string& itemId, HRESULT hr);
    // AddItems and ValidateItems answer OPC_E_UNKNOWNITEMID for this id.
    void RefuseItem(const std::string& itemId);
    // Sets an item's value (converted to its canonical type) and quality; the signal stops
    // driving it. False for an unknown id or a value that does not convert.
    bool SetValue(const std::string& itemId, const VARIANT& value, WORD quality = OPC_QUALITY_GOOD);
    // The item's current value (VT_EMPTY for an unknown id).
    VARIANT Value(const std::string& itemId) const;
    // How many client writes the server has stored (SetValue is not one).
    int64_t ClientWrites() const;

    // A new start time, as after a restart of the server process.
    void Restart();
    FILETIME StartTime() const;
    // No callbacks at all while silent; with `status_hangs` GetStatus blocks as well.
    void GoSilent(bool silent, bool status_hangs = false);
    void DelayWriteCompletions(int64_t delay_ms);
    void DropWriteCompletions(bool drop);
    // Objects stop (or start again) answering QueryInterface for the interface.
    void Withhold(const IID& riid, bool withheld = true);
    template <class I>
    void Withhold(bool withheld = true) {
        Withhold(I::iid, withheld);
    }

    // `count` events of the alarm with this index, in one OnEvent to every subscription.
    void RaiseEvents(size_t alarm, size_t count);
    std::vector<AckRecord> Acks() const;
    // ShutdownRequest to every advised shutdown sink.
    void RequestShutdown(const std::u16string& reason);

    // Simulation time: Advance(0) delivers what is already due.
    void Advance(int64_t ms) { engine_->Advance(ms); }
    int64_t NowMs() const;

  private:
    std::shared_ptr<SimEngine> engine_;
};

}  // namespace opcsim

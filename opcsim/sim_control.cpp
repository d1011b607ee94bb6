/*
 * Gives tests a handle on a SimEngine. Most methods take the engine mutex and either change one of
 * the engine's knobs or read state. The release methods and GoSilent change the knobs under the
 * lock first and call WakeHung only after the lock is released. RaiseEvents, Acks and
 * RequestShutdown pass straight to the engine without taking the lock here. SetValue and Value
 * look up the item id before locking.
 */
#include "opcsim/sim_control.h"

#include <algorithm>

#include "common/text_codec.h"

namespace opcsim {

void SimControl::FailCall(const std::string& call, HRESULT hr, int times) {
    std::lock_guard lock(engine_->mutex());
    // Replaces any earlier failure for the same call, which also restarts its count.
    engine_->knobs().failures[call] = SimKnobs::Failure{hr, times};
}

void SimControl::ClearFailures() {
    std::lock_guard lock(engine_->mutex());
    // Clears failures and per-item errors only; hangs, refused items, silence and withheld
    // interfaces stay.
    engine_->knobs().failures.clear();
    engine_->knobs().itemErrors.clear();
}

void SimControl::HangCall(const std::string& call) {
    std::lock_guard lock(engine_->mutex());
    engine_->knobs().hangs.insert(call);
}

// The hang entry is removed before the wake, so a woken call no longer finds its name in the hang
// set.
void SimControl::ReleaseHang(const std::string& call) {
    {
        std::lock_guard lock(engine_->mutex());
        engine_->knobs().hangs.erase(call);
    }
    engine_->WakeHung();
}

void SimControl::ReleaseAllHangs() {
    {
        std::lock_guard lock(engine_->mutex());
        engine_->knobs().hangs.clear();
        // Also ends GetStatus hanging while silent, but the server stays silent.
        engine_->knobs().statusHangsWhenSilent = false;
    }
    engine_->WakeHung();
}

void SimControl::SetItemError(const std::string& call, const std::string& itemId, HRESULT hr) {
    std::lock_guard lock(engine_->mutex());
    // Keyed by the pair of call name and item id; setting the same pair again replaces the result.
    engine_->knobs().itemErrors[{call, itemId}] = hr;
}

void SimControl::RefuseItem(const std::string& itemId) {
    std::lock_guard lock(engine_->mutex());
    engine_->knobs().refusedItems.insert(itemId);
}

bool SimControl::SetValue(const std::string& itemId, const VARIANT& value, WORD quality) {
    const int item = engine_->FindItem(Utf8ToUtf16(itemId));
    if (item < 0) return false;
    std::lock_guard lock(engine_->mutex());
    // A value that StoreValue rejects gives false.
    return SUCCEEDED(engine_->StoreValue(item, value, quality));
}

int64_t SimControl::ClientWrites() const {
    std::lock_guard lock(engine_->mutex());
    return engine_->ClientWrites();
}

VARIANT SimControl::Value(const std::string& itemId) const {
    const int item = engine_->FindItem(Utf8ToUtf16(itemId));
    // A default VARIANT, which is VT_EMPTY, stands for an unknown id.
    if (item < 0) return {};
    std::lock_guard lock(engine_->mutex());
    return engine_->Item(item).value;
}

void SimControl::Restart() {
    std::lock_guard lock(engine_->mutex());
    engine_->Restart();
}

FILETIME SimControl::StartTime() const {
    std::lock_guard lock(engine_->mutex());
    return engine_->StartTime();
}

void SimControl::GoSilent(bool silent, bool status_hangs) {
    {
        std::lock_guard lock(engine_->mutex());
        engine_->knobs().silent = silent;
        // status_hangs counts only while silent, so leaving silence also clears it.
        engine_->knobs().statusHangsWhenSilent = silent && status_hangs;
    }
    engine_->WakeHung();
}

void SimControl::DelayWriteCompletions(int64_t delay_ms) {
    std::lock_guard lock(engine_->mutex());
    engine_->knobs().writeCompletionDelayMs = delay_ms;
}

void SimControl::DropWriteCompletions(bool drop) {
    std::lock_guard lock(engine_->mutex());
    engine_->knobs().dropWriteCompletions = drop;
}

void SimControl::Withhold(const IID& riid, bool withheld) {
    std::lock_guard lock(engine_->mutex());
    auto& list = engine_->knobs().withheld;
    // Every copy of the IID is removed first and then one copy is added back, so repeated
    // withholds keep a single entry and one un-withhold clears it.
    list.erase(std::remove(list.begin(), list.end(), riid), list.end());
    if (withheld) list.push_back(riid);
}

void SimControl::RaiseEvents(size_t alarm, size_t count) {
    engine_->RaiseEvents(alarm, count);
}

std::vector<AckRecord> SimControl::Acks() const {
    return engine_->Acks();
}

void SimControl::RequestShutdown(const std::u16string& reason) {
    engine_->RequestShutdown(reason);
}

int64_t SimControl::NowMs() const {
    std::lock_guard lock(engine_->mutex());
    return engine_->NowMs();
}

}  // namespace opcsim

/*
 * Runs the simulated plant: item values computed from configured signals, a simulated clock,
 * delayed work, periodic alarms and fault-injection knobs. Advance moves the clock in chunks of at
 * most kStepMs. For each chunk it takes mutex_, updates signals, raises alarm events, releases due
 * scheduled work and lets attached groups collect data changes. It then calls Flush, which
 * delivers the queued callbacks only after the lock is released. Groups, servers and event
 * subscriptions register by raw pointer through Attach and Detach. Enter is called at the start of
 * interface methods to apply the hang and failure knobs.
 */
#include "opcsim/sim_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/text_codec.h"
#include "opcsim/sim_ae_server.h"
#include "opcsim/sim_da_server.h"
#include "opcsim/sim_group.h"
#include "opcsim/sim_signal.h"
#include "opcsim/sim_value.h"

namespace opcsim {

namespace {

// Erase-remove: drops every copy of p and does nothing if p is absent.
template <class T>
void Remove(std::vector<T*>& list, T* p) {
    list.erase(std::remove(list.begin(), list.end(), p), list.end());
}

bool EndsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

// Simulated time is wall_base_ plus now_ms_, so it starts at construction and moves only through
// Advance. Each item begins with its signal value and step at time 0, and a signal without steps
// records step 0. index_ maps item id to position; because emplace keeps the first entry, a
// duplicated id resolves to its first item.
SimEngine::SimEngine(SimConfig config)
    : config_(std::move(config)),
      space_(config_.items),
      wall_base_(FileTimeNow()),
      start_time_(wall_base_) {
    items_.resize(config_.items.size());
    signal_steps_.resize(config_.items.size());
    next_look_ms_.resize(config_.items.size(), 0);
    index_.reserve(config_.items.size());
    for (size_t i = 0; i < items_.size(); ++i) {
        items_[i].value = SignalValue(config_.items[i], 0);
        items_[i].timeStamp = wall_base_;
        signal_steps_[i] = SignalStep(config_.items[i], 0).value_or(0);
        index_.emplace(config_.items[i].itemId, static_cast<int>(i));
    }
}

SimEngine::~SimEngine() {
    // Sets stopping_ and wakes every thread blocked in Enter before the members they wait on are
    // destroyed.
    WakeHung(true);
}

// Blocks while the call name is listed in knobs_.hangs. It also blocks on any "::GetStatus" call
// while both silent and statusHangsWhenSilent are set. stopping_ releases every waiter, but
// injected failures still apply afterwards. A failure whose remaining count is 0 repeats
// indefinitely. With remaining 2, the first call returns hr and leaves 1, the second returns hr
// and erases the entry, and the third returns S_OK.
HRESULT SimEngine::Enter(std::string_view call) {
    std::unique_lock lock(mutex_);
    hang_cv_.wait(lock, [&] {
        if (stopping_) return true;
        const bool status_hangs =
            knobs_.silent && knobs_.statusHangsWhenSilent && EndsWith(call, "::GetStatus");
        return !status_hangs && knobs_.hangs.find(call) == knobs_.hangs.end();
    });
    auto it = knobs_.failures.find(call);
    if (it == knobs_.failures.end()) return S_OK;
    const HRESULT hr = it->second.hr;
    if (it->second.remaining > 0 && --it->second.remaining == 0) knobs_.failures.erase(it);
    return hr;
}

// Notifies after unlocking. With stop false it only makes hung callers re-check the knobs, for
// example after a hang has been removed.
void SimEngine::WakeHung(bool stop) {
    {
        std::lock_guard lock(mutex_);
        if (stop) stopping_ = true;
    }
    hang_cv_.notify_all();
}

bool SimEngine::Offers(const IID& riid) const {
    std::lock_guard lock(mutex_);
    return std::find(knobs_.withheld.begin(), knobs_.withheld.end(), riid) == knobs_.withheld.end();
}

// Reads knobs_ without locking. The key is the call name together with the item's configured id,
// and a missing entry means S_OK; item must be a valid index.
HRESULT SimEngine::ItemError(std::string_view call, int item) const {
    auto it = knobs_.itemErrors.find(
        {std::string(call), config_.items[static_cast<size_t>(item)].itemId});
    return it == knobs_.itemErrors.end() ? S_OK : it->second;
}

// Returns -1 when the id, once converted to UTF-8, is not configured.
int SimEngine::FindItem(std::u16string_view itemId) const {
    auto it = index_.find(Utf16ToUtf8(itemId));
    return it == index_.end() ? -1 : it->second;
}

std::u16string SimEngine::ItemId(int item) const {
    return Utf8ToUtf16(config_.items[static_cast<size_t>(item)].itemId);
}

// The value is coerced to the item's configured type, and a failed coercion leaves the state
// untouched. Setting overridden makes UpdateSignals stop regenerating the item permanently at its
// next due look.
HRESULT SimEngine::StoreValue(int item, const VARIANT& value, WORD quality) {
    ItemState& s = items_[static_cast<size_t>(item)];
    VARIANT typed;
    if (HRESULT hr = CoerceVariant(value, config_.items[static_cast<size_t>(item)].type, &typed);
        FAILED(hr)) {
        return hr;
    }
    s.value = std::move(typed);
    s.quality = quality;
    s.timeStamp = Now();
    s.overridden = true;
    return S_OK;
}

// Only successful writes are counted. Every Writes-shaped item then shows the running count
// coerced to its own type, so after the third successful write they read 3. Items whose type
// rejects the count keep their old value, and the timestamp is refreshed even when the value is
// unchanged.
HRESULT SimEngine::StoreClientWrite(int item, const VARIANT& value) {
    const HRESULT hr = StoreValue(item, value, OPC_QUALITY_GOOD);
    if (FAILED(hr)) return hr;
    ++client_writes_;
    const VARIANT count = VARIANT::I8(client_writes_);
    for (size_t i = 0; i < items_.size(); ++i) {
        if (config_.items[i].shape != SignalShape::Writes) continue;
        VARIANT typed;
        if (FAILED(CoerceVariant(count, config_.items[i].type, &typed))) continue;
        items_[i].value = std::move(typed);
        items_[i].timeStamp = Now();
    }
    return S_OK;
}

// Simulated time only: it stands still between Advance calls.
FILETIME SimEngine::Now() const {
    return FileTimeAddMs(wall_base_, now_ms_);
}

// Keeps the start time strictly increasing across restarts. If the start is at tick 100 and Now is
// also 100, the new start becomes 101.
void SimEngine::Restart() {
    const FILETIME now = Now();
    start_time_ = now.ticks > start_time_.ticks ? now : FILETIME{start_time_.ticks + 1};
}

DWORD SimEngine::GroupCount() const {
    return static_cast<DWORD>(groups_.size());
}

void SimEngine::Attach(SimGroup* g) {
    groups_.push_back(g);
}
void SimEngine::Detach(SimGroup* g) {
    Remove(groups_, g);
}
void SimEngine::Attach(SimDaServer* s) {
    servers_.push_back(s);
}
void SimEngine::Detach(SimDaServer* s) {
    Remove(servers_, s);
}
void SimEngine::Attach(SimEventSubscription* s) {
    subscriptions_.push_back(s);
}
void SimEngine::Detach(SimEventSubscription* s) {
    Remove(subscriptions_, s);
}

// With silent set, the work is parked in trash_ rather than delivered, so it is destroyed in Flush
// after the lock is released.
void SimEngine::Queue(const ApartmentPtr& apartment, Work work) {
    if (knobs_.silent) {
        trash_.push_back(std::move(work));
        return;
    }
    outbox_.emplace_back(apartment, std::move(work));
}

// Ids come from a counter incremented before use, so the first id is 1. A negative delay is
// clamped to 0, which makes the work due on the next Advance step.
DWORD SimEngine::Schedule(int64_t delay_ms, const ApartmentPtr& apartment, Work work) {
    const DWORD id = ++last_cancel_id_;
    scheduled_.emplace(
        id, Scheduled{now_ms_ + std::max<int64_t>(delay_ms, 0), apartment, std::move(work)});
    return id;
}

// Returns false for unknown ids and for work that has already been released. The cancelled work is
// destroyed later, outside the lock, by Flush.
bool SimEngine::Cancel(DWORD cancel_id) {
    auto it = scheduled_.find(cancel_id);
    if (it == scheduled_.end()) return false;
    trash_.push_back(std::move(it->second.work));
    scheduled_.erase(it);
    return true;
}

// Delivery happens outside mutex_ so that callbacks can re-enter the engine. Discarded work in the
// local trash is destroyed when the function returns, after delivery.
void SimEngine::Flush() {
    std::vector<std::pair<ApartmentPtr, Work>> batch;
    std::vector<Work> trash;
    {
        std::lock_guard lock(mutex_);
        batch.swap(outbox_);
        trash.swap(trash_);
    }
    for (auto& [apartment, work] : batch) DeliverTo(apartment, std::move(work));
}

// advance_mutex_ serialises concurrent Advance calls. The do-while runs one zero-length step even
// for ms of 0 or less. A span of 2.5 kStepMs runs steps of kStepMs, kStepMs and 0.5 kStepMs, with
// a Flush after each, so callbacks arrive in time order.
void SimEngine::Advance(int64_t ms) {
    std::lock_guard serial(advance_mutex_);
    int64_t left = std::max<int64_t>(ms, 0);
    do {
        const int64_t step = std::min(left, kStepMs);
        left -= step;
        {
            std::lock_guard lock(mutex_);
            // The pre-step time lets RunAlarms detect period boundaries crossed within this step.
            const int64_t before = now_ms_;
            now_ms_ += step;
            UpdateSignals();
            RunAlarms(before);
            Step();
        }
        Flush();
    } while (left > 0);
}

// A stepped signal is recomputed only when its step index changes, and the next check is scheduled
// by NextStepCheckMs. A signal without steps is recomputed on every step. The timestamp moves only
// when the value actually differs.
void SimEngine::UpdateSignals() {
    for (size_t i = 0; i < items_.size(); ++i) {
        // A plant of many slow counters would otherwise rebuild every value on every step.
        if (now_ms_ < next_look_ms_[i]) continue;
        ItemState& s = items_[i];
        const SimItemDef& def = config_.items[i];
        if (s.overridden || def.shape == SignalShape::Constant ||
            def.shape == SignalShape::Writes) {  // for good
            next_look_ms_[i] = std::numeric_limits<int64_t>::max();
            continue;
        }
        if (const auto step = SignalStep(def, now_ms_)) {
            next_look_ms_[i] = NextStepCheckMs(def, *step);
            if (*step == signal_steps_[i]) continue;
            signal_steps_[i] = *step;
        }
        VARIANT v = SignalValue(def, now_ms_);
        if (!VariantEquals(v, s.value)) {
            s.value = std::move(v);
            s.timeStamp = Now();
        }
    }
}

// Due work goes through Queue, so the silent knob discards scheduled callbacks as well.
void SimEngine::Step() {
    for (auto it = scheduled_.begin(); it != scheduled_.end();) {
        if (it->second.due_ms <= now_ms_) {
            Queue(it->second.apartment, std::move(it->second.work));
            it = scheduled_.erase(it);
        } else {
            ++it;
        }
    }
    for (SimGroup* g : groups_) g->CollectDataChange(now_ms_);
}

// Each event takes a fresh cookie, including simple events. An active condition event that
// requires acknowledgement is recorded under its cookie with its source, name and active time,
// which Ack later matches against.
ONEVENTSTRUCT SimEngine::MakeEvent(const SimAlarmDef& a, bool active) {
    ONEVENTSTRUCT e;
    e.szSource = Utf8ToUtf16(a.source);
    e.ftTime = Now();
    e.szMessage = Utf8ToUtf16(a.message);
    e.dwEventType = a.condition_event ? OPC_CONDITION_EVENT : OPC_SIMPLE_EVENT;
    e.dwEventCategory = a.category;
    e.dwSeverity = a.severity;
    e.dwCookie = ++last_cookie_;
    e.dwNumEventAttrs = static_cast<DWORD>(a.attributes.size());
    e.pEventAttributes = a.attributes;
    e.szActorID = u"opcsim";
    if (a.condition_event) {
        e.szConditionName = Utf8ToUtf16(a.condition);
        e.szSubconditionName = Utf8ToUtf16(a.subcondition);
        e.wChangeMask = OPC_CHANGE_ACTIVE_STATE;
        e.wNewState =
            static_cast<WORD>(OPC_CONDITION_ENABLED | (active ? OPC_CONDITION_ACTIVE : 0));
        e.bAckRequired = active && a.ackRequired ? TRUE : FALSE;
        if (active) e.ftActiveTime = e.ftTime;
        if (e.bAckRequired) {
            conditions_[e.dwCookie] =
                Condition{e.szSource, e.szConditionName, e.ftActiveTime, false};
        }
    }
    return e;
}

// An event fires when a step crosses a period boundary, that is, when floor(t/period) grows. With
// a 10 s period, a step from 9,900 to 10,100 ms moves from cycle 0 to 1 and raises the active
// event. The inactive event uses the same test shifted by activeSeconds. The second clause
// suppresses the crossing at 3,000 ms for a 3 s offset, so the first inactive event falls at
// 13,000 ms. A step spanning several periods raises only one event of each kind.
void SimEngine::RunAlarms(int64_t before_ms) {
    std::vector<ONEVENTSTRUCT> events;
    for (const SimAlarmDef& a : config_.alarms) {
        if (a.periodSeconds <= 0) continue;
        const double period_ms = a.periodSeconds * 1000;
        const auto cycle = [&](double t) {
            return static_cast<int64_t>(std::floor(t / period_ms));
        };
        if (cycle(static_cast<double>(now_ms_)) > cycle(static_cast<double>(before_ms))) {
            events.push_back(MakeEvent(a, true));
        }
        if (a.condition_event && a.activeSeconds > 0) {
            const double offset = a.activeSeconds * 1000;
            if (cycle(static_cast<double>(now_ms_) - offset) >
                    cycle(static_cast<double>(before_ms) - offset) &&
                static_cast<double>(now_ms_) >= period_ms + offset) {
                events.push_back(MakeEvent(a, false));
            }
        }
    }
    if (!events.empty()) QueueEvents(std::move(events));
}

// One immutable vector is shared by every attached subscription; callers hold mutex_.
void SimEngine::QueueEvents(std::vector<ONEVENTSTRUCT> events) {
    auto shared = std::make_shared<const std::vector<ONEVENTSTRUCT>>(std::move(events));
    for (SimEventSubscription* s : subscriptions_) s->QueueEvents(shared);
}

// Raises count active events for the alarm immediately, independent of its period. An out-of-range
// index does nothing, and a count of 0 still hands an empty batch to subscriptions. Delivery waits
// for Flush after unlocking.
void SimEngine::RaiseEvents(size_t alarm, size_t count) {
    {
        std::lock_guard lock(mutex_);
        if (alarm >= config_.alarms.size()) return;
        std::vector<ONEVENTSTRUCT> events;
        events.reserve(count);
        for (size_t i = 0; i < count; ++i) events.push_back(MakeEvent(config_.alarms[alarm], true));
        QueueEvents(std::move(events));
    }
    Flush();
}

// A null pointer is rejected before locking. The state always reads as running, and both current
// and last-update times are the simulated Now.
HRESULT SimEngine::AeStatus(OPCEVENTSERVERSTATUS* status) {
    if (!status) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    *status = OPCEVENTSERVERSTATUS{};
    status->ftStartTime = start_time_;
    status->ftCurrentTime = Now();
    status->ftLastUpdateTime = Now();
    status->dwServerState = OPCAE_STATUS_RUNNING;
    status->wMajorVersion = 1;
    status->szVendorInfo = Utf8ToUtf16(config_.vendor);
    return S_OK;
}

// Each entry is checked in order. An unknown cookie or a mismatched source or condition gives
// E_INVALIDARG, a different active time gives OPC_E_INVALIDTIME, and a repeat acknowledgement
// gives OPC_S_ALREADYACKED. Every entry is logged in acks_ whatever its result, and any non-S_OK
// entry makes the call return S_FALSE.
HRESULT SimEngine::Ack(DWORD count, const std::u16string& acknowledger,
                       const std::u16string& comment, const std::u16string* sources,
                       const std::u16string* conditions, const FILETIME* activeTimes,
                       const DWORD* cookies, std::vector<HRESULT>* errors) {
    if (count == 0 || !sources || !conditions || !activeTimes || !cookies || !errors)
        return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    errors->assign(count, S_OK);
    bool all_ok = true;
    for (DWORD i = 0; i < count; ++i) {
        HRESULT& r = (*errors)[i];
        auto it = conditions_.find(cookies[i]);
        if (it == conditions_.end() || it->second.source != sources[i] ||
            it->second.name != conditions[i]) {
            r = E_INVALIDARG;
        } else if (it->second.activeTime != activeTimes[i]) {
            r = OPC_E_INVALIDTIME;
        } else if (it->second.acked) {
            r = OPC_S_ALREADYACKED;
        } else {
            it->second.acked = true;
        }
        if (r != S_OK) all_ok = false;
        acks_.push_back(AckRecord{acknowledger, comment, sources[i], conditions[i], cookies[i], r});
    }
    return all_ok ? S_OK : S_FALSE;
}

// Returns a copy made under the lock, so callers read a consistent snapshot.
std::vector<AckRecord> SimEngine::Acks() const {
    std::lock_guard lock(mutex_);
    return acks_;
}

// Shutdown notices are queued by each attached server while the lock is held, then delivered by
// Flush once it is released.
void SimEngine::RequestShutdown(const std::u16string& reason) {
    {
        std::lock_guard lock(mutex_);
        for (SimDaServer* s : servers_) s->QueueShutdown(reason);
    }
    Flush();
}

}  // namespace opcsim

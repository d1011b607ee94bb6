#pragma once
// The state shared by every object of one simulation server: item values, simulation time,
// the live groups, subscriptions and server objects, scheduled completions, alarm conditions
// and the test knobs. One mutex guards all of it; callbacks are queued under it and delivered
// after it is released (posted to the receiver's apartment, or run on the ticking thread).
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrel/opc/apartment.h"
#include "kestrel/opc/opc_ae.h"
#include "opcsim/address_space.h"
#include "opcsim/sim_config.h"

namespace opcsim {

using namespace kestrel;

class SimGroup;
class SimDaServer;
class SimEventSubscription;

struct ItemState {
    VARIANT value;
    WORD quality = OPC_QUALITY_GOOD;
    FILETIME timeStamp;
    bool overridden = false;  // written or set by a test: the signal no longer drives it
};

struct AckRecord {
    std::u16string acknowledger;
    std::u16string comment;
    std::u16string source;
    std::u16string condition;
    DWORD cookie = 0;
    HRESULT result = S_OK;
};

// What tests change (through SimControl), under the engine lock.
struct SimKnobs {
    struct Failure {
        HRESULT hr;
        int remaining;  // calls still failing; -1 = until cleared
    };
    std::map<std::string, Failure, std::less<>> failures;               // by call name
    std::set<std::string, std::less<>> hangs;                           // calls that block
    std::map<std::pair<std::string, std::string>, HRESULT> itemErrors;  // (call, item id)
    std::set<std::string, std::less<>> refusedItems;  // OPC_E_UNKNOWNITEMID on add
    std::vector<IID> withheld;                        // interfaces not offered
    bool silent = false;
    bool statusHangsWhenSilent = false;
    int64_t writeCompletionDelayMs = 0;
    bool dropWriteCompletions = false;
};

class SimEngine {
  public:
    explicit SimEngine(SimConfig config);
    ~SimEngine();
    SimEngine(const SimEngine&) = delete;
    SimEngine& operator=(const SimEngine&) = delete;

    std::mutex& mutex() const { return mutex_; }
    SimKnobs& knobs() { return knobs_; }  // under the lock

    // Entry of every interface call (without the lock): blocks while the call is hung, then
    // answers the failure chosen for it, or S_OK to go on.
    HRESULT Enter(std::string_view call);
    // Wakes hung calls so they look at the knobs again (after a change), or for good (`stop`).
    void WakeHung(bool stop = false);
    bool Offers(const IID& riid) const;  // takes the lock
    // Per-item error chosen for `call` on item `item`, or S_OK (under the lock).
    HRESULT ItemError(std::string_view call, int item) const;

    const SimConfig& config() const { return config_; }
    const AddressSpace& space() const { return space_; }
    // Index of the item with this id, -1 when none (the model never changes: no lock needed).
    int FindItem(std::u16string_view itemId) const;
    std::u16string ItemId(int item) const;

    // Under the lock.
    const ItemState& Item(int item) const { return items_[static_cast<size_t>(item)]; }
    // Stores a value in the item's canonical type (OPC_E_BADTYPE when it cannot be converted).
    HRESULT StoreValue(int item, const VARIANT& value, WORD quality);
    // Under the lock. A client's write: stored good, and counted in the write-counting items.
    HRESULT StoreClientWrite(int item, const VARIANT& value);
    int64_t ClientWrites() const { return client_writes_; }
    int64_t NowMs() const { return now_ms_; }
    FILETIME Now() const;
    FILETIME StartTime() const { return start_time_; }
    void Restart();
    DWORD GroupCount() const;

    void Attach(SimGroup* g);
    void Detach(SimGroup* g);
    void Attach(SimDaServer* s);
    void Detach(SimDaServer* s);
    void Attach(SimEventSubscription* s);
    void Detach(SimEventSubscription* s);

    // Callbacks (under the lock): queued for delivery by the next Flush; nothing while silent.
    void Queue(const ApartmentPtr& apartment, Work work);
    // Delivered once `delay_ms` of simulation time passed (the next Advance at the earliest).
    // Returns the cancel id.
    DWORD Schedule(int64_t delay_ms, const ApartmentPtr& apartment, Work work);
    bool Cancel(DWORD cancel_id);
    // A cancel id for work that will never be delivered (a dropped completion).
    DWORD NewCancelId() { return ++last_cancel_id_; }
    // Delivers what is queued (without the lock).
    void Flush();

    // Moves simulation time on by `ms` (in steps of at most kStepMs), updating signals,
    // delivering due completions, data changes and alarm events.
    void Advance(int64_t ms);
    static constexpr int64_t kStepMs = 50;

    // Alarms and events (the Ack and status calls take the lock themselves).
    HRESULT AeStatus(OPCEVENTSERVERSTATUS* status);
    HRESULT Ack(DWORD count, const std::u16string& acknowledger, const std::u16string& comment,
                const std::u16string* sources, const std::u16string* conditions,
                const FILETIME* activeTimes, const DWORD* cookies, std::vector<HRESULT>* errors);
    // Raises `count` events of alarm `alarm` in one callback to every subscription.
    void RaiseEvents(size_t alarm, size_t count);
    // Sends `events` as one callback to every active subscription (under the lock).
    void QueueEvents(std::vector<ONEVENTSTRUCT> events);
    std::vector<AckRecord> Acks() const;
    void RequestShutdown(const std::u16string& reason);

  private:
    struct Scheduled {
        int64_t due_ms;
        ApartmentPtr apartment;
        Work work;
    };
    struct Condition {
        std::u16string source;
        std::u16string name;
        FILETIME activeTime;
        bool acked = false;
    };

    void Step();  // under the lock: one step at the current time
    void UpdateSignals();
    void RunAlarms(int64_t before_ms);
    ONEVENTSTRUCT MakeEvent(const SimAlarmDef& alarm, bool active);

    const SimConfig config_;
    const AddressSpace space_;
    mutable std::mutex mutex_;
    std::condition_variable hang_cv_;
    bool stopping_ = false;
    std::mutex advance_mutex_;  // one Advance at a time
    SimKnobs knobs_;
    std::vector<ItemState> items_;
    // Per item, kept apart from the item states so the scan of every step stays small: the step
    // its value was last computed at (step-wise shapes) and the time it needs a look again.
    std::vector<int64_t> signal_steps_;
    std::vector<int64_t> next_look_ms_;
    std::unordered_map<std::string, int> index_;  // item id -> first item of that id
    int64_t now_ms_ = 0;
    int64_t client_writes_ = 0;
    FILETIME wall_base_;   // the wall clock at simulation time 0
    FILETIME start_time_;  // reported by GetStatus
    std::vector<SimGroup*> groups_;
    std::vector<SimDaServer*> servers_;
    std::vector<SimEventSubscription*> subscriptions_;
    std::map<DWORD, Scheduled> scheduled_;
    DWORD last_cancel_id_ = 0;
    std::vector<std::pair<ApartmentPtr, Work>> outbox_;
    std::vector<Work> trash_;  // undelivered work, destroyed outside the lock (it may hold the last
                               // reference to a group)
    std::map<DWORD, Condition> conditions_;  // by cookie
    DWORD last_cookie_ = 0;
    std::vector<AckRecord> acks_;
};

}  // namespace opcsim

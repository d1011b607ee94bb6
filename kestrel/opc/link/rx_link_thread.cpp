/*
 * Builds one link from its device's settings and drives it. Start gives a new thread its own
 * shared reference to the link. ThreadMain runs OnTimer every kLinkTimerMs and runs posted work in
 * between, until a posted item sets quit_. It then disconnects and sets ended_ under end_mu_. Stop
 * and Abandon post that quit from other threads; Abandon also sets orphaned_, after which
 * WithModel refuses every touch of the device or main thread. TimerStep connects, waits out the
 * load delay, creates the groups once, and then checks status and retries items once per second.
 */
#include "kestrel/opc/link/rx_link_thread.h"

#include <algorithm>
#include <chrono>

#include "common/format.h"
#include "common/platform/secret_store.h"
#include "kestrel/core/i18n.h"
#include "kestrel/core/messages.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/opc/link/link_update_drain.h"
#include "kestrel/tagdb/change_batch.h"
#include "kestrel/tagdb/object_pool.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {

namespace {

// Subscription handles only have to tell links apart within the process.
std::atomic<OPCHANDLE> g_next_subscription{0};

LinkSettings SettingsOf(const CDbDevice& d) {
    LinkSettings s;
    s.name = d.name;
    s.node = d.node;
    s.diff_user = d.diff_user != 0;
    s.account = d.account;
    // A password protected under another machine's key (or altered) is not an empty one.
    s.password_unreadable =
        platform::UnprotectSecret(d.password, s.password) != platform::kSecretOk;
    s.domain = d.domain;
    s.da_progid = d.da_progid;
    s.da_clsid = d.da_clsid;
    s.ae_progid = d.ae_progid;
    s.ae_clsid = d.ae_clsid;
    // Only the kDeviceAddOneByOne bit of flag counts, and only bit 0 of wait_process; the other
    // bits are ignored.
    s.add_one_by_one = (d.flag & kDeviceAddOneByOne) != 0;
    s.delay_load = d.delay_load;
    s.reload_wait = d.reload_wait;
    s.wait_process = (d.wait_process & 1) != 0;
    s.process_name = d.process_name;
    s.fault_detect = d.fault_detect;
    s.fault_action = d.fault_action;
    s.fault_timeout = d.fault_timeout;
    return s;
}

}  // namespace

// ae_source_ reads settings_, which is declared before it in the class and so is already built.
// The pre-increment makes the first subscription handle 1. Both callback times start now, so the
// silence time-out counts from construction.
CRxLinkThread::CRxLinkThread(CDbDevice& device, LinkServices services)
    : device_(device),
      metrics_(device.metrics),
      settings_(SettingsOf(device)),
      services_(std::move(services)),
      ae_source_(settings_.ae_progid.empty() ? settings_.da_progid : settings_.ae_progid),
      subscription_handle_(++g_next_subscription),
      last_callback_time_(CSysClock::UptimeSec()),
      last_data_time_(CSysClock::UptimeSec()) {}

// The thread lambda in Start holds a reference, so the last release can happen on the link thread
// itself. A thread cannot join itself, so it detaches there.
CRxLinkThread::~CRxLinkThread() {
    // Only a detached thread releases the last reference from inside; otherwise Stop joined it.
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

// Every link time is in these uptime seconds, including last_check_, delay_end_, fault_handled_
// and the callback times.
uint64_t CRxLinkThread::Now() const {
    return CSysClock::UptimeSec();
}

// ---- thread ----

std::shared_ptr<CRxLinkThread> CRxLinkThread::Start(CDbDevice& device, LinkServices services) {
    auto link = std::make_shared<CRxLinkThread>(device, std::move(services));
    // The lambda's copy keeps the link alive until ThreadMain returns, even after the caller drops
    // its pointer.
    link->thread_ = std::thread([self = link] { self->ThreadMain(); });
    return link;
}

void CRxLinkThread::ThreadMain() {
    using Clock = std::chrono::steady_clock;
    {
        // The scope spans ThreadEnd, so callbacks posted during the disconnect still reach this
        // queue. It closes before ended_ is set.
        ApartmentScope apartment(queue_.Poster());
        ThreadBegin();
        auto due = Clock::now() + std::chrono::milliseconds(kLinkTimerMs);
        while (!quit_) {
            const auto now = Clock::now();
            if (now >= due) {
                // A tick that ran late is not repeated: the timer only ever has one tick due.
                due = std::max(due + std::chrono::milliseconds(kLinkTimerMs), now);
                OnTimer();
                continue;
            }
            // duration_cast truncates to whole milliseconds. Without the extra millisecond, the
            // wait could end just before due, and the loop would spin with a zero wait.
            queue_.WaitAndRun(std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
                              std::chrono::milliseconds(1));
        }
        ThreadEnd();
    }
    // ended_ is the last thing the thread changes, and only after the disconnect. A waiter in Stop
    // therefore sees it only when the link has let go of the server.
    std::lock_guard lock(end_mu_);
    ended_ = true;
    end_cv_.notify_all();
}

void CRxLinkThread::ThreadBegin() {
    // The window objects of the original thread (frame and status window) belong to the
    // desktop UI; a headless link needs only its apartment, queue and timer.
}

void CRxLinkThread::ThreadEnd() {
    link_disconnect();
}

bool CRxLinkThread::Stop(int timeout_ms) {
    stopping_.store(true);
    // quit_ is only ever touched on the link thread. The loop sees it after the work that is
    // running now returns.
    queue_.Post([this] { quit_ = true; });
    std::unique_lock lock(end_mu_);
    // On time-out the thread runs on and is not joined; the owner can then Abandon.
    if (!end_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return ended_; }))
        return false;
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return true;
}

bool CRxLinkThread::ended() const {
    std::lock_guard lock(end_mu_);
    return ended_;
}

// orphaned_ is set under model_mu_, the lock WithModel holds while it runs its body. Once Abandon
// returns, no model access is in progress and none follows. A detached thread keeps the link alive
// through its own reference.
void CRxLinkThread::Abandon() {
    stopping_.store(true);
    queue_.Post([this] { quit_ = true; });
    {
        std::lock_guard lock(model_mu_);
        orphaned_ = true;
    }
    if (!thread_.joinable()) return;
    if (ended())
        thread_.join();
    else
        thread_.detach();  // the thread holds the link until its end
}

void CRxLinkThread::BeginManual() {
    // Held until EndManual, which makes the calling thread the link's thread.
    manual_scope_ = std::make_unique<ApartmentScope>(queue_.Poster());
    ThreadBegin();
}

void CRxLinkThread::Tick() {
    OnTimer();
}

// Loops until a pass runs nothing, so work posted by work that just ran also runs.
size_t CRxLinkThread::RunPending() {
    size_t n = 0;
    while (size_t ran = queue_.RunPending()) n += ran;
    return n;
}

// stopping_ is set first, so work codes and callbacks are ignored during the disconnect; the
// apartment goes only after it.
void CRxLinkThread::EndManual() {
    stopping_.store(true);
    ThreadEnd();
    manual_scope_.reset();
    std::lock_guard lock(end_mu_);
    ended_ = true;
}

// ---- work codes ----

void CRxLinkThread::PostWork(uint64_t code, std::shared_ptr<WriteCompletion> completion) {
    // The completion is held by the queued item until OnLinkNotify runs.
    queue_.Post(
        [this, code, completion = std::move(completion)] { OnLinkNotify(code, completion); });
}

void CRxLinkThread::OnLinkNotify(uint64_t code,
                                 const std::shared_ptr<WriteCompletion>& completion) {
    // Once stopping_ is set, every code is dropped, queued write completions included. Unknown
    // codes do nothing.
    if (stopping_) return;
    switch (code) {
        case kLinkShutdownRequest:
            LogDa(Tr("Server Notify:Shutdown"));
            link_disconnect();
            break;
        case kLinkEvents:
            take_events();
            break;
        case kLinkWrites:
            DistributeWrites();
            break;
        case kLinkWriteComplete:
            if (completion) OnWriteCompletion(*completion);
            break;
        default:
            break;
    }
}

// ---- timer ----

void CRxLinkThread::OnTimer() {
    TimerStep();
    PublishGroupStates();
}

// The snapshot is built outside the lock, so readers in GroupStates wait only for the move.
void CRxLinkThread::PublishGroupStates() {
    std::vector<LinkGroupState> states;
    states.reserve(groups_.size());
    for (const auto& group : groups_)
        states.push_back(
            {group->has_connection_point(), group->has_item_mgt(), group->item_count()});
    std::lock_guard lock(group_states_mu_);
    group_states_ = std::move(states);
}

std::vector<LinkGroupState> CRxLinkThread::GroupStates() const {
    std::lock_guard lock(group_states_mu_);
    return group_states_;
}

void CRxLinkThread::TimerStep() {
    if (stopping_) return;
    // While disconnected, a connect is tried on every 500 ms tick.
    if (!connected_ && !link_connect()) return;
    if (groups_created_) {
        const uint64_t now = Now();
        // Ticks come every 500 ms but the checks run at most once a second. For example, ticks at
        // 10.0 s and 10.5 s both read Now() = 10, so the second returns here.
        if (now == last_second_) return;
        last_second_ = now;
        link_status_check();
        if (!groups_created_ || stopping_) return;  // the check disconnected
        for (auto& group : groups_) {
            group->retry_add_items();
            group->general_interrogation();
        }
        return;
    }
    if (delay_end_ != 0 && Now() < delay_end_) {
        LogDa("Start...");
        return;
    }
    // The flag is set before creation, so an interrupted or failed creation is not retried tick
    // after tick. Without a DA server, only the once-a-second checks run.
    groups_created_ = true;
    if (!server_) return;
    CreateGroups();
}

void CRxLinkThread::CreateGroups() {
    LogDa("Get Status ...");
    OPCSERVERSTATUS status;
    const HRESULT hr = server_->GetStatus(&status);
    if (stopping_) return;
    // A failed status is only logged; the groups are still created.
    if (FAILED(hr)) {
        LogDa("Get Status failed.");
    } else {
        // The baseline against which DaStatusCheck detects a server restart.
        server_start_time_ = status.ftStartTime;
        if (status.dwServerState == OPC_STATUS_RUNNING)
            LogDa(FormatText("Get status. Code:%08X", static_cast<unsigned>(hr)));
        else
            LogDa(FormatText("Connect success, but server status can't fetch. State:%08X",
                             static_cast<unsigned>(status.dwServerState)));
    }
    for (size_t i = 0;; ++i) {
        // A server call may outlast the owner, who frees the device once it let go: the device
        // is read only under the model lock, never across a call.
        std::unique_ptr<CRxLinkGroup> group;
        // A false result means the owner let go, and creation stops at once.
        if (!WithModel([&] {
                if (i >= device_.groups.size()) return;
                auto& db_group = static_cast<CDbGroup&>(*device_.groups[i]);
                group =
                    std::make_unique<CRxLinkGroup>(*this, db_group, static_cast<OPCHANDLE>(i + 1));
            }))
            return;
        // The group stays null once i passes the last device group.
        if (!group) break;
        LogDa(FormatText("Add Group: %s ...", group->name().c_str()));
        group->create_opc_group();
        // Listed before anything else can stop us, so the disconnect removes it from the server.
        CRxLinkGroup& added = *groups_.emplace_back(std::move(group));
        if (stopping_) return;
        added.add_items();
        if (stopping_) return;
    }
    // Cleared only after every group was added, which re-arms apply_fault_action. A return on
    // stopping leaves it as it was.
    fault_handled_ = 0;
    LogDa("Connect Completed.");
}

// ---- logging, hand-over, counters ----

void CRxLinkThread::LogDevice(const std::string& text) {
    LinkLog(&log_queue_, settings_.name, text);
}
void CRxLinkThread::LogDa(const std::string& text) {
    LinkLog(&log_queue_, settings_.da_progid, text);
}
void CRxLinkThread::LogAe(const std::string& text) {
    LinkLog(&log_queue_, ae_source_, text);
}

HRESULT CRxLinkThread::SetProxySecurity(IUnknown* itf) {
    return da_.SetProxySecurity(itf);
}

void CRxLinkThread::PostMain(uint64_t code) {
    // The injected post_main is used when it is set; otherwise the process-wide message post is
    // used.
    if (services_.post_main)
        services_.post_main(kMsgOpc, code, 0);
    else
        PostMainMessage(kMsgOpc, code, 0);
}

bool CRxLinkThread::HandOver(std::unique_ptr<ChangeBatch> batch, uint64_t code) {
    if (!batch || batch->empty() || stopping_ || !services_.updates) return false;
    // The push and the notice happen together under one lock, or not at all after Abandon. The
    // main thread is told only when the batch is already in the pool.
    return WithModel([&] {
        services_.updates->Push(std::move(batch));
        PostMain(code);
    });
}

void CRxLinkThread::NoteCallback(bool read_complete, size_t values) {
    // This time is what the time-out mode of DaStatusCheck measures.
    last_callback_time_ = Now();
    if (read_complete) {
        read_callbacks_.fetch_add(1, std::memory_order_relaxed);
        read_values_.fetch_add(values, std::memory_order_relaxed);
    } else {
        data_callbacks_.fetch_add(1, std::memory_order_relaxed);
        data_values_.fetch_add(values, std::memory_order_relaxed);
    }
}

void CRxLinkThread::NoteData() {
    last_data_time_ = Now();
}

LinkCounters CRxLinkThread::Counters() const {
    // Each counter is loaded on its own, so a snapshot taken during callbacks can mix counts.
    return LinkCounters{data_callbacks_.load(), data_values_.load(), read_callbacks_.load(),
                        read_values_.load()};
}

}  // namespace kestrel

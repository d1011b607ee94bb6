// The link's health check every 10 seconds, its two fault detections and the fault action.
#include "common/format.h"
#include "kestrel/core/messages.h"
#include "kestrel/opc/link/link_update_drain.h"
#include "kestrel/opc/link/rx_link_thread.h"
#include "kestrel/tagdb/base_model.h"
#include "kestrel/tagdb/change_batch.h"

namespace kestrel {

namespace {
constexpr uint64_t kStatusCheckSec = 10;
}

void CRxLinkThread::link_status_check() {
    const uint64_t now = Now();
    if (now - last_check_ < kStatusCheckSec) return;
    last_check_ = now;
    if (!connected_) return;
    if (ae_server_ && !AeStatusCheck()) return;
    if (server_) DaStatusCheck();
}

bool CRxLinkThread::AeStatusCheck() {
    LogDa("Get AEServer Status ...");
    OPCEVENTSERVERSTATUS status;
    const HRESULT hr = ae_server_->GetStatus(&status);
    if (stopping_) return false;
    if (FAILED(hr)) {
        LogAe("AEServer Get Status failed.");
        if (independent_ae_) {
            ReleaseAe();
            reopen_ae();
            return true;
        }
        Fault();
        return false;
    }
    if (status.dwServerState == OPCAE_STATUS_RUNNING)
        LogDa(FormatText("AEServer Get status. Code:%08X", static_cast<unsigned>(hr)));
    else
        LogDa(FormatText("Connect success, but aeserver status can't fetch. State:%08X",
                         static_cast<unsigned>(status.dwServerState)));
    return true;
}

void CRxLinkThread::DaStatusCheck() {
    if (settings_.fault_detect == 1) {
        OPCSERVERSTATUS status;
        const HRESULT hr = server_->GetStatus(&status);
        if (stopping_) return;
        bool fault = FAILED(hr);
        if (!fault) {
            if (!server_start_time_.IsZero() && server_start_time_ != status.ftStartTime) {
                LogDa("Detect Server restarted!");
                fault = true;
            }
            server_start_time_ = status.ftStartTime;
        }
        if (fault) Fault();
        return;
    }
    if (settings_.fault_detect == 0) {
        // Signed: a negative time-out is already passed, it must not wrap to one never reached.
        const int64_t silent = static_cast<int64_t>(Now() - last_callback_time_);
        if (silent <= static_cast<int64_t>(settings_.fault_timeout)) return;
        Fault();
    }
}

void CRxLinkThread::Fault() {
    if (settings_.fault_action != 0) apply_fault_action();
    link_disconnect();
}

// The tags belong to the main thread: the fault goes there as one item of pool 1, in order with
// the value batches, so a value that was received before the fault can never be applied after
// it, and one received after the reconnect never before it.
void CRxLinkThread::apply_fault_action() {
    if (fault_handled_ != 0) return;
    fault_handled_ = Now();
    const int32_t action = settings_.fault_action;
    if (action != kFaultKeepValue && action != kFaultZeroValue) return;
    auto batch = std::make_unique<ChangeBatch>();
    for (auto& group : groups_) {
        for (const auto& item : group->items())
            batch->AddAction(&group->db_group(), item->tag, static_cast<uint8_t>(action));
    }
    if (batch->empty() || stopping_ || !services_.updates) return;
    WithModel([&] {
        PushFaultAction(*services_.updates, std::move(batch));
        PostMain(kOpcDataChange);
    });
}

}  // namespace kestrel

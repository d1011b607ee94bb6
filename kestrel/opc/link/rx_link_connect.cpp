// Connecting and disconnecting a link: the process gate, class ids, server creation with its
// eight interface requests, the AE server and subscription, and the orderly release.
#include <algorithm>

#include "common/format.h"
#include "common/platform/process.h"
#include "kestrel/core/i18n.h"
#include "kestrel/core/metrics.h"
#include "kestrel/opc/connection_point.h"
#include "kestrel/opc/link/rx_link_thread.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {

namespace {

// Seconds between connection attempts, measured with Now(), which counts seconds here like
// delay_load.
constexpr uint64_t kConnectRetrySec = 30;
// Retry interval while the watched process is missing or its start delay runs; shorter, so the
// gate is checked again soon.
constexpr uint64_t kProcessRetrySec = 5;

bool EndsWithNoCase(const std::string& s, std::string_view tail) {
    if (s.size() < tail.size()) return false;
    // Compares the last tail.size() characters of s; the casts to unsigned char keep tolower
    // defined for bytes above 127.
    return std::equal(tail.begin(), tail.end(), s.end() - static_cast<ptrdiff_t>(tail.size()),
                      [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

}  // namespace

// The configured process name as the Windows rule looks for it: a name of more than four
// characters gets ".exe" appended unless it ends in it. platform::IsProcessRunning ignores a
// trailing ".exe" on either side, so Linux program names match as well.
std::string ProcessNameToFind(const std::string& configured) {
    // Example: "Server" becomes "Server.exe"; "Srv.EXE" and "abc" (four characters or fewer) stay
    // as they are.
    if (configured.size() > 4 && !EndsWithNoCase(configured, ".exe")) return configured + ".exe";
    return configured;
}

// Gate before each connection attempt: true at once when process waiting is off; otherwise the
// process must be running and, with delay_load set, must have been seen for delay_load seconds.
bool CRxLinkThread::wait_for_server() {
    if (!settings_.wait_process) return true;
    const std::string name = ProcessNameToFind(settings_.process_name);
    if (!platform::IsProcessRunning(name)) {
        LogDevice(
            FormatText("检测进程:%s 不存在,原因:配置为检测进程启动后开始连接.", name.c_str()));
        return false;
    }
    if (settings_.delay_load > 0) {
        const uint64_t now = Now();
        // The first sighting starts the delay; later calls measure from that moment.
        if (process_seen_ == 0) process_seen_ = now;
        // Example: delay_load 20 with the process first seen at 100: calls at 105 and 110 return
        // false, and the call at 120 passes.
        if (now - process_seen_ < static_cast<uint64_t>(settings_.delay_load)) return false;
        LogDevice("延时启动等待结束,进入连接...");
    }
    // Cleared on success, so a later reconnect waits the full delay again.
    process_seen_ = 0;
    return true;
}

// Called repeatedly; it returns at once while connected and makes at most one attempt per
// kConnectRetrySec. connected_ is set only after the server, its interfaces, the shutdown advise
// and the AE subscription are in place.
bool CRxLinkThread::link_connect() {
    if (connected_) return true;
    const uint64_t now = Now();
    if (now - last_connect_ < kConnectRetrySec) return false;
    if (!wait_for_server()) {
        // Backdates the last attempt so the next one comes kProcessRetrySec later: with now 100,
        // last_connect_ becomes 75, and at 105 the gap 105 − 75 = 30 passes the check.
        last_connect_ = now - (kConnectRetrySec - kProcessRetrySec);
        return false;
    }
    // Set before the credential check and creation, so a failed attempt waits the full interval.
    last_connect_ = now;
    // The credentials are offered only for a different user; an empty password in place of one
    // that cannot be read would log in wrongly (or lock the account), so the link waits for the
    // user to enter it again.
    if (settings_.diff_user && settings_.password_unreadable) {
        // Reported only the first time; later attempts return false without logging.
        if (!password_reported_) {
            LogDevice(
                FormatText("Device %s not connected: the stored password cannot be read on "
                           "this machine.",
                           settings_.name.c_str()));
        }
        password_reported_ = true;
        return false;
    }
    LogDevice("Open...");
    // A bad DA class id ends the attempt; an AE class id that fails to resolve does not.
    if (!ResolveClassIds()) return false;
    // The endpoint is rebuilt from settings_ on every attempt, before any creation uses it.
    da_.SetEndpoint({settings_.node, settings_.diff_user, settings_.account, settings_.domain,
                     settings_.password});

    // On failure both the DA requests and any AE server kept so far are released, so the next
    // attempt starts empty.
    if (!CreateServer()) {
        da_.Release();
        ReleaseAe();
        return false;
    }
    if (stopping_) return false;
    // The shutdown advise needs the connection point container, and events need an AE server, and
    // the server may give neither.
    if (container_) AdviseShutdown();
    if (ae_server_) SubscribeEvents();

    LogDevice("Connect Success.");
    // delay_end_ records when the load delay ends, in Now() seconds; zero means no delay.
    if (settings_.delay_load >= 1) {
        delay_end_ = Now() + static_cast<uint64_t>(settings_.delay_load);
        LogDevice(FormatText("Delay load... Need Wait:%d seconds.", settings_.delay_load));
    } else {
        delay_end_ = 0;
    }
    connected_ = true;
    if (metrics_) metrics_->NoteConnected(true);
    return true;
}

// Resolves the DA and AE class ids independently. A DA id is needed only when one is configured;
// with none, no DA server is created and only the AE server can be.
bool CRxLinkThread::ResolveClassIds() {
    da_resolved_ = false;
    if (!settings_.da_progid.empty() || !settings_.da_clsid.empty()) {
        da_resolved_ = ResolveClassId(settings_.da_progid, settings_.da_clsid, &da_clsid_);
        if (!da_resolved_) {
            LogDa("Failed. da classid error. remote node need clsid.");
            return false;
        }
    }
    // An AE id that fails to resolve is not logged; ae_resolved_ stays false and no independent AE
    // server is tried.
    ae_resolved_ = false;
    if (!settings_.ae_progid.empty() || !settings_.ae_clsid.empty())
        ae_resolved_ = ResolveClassId(settings_.ae_progid, settings_.ae_clsid, &ae_clsid_);
    return true;
}

// Creates the DA server if its id resolved and takes its AE interface if it has one, otherwise
// tries the independent AE server. It then sets proxy security and copies the interfaces into
// members. False only when the DA server could not be created.
bool CRxLinkThread::CreateServer() {
    if (da_resolved_) {
        HRESULT hr = S_OK;
        const DaConnectFailure failure = da_.CreateServer(da_clsid_, &hr);
        if (failure == DaConnectFailure::kCreate) {
            // Remote failures name the CLSID text and the hex code, local ones the ProgID.
            if (da_.remote()) {
                LogDa(FormatText("CoCreateInstanceEx failed:%X CLSID=%s %s",
                                 static_cast<unsigned>(hr), settings_.da_clsid.c_str(),
                                 error_text("Info:", hr).c_str()));
            } else {
                LogDa(error_text(
                    FormatText("CoCreateInstanceEx Failed, %s", settings_.da_progid.c_str()), hr));
            }
            return false;
        }
        if (failure == DaConnectFailure::kServerInterface) {
            LogDa((da_.remote() ? "MultiQI-OPCServer: " : "MultiQI: ") + HresultMessage(hr));
            return false;
        }
        // A DA server that also answers IOPCEventServer serves events itself, kept as not
        // independent.
        if (auto ae = da_.Get<IOPCEventServer>(kDaEventServer)) {
            KeepAeServer(std::move(ae), false);
            LogDa("AE Server Support.");
        }
    }
    // The independent AE server is tried only when the DA server gave none; its failure does not
    // fail the connection.
    if (ae_resolved_ && !ae_server_) CreateIndependentAe();
    // Each interface that cannot take the other user's credentials is logged, but the connection
    // goes on.
    for (const HRESULT hr : da_.SecureRequests())
        LogDa(FormatText("MULTI_QI failed:%X", static_cast<unsigned>(hr)));
    // Copied after SecureRequests has set proxy security on the slots; slots the server did not
    // supply give null.
    server_ = da_.Get<IOPCServer>(kDaServer);
    common_ = da_.Get<IOPCCommon>(kDaCommon);
    container_ = da_.Get<IConnectionPointContainer>(kDaContainer);
    public_groups_ = da_.Get<IOPCServerPublicGroups>(kDaPublicGroups);
    persist_file_ = da_.Get<IPersistFile>(kDaPersistFile);
    return true;
}

void CRxLinkThread::KeepAeServer(ComPtr<IOPCEventServer> ae, bool independent) {
    ae_server_ = std::move(ae);
    independent_ae_ = independent;
}

// Creates the AE class on the same endpoint as the DA server, asking only for IOPCEventServer.
bool CRxLinkThread::CreateIndependentAe() {
    MULTI_QI qi;
    qi.pIID = &IOPCEventServer::iid;
    HRESULT hr = da_.Create(ae_clsid_, 1, &qi);
    // A successful creation can still deny the one interface, so the request's own code decides.
    if (SUCCEEDED(hr)) hr = qi.hr;
    ComPtr<IOPCEventServer> ae = MultiQiAs<IOPCEventServer>(qi);
    if (FAILED(hr) || !ae) {
        LogAe(FormatText("AEServer create failed! Err:%08X", static_cast<unsigned>(hr)));
        return false;
    }
    KeepAeServer(std::move(ae), true);
    LinkLog(&log_queue_, settings_.ae_progid, "Independent AE Server support");
    // The same condition as SecureRequests: proxy security is set only when remote and for another
    // user.
    if (da_.remote() && settings_.diff_user) {
        const HRESULT sec = SetProxySecurity(ae_server_.Get());
        if (FAILED(sec)) LogDa(FormatText("MULTI_QI failed:%X", static_cast<unsigned>(sec)));
    }
    return true;
}

// Any failed step leaves shutdown_cookie_ as it was and the link without shutdown notices.
void CRxLinkThread::AdviseShutdown() {
    SetProxySecurity(container_.Get());
    ComPtr<IConnectionPoint> point;
    if (FAILED(container_->FindConnectionPoint(IOPCShutdown::iid, point.ReleaseAndGetAddressOf())))
        return;
    shutdown_sink_ = MakeCom<COPCShutdownSink>(this);
    DWORD cookie = 0;
    if (SUCCEEDED(point->Advise(shutdown_sink_.As<IUnknown>().Get(), &cookie)))
        shutdown_cookie_ = cookie;
}

// Creates an event subscription and advises an event sink on its connection point. Each failure
// stops quietly, leaving the link connected without events.
void CRxLinkThread::SubscribeEvents() {
    DWORD revised_buffer = 0, revised_max = 0;
    const HRESULT hr = ae_server_->CreateEventSubscription(
        TRUE, 0, 0, subscription_handle_, IOPCEventSubscriptionMgt::iid, subscription_.PutVoid(),
        &revised_buffer, &revised_max);
    if (FAILED(hr) || !subscription_) return;
    if (FAILED(subscription_.As(&subscription_container_))) return;
    LogAe(Tr("AE Connect Point support."));
    SetProxySecurity(subscription_container_.Get());
    ComPtr<IConnectionPoint> point;
    if (FAILED(subscription_container_->FindConnectionPoint(IOPCEventSink::iid,
                                                            point.ReleaseAndGetAddressOf())))
        return;
    event_sink_ = MakeCom<COPCEventSink>(this);
    DWORD cookie = 0;
    if (SUCCEEDED(point->Advise(event_sink_.As<IUnknown>().Get(), &cookie))) event_cookie_ = cookie;
}

// Reverse of SubscribeEvents: unadvise while the container is still held, detach the sink from
// this thread, then drop the interfaces.
void CRxLinkThread::ReleaseAe() {
    UnadviseAt(subscription_container_.Get(), IOPCEventSink::iid, event_cookie_);
    if (event_sink_) event_sink_->Detach();
    event_sink_ = nullptr;
    subscription_container_ = nullptr;
    subscription_ = nullptr;
    ae_server_ = nullptr;
}

// Recreates only an independent AE server, and only when none is held.
void CRxLinkThread::reopen_ae() {
    if (ae_server_) return;
    LogDevice("AEServer Reopen...");
    if (ae_resolved_ && CreateIndependentAe()) SubscribeEvents();
    LogDevice("AEServer Reconnect Success.");
}

// Only posts kLinkShutdownRequest; the disconnect happens when the link handles that item.
void CRxLinkThread::OnShutdownRequest() {
    PostWork(kLinkShutdownRequest);
}

// connected_ is cleared first, so a second call returns at once. Teardown follows dependencies:
// shutdown advise, OPC groups, pending writes, AE, server interfaces, DA requests, then the group
// list.
void CRxLinkThread::link_disconnect() {
    if (!connected_) return;
    connected_ = false;
    if (metrics_) metrics_->NoteConnected(false);
    groups_created_ = false;
    LogDa(Tr("Shutdown..."));
    // Uses container_ before it is released below.
    UnadviseAt(container_.Get(), IOPCShutdown::iid, shutdown_cookie_);
    if (shutdown_sink_) shutdown_sink_->Detach();
    shutdown_sink_ = nullptr;
    // Groups are removed while server_ is still held.
    for (auto& group : groups_) group->remove_opc_group();
    // Unfinished writes are answered before the server interfaces go.
    AnswerUnfinishedWrites();
    ReleaseAe();
    server_ = nullptr;
    container_ = nullptr;
    common_ = nullptr;
    persist_file_ = nullptr;
    public_groups_ = nullptr;
    // Drops the interfaces still held in da_'s request slots.
    da_.Release();
    LogDevice(Tr("Shutdown...complete."));
    groups_.clear();
    // Publishes the now empty group list for the status window.
    PublishGroupStates();
}

}  // namespace kestrel

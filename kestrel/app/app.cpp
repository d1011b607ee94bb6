#include "kestrel/app/app.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/comm_space.h"
#include "common/format.h"
#include "common/platform/msg_socket.h"
#include "common/platform/named_lock.h"
#include "common/platform/process.h"
#include "common/platform/runtime_dir.h"
#include "common/platform/shared_memory.h"
#include "kestrel/app/browse_connections.h"
#include "kestrel/app/runtime_control.h"
#include "kestrel/app/service_notify.h"
#include "kestrel/app/update_handoff.h"
#include "kestrel/channels/channel_set.h"
#include "kestrel/channels/http/ht_channel.h"
#include "kestrel/channels/http/ht_metrics_server.h"
#include "kestrel/core/i18n.h"
#include "kestrel/core/journal.h"
#include "kestrel/core/messages.h"
#include "kestrel/core/metrics.h"
#include "kestrel/events/event_store.h"
#include "kestrel/opc/link/link_update_drain.h"
#include "kestrel/opc/link/rx_link_factory.h"
#ifdef KESTREL_HAS_OPCUA
#include "kestrel/opc/ua_link/ua_link_factory.h"
#endif
#include "kestrel/project/app_settings.h"
#include "kestrel/project/column_widths.h"
#include "kestrel/project/edit_project.h"
#include "kestrel/project/file_result.h"
#include "kestrel/project/point_table.h"
#include "kestrel/project/project_list.h"
#include "kestrel/project/recent_settings.h"
#include "kestrel/remote_monitor/rm_client_mgr.h"
#include "kestrel/tagdb/data_change_drain.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/object_pool.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/update/update_link.h"
#include "kestrel/write_route/write_audit.h"
#include "opcsim/sim_server.h"

namespace kestrel {

namespace {

std::atomic<bool> g_exiting{false};
constexpr const char* kSystemSource = "系统";
constexpr int kTickMs = 50;
// The longest the main thread waits for the heartbeat block's lock (at start and at exit; the
// beat itself never waits): the Modbus server and the service watchdog run on this thread.
constexpr int kMainThreadLockWaitMs = 200;

// Headless there is nobody to ask: questions are answered No and dialogs cancelled; notices go to
// the message window's rows and the log.
class HeadlessUser : public IRuntimeUser {
  public:
    explicit HeadlessUser(COutputWnd& wnd) : wnd_(wnd) {}
    bool AskYesNo(const std::string&) override { return false; }
    void Notify(const std::string& source, const std::string& text) override {
        wnd_.Notify(source, text, true);
    }
    bool EditChannelSettings(ChannelSettings&) override { return false; }
    void Refresh() override {}

  private:
    COutputWnd& wnd_;
};

// False when the file does not exist.
bool ReadWholeFile(const std::string& file, std::string* text) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return false;
    std::ifstream in(file, std::ios::binary);
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

bool IsExiting() {
    return g_exiting.load();
}

CKestrelApp::CKestrelApp(const AppOptions& options, IMainLoop& loop)
    : options_(options), loop_(loop) {
    clock_ = std::make_unique<CSysClock>();
    // Started by systemd with its output going to the journal: records go there as entries.
    if (options_.headless && IsJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO))
        journal_ = std::make_unique<CJournalWriter>();
    pool1_ = std::make_unique<CXObjectPool>(10000);
    pool2_ = std::make_unique<CXObjectPool>(10000);
    paths_ = platform::DeriveProgramPaths(platform::ResolveHome(options.home), "kestrel");
    std::error_code ec;
    std::filesystem::create_directories(paths_.project_dir, ec);
    settings_ = std::make_unique<CAppSettings>();
    edit_ = std::make_unique<CEditProject>(paths_.project_dir);
    widths_ = std::make_unique<CColumnWidthTable>();
    browse_ = std::make_unique<CBrowseConnections>(paths_.exe_dir + "/pki");
    db_ = std::make_unique<CDb>(paths_.project_dir);
    run_channels_ = std::make_unique<ChannelSet>();
    recent_ = std::make_unique<CRecentSettings>();
    comm_space_ = std::make_unique<CCommSpace>(paths_.directory_key);
    events_ = std::make_unique<CEventStore>();
    update_drain_ = std::make_unique<CLinkUpdateDrain>();
    link_services_ = std::make_unique<LinkServices>();
    link_services_->updates = pool1_.get();
    link_services_->events = events_.get();
    link_services_->pki_dir = paths_.exe_dir + "/pki";
    db_->SetLinkFactory([services = link_services_.get()](CDbDevice& d) {
#ifdef KESTREL_HAS_OPCUA
        if (d.kind == kDeviceKindUa) return CreateUaLink(d, *services);
#endif
        return CreateRxLink(d, *services);
    });
    headless_user_ = std::make_unique<HeadlessUser>(message_wnd_);
    user_ = headless_user_.get();
    runtime_ = std::make_unique<CRuntimeControl>(*edit_, *db_, *run_channels_, RunChannelContext(),
                                                 *headless_user_);
    runtime_->SetBeforeStartHandler([this] { FollowSimulationFile(); });
    runtime_->SetAppliedHandler([this] { FollowMetricsPort(); });
    loop_.SetMessageHandler([this](uint32_t msg, uint64_t w, uint64_t l) { OnMessage(msg, w, l); });
    SetMainLoop(&loop_);
}

CKestrelApp::~CKestrelApp() {
    if (!shut_down_) Shutdown(files_read_);
    GeneralLogQueue().SetNotify(nullptr);
    SetMainLoop(nullptr);
    // Destruction order of the owned components: pools, models with their channels, settings.
    runtime_.reset();
    pool1_.reset();
    pool2_.reset();
    edit_.reset();
    run_channels_.reset();
    db_.reset();
    sim_server_.reset();  // after the links that used it
    recent_.reset();
    clock_.reset();
}

void CKestrelApp::SetWindow(IAppWindow* window, IRuntimeUser* user) {
    window_ = window;
    user_ = user != nullptr ? user : headless_user_.get();
    runtime_->SetUser(*user_);
}

CKestrelApp::Init CKestrelApp::InitInstance() {
    // One gateway per home: a second start asks the first to come forward and ends quietly.
    instance_lock_ = std::make_unique<platform::CNamedLock>(paths_.instance_key);
    if (instance_lock_->Open() != 0) {
        std::fprintf(stderr, "kestrel: cannot create the single-instance lock %s: %s\n",
                     instance_lock_->Path().c_str(),
                     platform::RuntimeProblem(instance_lock_->Error()).c_str());
        return Init::kFail;
    }
    if (!instance_lock_->TryLock()) {
        // A lock held by no gateway that answers is a failure, not a second start.
        if (platform::PostProgramMessage(paths_.window_property, kMsgActivate, 0, 0) != 0) {
            std::fprintf(stderr,
                         "kestrel: the single-instance lock %s is held, but no gateway of this "
                         "home answers\n",
                         instance_lock_->Path().c_str());
            return Init::kFail;
        }
        std::fprintf(stderr,
                     "kestrel: a gateway of this home runs already; it was asked to come "
                     "forward\n");
        return Init::kEndNow;
    }
    if (RunUpdateHandOff(paths_.exe_dir, platform::OwnExecutablePath(), options_.headless) == 0) {
        g_exiting = true;
        return Init::kEndNow;
    }
    // Defaults are written for a missing file; a damaged one is logged and left for the user
    // to repair, since writing over it would lose what it held.
    if (settings_->Load(paths_.exe_dir) == kFileUnreadable) settings_->Save(paths_.exe_dir);
    LoadLanguage(paths_.exe_dir, settings_->language_id, LocaleFromEnvironment());
    recent_->Load(paths_.exe_dir + "/data");
    return Init::kRun;
}

void CKestrelApp::OpenProgramMessages() {
    receiver_ = std::make_unique<platform::CMessageReceiver>();
    if (receiver_->Bind(paths_.window_property) == 0) {
        receiver_watch_ = loop_.WatchReadable(receiver_->Fd(), [this] { ReadProgramMessages(); });
        return;
    }
    Log(kLogError, kSystemSource,
        FormatText("Program messages cannot be received as %s: %s", paths_.window_property.c_str(),
                   platform::RuntimeProblem(receiver_->Error()).c_str()));
}

void CKestrelApp::ReadProgramMessages() {
    std::vector<platform::ProgramMessage> msgs;
    receiver_->Receive(msgs);
    for (const auto& m : msgs) OnMessage(m.msg, m.wparam, m.lparam);
}

void CKestrelApp::StartWatchdog() {
    // A second watchdog refuses itself, so a running one is no failure; a missing program is.
    const std::string program = platform::ProgramBesideSelf("kestrelwatch");
    std::vector<std::string> args = {"--home", paths_.exe_dir};
    if (options_.headless) args.push_back("--headless");
    if (program.empty() || platform::SpawnDetached(program, args) != 0) {
        Log(kLogWarning, kSystemSource,
            FormatText("看门狗程序 %s 无法启动.",
                       program.empty() ? "kestrelwatch" : program.c_str()));
    }
}

bool CKestrelApp::StartUp() {
    // 1.
    if (options_.start_watchdog) StartWatchdog();
    // 2. A gateway that cannot be watched does not run.
    if (const int r = comm_space_->Open(); r != 0) {
        std::fprintf(stderr, "kestrel: cannot open the heartbeat block %s (lock %s): %s\n",
                     platform::SharedBlockPath(CCommSpace::BlockName(paths_.directory_key)).c_str(),
                     platform::LockFilePath(CCommSpace::LockName(paths_.directory_key)).c_str(),
                     r == -2 ? "it cannot be mapped"
                             : "it cannot be created or opened, or belongs to another user");
        Shutdown(false);
        return false;
    }
    // 3. Our "window handle" is the pid; the log queue notifies the output pane.
    comm_space_->SetLockWait(kMainThreadLockWaitMs);
    OpenProgramMessages();
    comm_space_->SetGatewayWindow(static_cast<uint32_t>(getpid()));
    GeneralLogQueue().SetNotify([this] { loop_.Post(kMsgLog, 0, 0); });
    // 4.
    const std::string welcome = Tr("启动... 欢迎使用CorvinaKestrel OPC桥接网关.");
    Log(0, kSystemSource, welcome);
    message_wnd_.Notify(kSystemSource, welcome, false);
    // Every write from now on leaves its audit record in the home.
    WriteAudit().Open(paths_.exe_dir + "/log");
    // 5. The update client, when kestrel.xml names a server.
    update_link_ = StartUpdateLink(loop_, settings_->update, paths_.exe_dir + "/" + kUpdateFolder);
    // 6. Both models and the column widths.
    LoadEditModel(*edit_);
    LoadRunProject();
    LoadColumnWidths(paths_.project_dir, *widths_);
    files_read_ = true;
    // 8. Index, links, channels.
    db_->BuildIndex();
    FollowSimulationFile();
    db_->StartLinks();
    run_channels_->StartAll(RunChannelContext());
    FollowMetricsPort();
    StartRemoteMonitor();
    // 11. The 50 ms duty.
    last_uptime_sec_ = CSysClock::UptimeSec();
    timer_id_ = loop_.AddTimer(kTickMs, [this] { PeriodicDuty(); });
    NotifyServiceReady();
    return true;
}

void CKestrelApp::StartRemoteMonitor() {
    RMServerOptions options;
    options.port = settings_->rm_port;
    options.access = settings_->rm_access;
    options.key = settings_->rm_key;
    rm_ = std::make_unique<CRMClientMgr>(*db_, loop_, options, &message_wnd_);
    events_->Subscribe(rm_.get());
    SetWriteResultsHandler([this] {
        if (rm_) rm_->SendWriteResults();
    });
}

int CKestrelApp::SaveChangedSettings() {
    if (!settings_->changed) return 0;
    const int result = settings_->Save(paths_.exe_dir);
    // The port is taken even when the file could not be written: it is what the user chose.
    if (rm_) {
        rm_->SetAccess(settings_->rm_access, settings_->rm_key);
        rm_->CloseListener(settings_->rm_port);
    }
    return result;
}

CRSManager& CKestrelApp::EditModel() {
    return edit_->model;
}

void CKestrelApp::LoadRunProject() {
    std::vector<ChannelSettings> channels;
    LoadRunModelFull(*db_, channels);
    run_channels_->Load(channels);
}

ChannelContext CKestrelApp::RunChannelContext() {
    ChannelContext context;
    context.db = db_.get();
    context.events = events_.get();  // HTTP channels receive every event list
    context.loop = &loop_;
    context.home_dir = paths_.exe_dir;
    return context;
}

void CKestrelApp::FollowMetricsPort() {
    bool http_serves = false;
    for (const auto& channel : run_channels_->active()) {
        http_serves |= channel->kind() == kChannelHttp && channel->enabled() &&
                       (channel->pflg & kHttpServerMode) != 0;
    }
    if (settings_->metrics_port <= 0 || http_serves) {
        metrics_server_.reset();
        return;
    }
    if (!metrics_server_) metrics_server_ = std::make_unique<CHTMetricsServer>();
    metrics_server_->Start(settings_->metrics_address, settings_->metrics_port);
}

void CKestrelApp::FollowSimulationFile() {
    const std::string file = paths_.exe_dir + "/opcsim.xml";
    std::string text;
    const bool present = ReadWholeFile(file, &text);
    if (!present) {
        if (!sim_server_) return;
        sim_server_.reset();
        sim_text_.clear();
        Log(0, kSystemSource, "Simulation OPC server stopped: " + file + " is gone.");
        return;
    }
    if (sim_server_ && text == sim_text_) return;  // the plant runs on undisturbed
    opcsim::SimConfig config;
    std::string error;
    if (!opcsim::ParseSimConfig(text, &config, &error)) {
        Log(kLogWarning, kSystemSource,
            std::string(sim_server_ ? "Simulation OPC server keeps its plant model: "
                                    : "Simulation OPC server not started: ") +
                file + ": " + error);
        return;
    }
    opcsim::SimOptions options;
    options.realTime = true;
    // The old server goes first: its end removes the class registration the new one makes.
    const bool restarted = sim_server_ != nullptr;
    sim_server_.reset();
    sim_server_ = std::make_unique<opcsim::SimServer>(std::move(config), options);
    sim_text_ = std::move(text);
    Log(0, kSystemSource,
        (restarted ? "Simulation OPC server restarted with " : "Simulation OPC server serves ") +
            file);
}

void CKestrelApp::PeriodicDuty() {
    const auto started = std::chrono::steady_clock::now();
    const uint64_t now = CSysClock::UptimeSec();
    if (now != last_uptime_sec_) {
        last_uptime_sec_ = now;
        runtime_->ExpireRetired(now);
        comm_space_->Beat();
        NotifyServiceAlive();
        run_channels_->PublishMetrics();
    }
    run_channels_->TickAll();
    if (rm_) rm_->Tick();
    Metrics().tick().Observe(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - started)
                                  .count()));
}

void CKestrelApp::OnMessage(uint32_t msg, uint64_t wparam, uint64_t lparam) {
    (void)lparam;
    switch (msg) {
        case kMsgLog:
            DrainLog();
            break;
        case kMsgOpc:
            if (wparam == kOpcDataChange || wparam == kOpcReadComplete) {
                update_drain_->Drain(*pool1_, *pool2_);
            } else if (wparam == kOpcWriteResults) {
                if (write_results_handler_) write_results_handler_();
            } else if (wparam == kOpcEvents) {
                events_->DistributeEvents();
            }
            break;
        case kMsgUpdate:
            if (wparam == kUpdateDownloaded) {
                const std::string text = Tr("更新下载完成,下次启动将自动升级.");
                Log(0, kSystemSource, text);
                message_wnd_.Notify(kSystemSource, text, true);
            }
            break;
        case kMsgATLink:
            if (update_link_) update_link_->OnLinkMessage(wparam);
            break;
        case kMsgActivate:
            if (window_ != nullptr) {
                window_->Activate();
                break;
            }
            // No window to raise in a headless run; say so, so the second start is visible.
            Log(0, kSystemSource,
                "Another start from this directory was refused; this gateway runs on.");
            break;
        case kMsgCommand:
            if (wparam == kCmdExit) Shutdown();
            break;
        default:
            break;
    }
}

void CKestrelApp::DrainLog() {
    std::vector<PaneRow> rows =
        pane_.Drain(GeneralLogQueue(), static_cast<int64_t>(CSysClock::UptimeSec()));
    if (window_ != nullptr) window_->OnLogRows(rows);
    if (!options_.headless) return;
    for (const PaneRow& r : rows) {
        if (journal_ && journal_->Send(r)) continue;
        std::fputs(PaneRowText(r).c_str(), stderr);
    }
}

void CKestrelApp::SaveConfirmedPointTables() {
    bool unsaved = false;
    for (const auto& device : edit_->model.devices) unsaved |= device->loaded && device->dirty;
    if (!unsaved || !user_->AskYesNo(Tr("是否保存修改过的配置?"))) return;
    for (auto& device : edit_->model.devices) {
        if (device->loaded && device->dirty) SavePointTable(*device);
    }
}

void CKestrelApp::WatchSignals(int signal_fd) {
    loop_.WatchReadable(signal_fd, [this, signal_fd] {
        signalfd_siginfo info{};
        while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM) {
                Shutdown();
            } else if (info.ssi_signo == SIGHUP) {
                ApplyProjectFiles();
            }
        }
    });
}

void CKestrelApp::ApplyProjectFiles() {
    if (shut_down_ || !files_read_) return;
    runtime_->ApplyFiles();
}

bool CKestrelApp::EditState() const {
    return runtime_->EditState();
}

void CKestrelApp::Shutdown(bool write_files) {
    if (shut_down_) return;
    shut_down_ = true;
    // 1.
    if (timer_id_ != 0) loop_.RemoveTimer(timer_id_);
    timer_id_ = 0;
    g_exiting = true;
    NotifyServiceStopping();
    // 2. Tell the watchdog this exit is wanted, then leave the block.
    if (comm_space_->IsOpen()) {
        CCommSpace::Header h{};
        if (comm_space_->ReadHeader(h) == 0 && h.watchdog_window != 0) {
            platform::PostProgramMessage(static_cast<pid_t>(h.watchdog_window), kMsgUpdate,
                                         kWatchdogQuit, 0);
        }
        comm_space_->SetGatewayWindow(0);
        comm_space_->Close();
    }
    // 3.
    if (update_link_) update_link_->Stop();
    if (receiver_watch_ != 0) loop_.Unwatch(receiver_watch_);
    receiver_watch_ = 0;
    if (write_files && files_read_) {
        // 5. Column widths; 6. point tables with unsaved changes, when the user says so; 7. the
        // project list.
        SaveColumnWidths(paths_.project_dir, edit_->model, *db_, *widths_);
        SaveConfirmedPointTables();
        SaveProjectList(*edit_, false);
    }
    // 8, 9. Links and channels. Remote monitor sessions end first; the server object stays
    // until the links have stopped, since a write still in flight answers to it.
    if (rm_) {
        events_->Unsubscribe(rm_.get());
        rm_->Shutdown();
    }
    db_->SignalStop();
    metrics_server_.reset();
    run_channels_->StopAll();
    run_channels_->ReleaseRetired();  // an OPC UA server ends with its sessions
    db_->WaitStopped();
    rm_.reset();
    DrainLog();
    if (window_ != nullptr) window_->OnShutdown();
    loop_.Quit();
}

}  // namespace kestrel

#pragma once
// CKestrelApp: the application object. Owns every long-lived component and runs start-up, the
// 50 ms periodic duty, message handling on the main thread and the ordered shutdown.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/paths.h"
#include "kestrel/core/log.h"
#include "kestrel/core/main_loop.h"
#include "kestrel/core/output_model.h"
#include "kestrel/core/sys_clock.h"

namespace kestrel {

class CAppSettings;
class CATLinkWnd;
class CJournalWriter;
class CHTMetricsServer;
class CCommSpace;
class CDb;
class CRSManager;
class CEditProject;
struct ChannelContext;
class CRecentSettings;
class ChannelSet;
class CXObjectPool;
class CEventStore;
class CLinkUpdateDrain;
class CRMClientMgr;
struct LinkServices;
class CColumnWidthTable;
class CBrowseConnections;
class CRuntimeControl;
class IRuntimeUser;
namespace platform {
class CNamedLock;
class CMessageReceiver;
}  // namespace platform
}  // namespace kestrel
namespace opcsim {
class SimServer;
}
namespace kestrel {

// What the desktop window adds to the application object; a headless run has none. Main thread.
class IAppWindow {
  public:
    virtual ~IAppWindow() = default;
    // Rows just taken from the general log queue, in order (already in the pane model).
    virtual void OnLogRows(const std::vector<PaneRow>& rows) = 0;
    // A second start from this directory asked this gateway to come to the front.
    virtual void Activate() = 0;
    // The shutdown sequence has stopped everything; windows close and the tray icon goes.
    virtual void OnShutdown() = 0;
};

struct AppOptions {
    std::string home;  // --home, else $KESTREL_HOME, else the executable's directory
    bool headless = true;
    bool start_watchdog = true;
};

// Set once when shutdown begins or the program hands over to the updater; never cleared.
bool IsExiting();

class CKestrelApp {
  public:
    // Builds the members in order; creates the project directory. Never fails.
    CKestrelApp(const AppOptions& options, IMainLoop& loop);
    ~CKestrelApp();
    CKestrelApp(const CKestrelApp&) = delete;
    CKestrelApp& operator=(const CKestrelApp&) = delete;

    enum class Init { kRun, kEndNow, kFail };
    // Single instance, update hand-off, settings, recent settings.
    Init InitInstance();
    // Watchdog, heartbeat block, models, index, links, channels, timer. False when start-up
    // failed and the shutdown already ran.
    bool StartUp();
    // Once per 50 ms tick on the main thread.
    void PeriodicDuty();
    // The ordered shutdown; `write_files` is false when start-up failed before reading files.
    void Shutdown(bool write_files = true);
    // SIGHUP: the run model and the run channels are rebuilt from the project files without
    // ending the program, once the files have been read and checked (see CRuntimeControl).
    void ApplyProjectFiles();
    void OnMessage(uint32_t msg, uint64_t wparam, uint64_t lparam);
    // The settings dialog changed a value: the settings file is written and the remote monitor
    // listener closes, to listen on the stored port from the next tick (0 or less: off). 0, or
    // the failed write's result. Nothing happens when no value changed.
    int SaveChangedSettings();
    // SIGINT and SIGTERM run the shutdown, SIGHUP applies the project files: `signal_fd` is a
    // signalfd read on the main loop, so both run on the main thread.
    void WatchSignals(int signal_fd);

    const platform::ProgramPaths& Paths() const { return paths_; }
    CEditProject& EditProject() { return *edit_; }
    CRSManager& EditModel();
    CDb& RunModel() { return *db_; }
    CColumnWidthTable& ColumnWidths() { return *widths_; }
    // The edit devices' browse connections (the tag selection windows use them).
    CBrowseConnections& BrowseConnections() { return *browse_; }
    ChannelSet& RunChannels() { return *run_channels_; }
    CXObjectPool& Pool1() { return *pool1_; }
    CXObjectPool& Pool2() { return *pool2_; }
    CAppSettings& Settings() { return *settings_; }
    CRecentSettings& Recent() { return *recent_; }
    COutputPaneModel& OutputPane() { return pane_; }
    COutputWnd& MessageWindow() { return message_wnd_; }
    // Event lists from the OPC links; consumers subscribe on the main thread.
    CEventStore& Events() { return *events_; }
    // The remote monitor server; null before start-up and after shutdown.
    CRMClientMgr* RemoteMonitor() { return rm_.get(); }
    // The update client; null when kestrel.xml names no update server.
    CATLinkWnd* UpdateLink() { return update_link_.get(); }
    // Runs on the main thread when a link tells that writes completed (the remote monitor sends
    // its answers from here).
    void SetWriteResultsHandler(std::function<void()> handler) {
        write_results_handler_ = std::move(handler);
    }
    CRuntimeControl& Runtime() { return *runtime_; }
    // The desktop window: it answers the questions and draws the log; null returns to headless.
    void SetWindow(IAppWindow* window, IRuntimeUser* user);
    bool Headless() const { return options_.headless; }
    bool EditState() const;
    bool ShutDown() const { return shut_down_; }

    // Prints drained log rows to stderr (headless).
    void DrainLog();

  private:
    void OpenProgramMessages();
    void StartWatchdog();
    void ReadProgramMessages();
    // Serves "<home>/opcsim.xml" with the simulation OPC server when the file exists: at start-up
    // and at every apply, when no link runs. A changed file restarts the server, a removed one
    // stops it, an unchanged one leaves it running; one that cannot be used is logged and the
    // server runs on as it was.
    void FollowSimulationFile();
    // "/metrics" on the settings' own port while no HTTP channel serves it (start-up, apply).
    void FollowMetricsPort();
    // Loads the run model and its channels from the project files.
    void LoadRunProject();
    ChannelContext RunChannelContext();
    // Creates the remote monitor server on the settings' port (listening from the next tick).
    void StartRemoteMonitor();
    // Shutdown: asks once whether the edited point tables are written.
    void SaveConfirmedPointTables();

    AppOptions options_;
    IMainLoop& loop_;
    std::unique_ptr<CSysClock> clock_;
    std::unique_ptr<CXObjectPool> pool1_, pool2_;
    platform::ProgramPaths paths_;
    std::unique_ptr<CAppSettings> settings_;
    std::unique_ptr<CEditProject> edit_;
    std::unique_ptr<CDb> db_;
    std::unique_ptr<ChannelSet> run_channels_;
    std::unique_ptr<CRecentSettings> recent_;
    std::unique_ptr<platform::CNamedLock> instance_lock_;
    std::unique_ptr<platform::CMessageReceiver> receiver_;
    std::unique_ptr<CCommSpace> comm_space_;
    std::unique_ptr<CEventStore> events_;
    std::unique_ptr<LinkServices> link_services_;
    std::unique_ptr<CLinkUpdateDrain> update_drain_;
    std::unique_ptr<opcsim::SimServer> sim_server_;
    std::string sim_text_;  // the opcsim.xml the server runs
    // The views' column widths of both models, by device name; written back at shutdown.
    std::unique_ptr<CColumnWidthTable> widths_;
    std::unique_ptr<CBrowseConnections> browse_;
    std::unique_ptr<CRMClientMgr> rm_;
    std::unique_ptr<IRuntimeUser> headless_user_;
    std::unique_ptr<CRuntimeControl> runtime_;
    std::unique_ptr<CATLinkWnd> update_link_;
    std::unique_ptr<CJournalWriter> journal_;
    // "/metrics" on its own port while that is asked for and no HTTP channel serves it.
    std::unique_ptr<CHTMetricsServer>
        metrics_server_;  // when standard error is the journal's stream
    COutputPaneModel pane_;
    COutputWnd message_wnd_;
    bool files_read_ = false;
    bool shut_down_ = false;
    int timer_id_ = 0;
    int receiver_watch_ = 0;
    uint64_t last_uptime_sec_ = 0;
    std::function<void()> write_results_handler_;
    IAppWindow* window_ = nullptr;
    IRuntimeUser* user_ = nullptr;  // the desktop's, or the headless default
};

}  // namespace kestrel

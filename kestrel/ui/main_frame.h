#pragma once
// CMainFrame: the gateway's one main window. Menu and toolbar with the edit/run switch, the
// navigation pane, the output pane, the view area under its caption bar, the tray icon and the
// close question. It answers the application object's questions (IRuntimeUser) and draws what
// the core hands it (IAppWindow); everything it does to the configuration goes through the
// application object and runtime control.
#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <map>
#include <vector>

#include "kestrel/app/app.h"
#include "kestrel/app/runtime_control.h"
#include "kestrel/opc/browse/server_discovery.h"

class QAction;
class QComboBox;
class QDockWidget;
class QLabel;
class QMenu;
class QSystemTrayIcon;
class QToolBar;

namespace kestrel {

class CChannelMonitors;
class CMainCaption;
class CMainPaneOutput;
class CMainPanelNaviTreeCtrl;
class CMessageWindow;
class COPCEventWnd;
class CWaitWnd;
class CRSDevice;
class CRSGroup;
class CRSTagSelectWnd;
struct ServerChoice;

class CMainFrame : public QMainWindow, public IAppWindow, public IRuntimeUser {
    Q_OBJECT
  public:
    explicit CMainFrame(CKestrelApp& app);
    ~CMainFrame() override;

    // Runs a command as its menu item, toolbar button or tray menu item does.
    void OnCommand(int id);
    QAction* Action(int id) const;
    QComboBox* StateSwitch() const { return state_; }
    CMainPanelNaviTreeCtrl* Tree() const { return tree_; }
    CMainCaption* Caption() const { return caption_; }
    QWidget* ViewArea() const { return view_area_; }
    QSystemTrayIcon* Tray() const { return tray_; }
    CWaitWnd& WaitWindow() { return *wait_; }
    CKestrelApp& App() { return app_; }

    // The device's tag selection window, created hidden on first use; it lives until the device
    // is deleted or the program ends.
    CRSTagSelectWnd& TagSelectWindow(CRSDevice& device);
    // Whether a system tray shows the tray icon; tests stand in for the desktop's answer.
    static std::function<bool()>& TrayAvailable();
    // "No" on the close question: hidden with a tray to bring it back, otherwise minimised.
    // Either way the companion windows go with it and come back when it is shown again.
    void SendToBackground();
    // The device was edited: its browse connection is made anew at the next use.
    void ForgetBrowseConnection(CRSDevice& device);
    // The device goes away: its tag selection window closes with its browse connection.
    void CloseTagSelectWindow(CRSDevice& device);
    // The group is about to be deleted / the device's groups were read again: a tag selection
    // window adding to it closes or follows it.
    void GroupGoes(CRSGroup& group);
    void GroupsReloaded(CRSDevice& device);

    // Commands available now follow the state and the unsaved changes.
    void UpdateCommands();

    // IAppWindow
    void OnLogRows(const std::vector<PaneRow>& rows) override;
    void Activate() override;
    void OnShutdown() override;
    // IRuntimeUser
    bool AskYesNo(const std::string& question) override;
    void Notify(const std::string& source, const std::string& text) override;
    bool EditChannelSettings(ChannelSettings& settings) override;
    void Refresh() override;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    // Places each companion window on this window's screen the first time it shows.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void BuildMenus();
    void BuildToolBar();
    void BuildPanes();
    void BuildTray();
    QAction* AddCommand(QMenu* menu, int id, const char* text);
    void OnStateSwitched(int index);
    void OnSave();
    void OnAppSettings();
    void OnOnlineHelp();
    void OnAbout();
    void ToggleMessageWindow();
    void ToggleEventWindow();
    void ExitFromTray();
    void HideCompanions();
    void ShowCompanions();
    // The device dialog's "在线选择": the server selection over the program-wide server list.
    bool SelectServer(QWidget* parent, bool alarms, ServerChoice& choice);

    CKestrelApp& app_;
    std::map<int, QAction*> actions_;
    QToolBar* toolbar_ = nullptr;
    QComboBox* state_ = nullptr;
    QDockWidget* navi_dock_ = nullptr;
    QDockWidget* output_dock_ = nullptr;
    CMainPanelNaviTreeCtrl* tree_ = nullptr;
    CMainCaption* caption_ = nullptr;
    QWidget* view_area_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* tray_menu_ = nullptr;
    CWaitWnd* wait_ = nullptr;
    bool closing_ = false;  // the shutdown ran: the frame closes without asking
    // The servers the last discovery found, shown by every server selection until a refresh.
    COPCServerInfoMgr servers_;
    std::map<CRSDevice*, CRSTagSelectWnd*> tag_select_;
    CMainPaneOutput* output_ = nullptr;
    CMessageWindow* message_window_ = nullptr;
    COPCEventWnd* event_window_ = nullptr;
    CChannelMonitors* channel_monitors_ = nullptr;
    // Companion windows hidden with the main window, shown again with it.
    std::vector<QPointer<QWidget>> hidden_companions_;
    bool in_background_ = false;
};

}  // namespace kestrel

/*
 * Builds the main window: menus, a toolbar with a save action and an edit/run state box,
 * navigation and output docks, companion monitor windows and a tray icon. Every action carries its
 * command id and ends in OnCommand. OnCommand handles the id or passes it to the navigation tree,
 * then calls UpdateCommands to recompute the enabled and checked states. A 500 ms timer and each
 * menu's aboutToShow also call UpdateCommands. Tag selection windows are kept one per device and
 * closed when their device leaves the edit model or at shutdown.
 */
#include "kestrel/ui/main_frame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDockWidget>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "kestrel/app/browse_connections.h"
#include "kestrel/core/i18n.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/ui/about_dlg.h"
#include "kestrel/ui/browse/background_job.h"
#include "kestrel/ui/browse/server_select_dlg.h"
#include "kestrel/ui/browse/tag_select_wnd.h"
#include "kestrel/ui/caption_bar.h"
#include "kestrel/ui/commands.h"
#include "kestrel/ui/device_dialogs/device_dialogs.h"
#include "kestrel/ui/dialogs/channel_dialog.h"
#include "kestrel/ui/dialogs/dlg_app.h"
#include "kestrel/ui/monitors/channel_wnd.h"
#include "kestrel/ui/monitors/event_wnd.h"
#include "kestrel/ui/monitors/message_window.h"
#include "kestrel/ui/monitors/output_pane.h"
#include "kestrel/ui/navi_tree.h"
#include "kestrel/ui/question.h"
#include "kestrel/ui/ui_text.h"
#include "kestrel/ui/wait_window.h"
#include "kestrel/ui/window_place.h"
#include "kestrel/update/at_link_wnd.h"

namespace kestrel {

namespace {

// Row indices of the state box. BuildToolBar adds the edit row before the run row, so these must
// match.
constexpr int kStateEdit = 0;
constexpr int kStateRun = 1;
// Whether `owner` is among the parents of `w` (QWidget::isAncestorOf stops at a window).
bool OwnedBy(const QWidget& w, const QWidget& owner) {
    // Walks the whole parent chain, past window boundaries, so an owned top-level window counts as
    // well.
    for (const QWidget* p = w.parentWidget(); p != nullptr; p = p->parentWidget()) {
        if (p == &owner) return true;
    }
    return false;
}

// Set on a companion window once it has been placed: later showings keep where the user put it.
constexpr const char* kPlacedProperty = "kestrel_placed";

}  // namespace

CMainFrame::CMainFrame(CKestrelApp& app) : app_(app) {
    setWindowTitle(QStringLiteral("Kestrel"));
    setWindowIcon(style()->standardIcon(QStyle::SP_ComputerIcon));
    resize(1200, 800);
    // The wait window exists before anything that receives it: tag selection windows and the
    // server dialog.
    wait_ = new CWaitWnd(this);
    BuildMenus();
    // The toolbar reuses the save action created by BuildMenus, so menus are built first.
    BuildToolBar();
    BuildPanes();
    BuildTray();
    statusBar()->showMessage(QTr("就绪"));
    app_.SetWindow(this, this);
    // Registers this window as the handler for server choice and endpoint discovery. Both closures
    // capture `this`, which is why the destructor clears them.
    SetServerSelection([this](QWidget* parent, bool alarms, ServerChoice& choice) {
        return SelectServer(parent, alarms, choice);
    });
    SetEndpointDiscovery([this](std::string url) {
        return app_.BrowseConnections().DiscoverEndpoints(std::move(url));
    });
    // Refresh needs the navigation tree from BuildPanes and the actions from BuildMenus.
    Refresh();
    // Views change the edit model without telling the frame: the save command follows them.
    auto* commands = new QTimer(this);
    connect(commands, &QTimer::timeout, this, &CMainFrame::UpdateCommands);
    commands->start(500);
    // Filtering at application level lets eventFilter see the first Show of every window this
    // frame owns.
    qApp->installEventFilter(this);
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
    // Only the first showing of an owned companion window is placed. The property marks it, so
    // later showings keep where the user moved it.
    if (event->type() == QEvent::Show && watched != this && watched->isWidgetType()) {
        auto* w = static_cast<QWidget*>(watched);
        // Dialogs centre themselves on their parent; the companion windows do not.
        if (w->isWindow() && !w->inherits("QDialog") && !w->inherits("QMenu") &&
            !w->property(kPlacedProperty).toBool() && OwnedBy(*w, *this)) {
            w->setProperty(kPlacedProperty, true);
            PlaceOnScreenOf(*w, *this);
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// Clears the hooks and the app's window pointer, so nothing calls into a destroyed frame.
CMainFrame::~CMainFrame() {
    SetServerSelection(nullptr);
    SetEndpointDiscovery(nullptr);
    app_.SetWindow(nullptr, nullptr);
}

CRSTagSelectWnd& CMainFrame::TagSelectWindow(CRSDevice& device) {
    // Looking up the map creates a null entry for a new device. The window is made on that first
    // request and reused afterwards.
    CRSTagSelectWnd*& wnd = tag_select_[&device];
    if (wnd == nullptr) {
        wnd = new CRSTagSelectWnd(device, app_.BrowseConnections(), wait_, this);
        // The Qt::Window flag makes it a separate top-level window while the frame stays its
        // parent, so OwnedBy and HideCompanions include it.
        wnd->setWindowFlag(Qt::Window);
    }
    return *wnd;
}

void CMainFrame::ForgetBrowseConnection(CRSDevice& device) {
    if (auto it = tag_select_.find(&device); it != tag_select_.end())
        it->second->ForgetConnection();
}

void CMainFrame::CloseTagSelectWindow(CRSDevice& device) {
    auto it = tag_select_.find(&device);
    if (it == tag_select_.end()) return;
    // The window is asked to close once idle and is dropped from the map at once, so a later
    // request makes a fresh one.
    it->second->CloseWhenIdle();
    tag_select_.erase(it);
}

void CMainFrame::GroupGoes(CRSGroup& group) {
    for (auto& [device, wnd] : tag_select_) wnd->GroupGoes(group);
}

void CMainFrame::GroupsReloaded(CRSDevice& device) {
    if (auto it = tag_select_.find(&device); it != tag_select_.end()) it->second->GroupsReloaded();
}

bool CMainFrame::SelectServer(QWidget* parent, bool alarms, ServerChoice& choice) {
    const ServerSelectFields initial{choice.node, choice.diff_user, choice.account,
                                     choice.password};
    CDlgRSServerSelect dlg(alarms ? kServerKindAe : kServerKindDa, servers_, initial, wait_,
                           parent);
    // Cancel, or OK without a selected server, returns false and leaves `choice` as it was.
    if (dlg.exec() != QDialog::Accepted || !dlg.Selection()) return false;
    const ServerSelectFields& used = dlg.Fields();
    choice.node = used.node;
    choice.diff_user = used.diff_user;
    choice.account = used.account;
    choice.password = used.password;
    choice.progid = dlg.Selection()->progid;
    choice.clsid = dlg.Selection()->clsid_text;
    return true;
}

QAction* CMainFrame::AddCommand(QMenu* menu, int id, const char* text) {
    QAction* a = menu->addAction(QTr(text));
    a->setData(id);
    // Every action sends its id to OnCommand. A second AddCommand with the same id replaces the
    // map entry.
    connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
    actions_[id] = a;
    return a;
}

QAction* CMainFrame::Action(int id) const {
    auto it = actions_.find(id);
    // Unlike indexing actions_, this lookup never inserts an entry; an unknown id gives nullptr.
    return it == actions_.end() ? nullptr : it->second;
}

void CMainFrame::BuildMenus() {
    QMenu* file = menuBar()->addMenu(QTr("文件(&F)"));
    AddCommand(file, kCmdAppSettings, "参数(&P)");
    file->addSeparator();
    AddCommand(file, kCmdAppExit, "退出(&X)");
    QMenu* services = menuBar()->addMenu(QTr("数据服务(&S)"));
    AddCommand(services, kCmdModbus, "Modbus(&M)");
    AddCommand(services, kCmdHttp, "Http(&H)");
    AddCommand(services, kCmdMqtt, "MQTT(&Q)");
    AddCommand(services, kCmdOpcUa, "OPC UA(&U)");
    QMenu* view = menuBar()->addMenu(QTr("视图(&V)"));
    AddCommand(view, kCmdToolbar, "工具栏(&T)")->setCheckable(true);
    AddCommand(view, kCmdStatusBar, "状态栏(&S)")->setCheckable(true);
    view->addSeparator();
    AddCommand(view, kCmdNaviPane, "导航窗口")->setCheckable(true);
    AddCommand(view, kCmdMessageWindow, "消息窗口");
    AddCommand(view, kCmdEventWindow, "报警事件窗口");
    QMenu* help = menuBar()->addMenu(QTr("帮助(&H)"));
    AddCommand(help, kCmdOnlineHelp, "在线帮助(&H)");
    AddCommand(help, kCmdAbout, "关于 Kestrel(&A)...");
    for (QMenu* m : {file, services, view, help}) {
        // Enabled and checked states are refreshed right before any menu opens.
        connect(m, &QMenu::aboutToShow, this, &CMainFrame::UpdateCommands);
    }
    // The save command lives on the toolbar only; it has a menu-less action of its own.
    auto* save = new QAction(style()->standardIcon(QStyle::SP_DialogSaveButton), QTr("保存"), this);
    save->setShortcut(QKeySequence::Save);
    connect(save, &QAction::triggered, this, [this] { OnCommand(kCmdSave); });
    actions_[kCmdSave] = save;
    // Adding the action to the window keeps its Save shortcut working without a menu entry.
    addAction(save);
}

void CMainFrame::BuildToolBar() {
    toolbar_ = addToolBar(QTr("工具栏(&T)"));
    toolbar_->setObjectName("MainToolBar");
    toolbar_->addAction(actions_[kCmdSave]);
    toolbar_->addSeparator();
    state_ = new QComboBox(toolbar_);
    state_->addItem(QTr("编辑态"));
    state_->addItem(QTr("运行态"));
    // The box starts on the app's current state.
    state_->setCurrentIndex(app_.EditState() ? kStateEdit : kStateRun);
    toolbar_->addWidget(state_);
    // activated fires only on a user choice, not on the setCurrentIndex in UpdateCommands.
    connect(state_, &QComboBox::activated, this, &CMainFrame::OnStateSwitched);
}

void CMainFrame::BuildPanes() {
    // View area: the caption bar above the point-table view of the selected group.
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    caption_ = new CMainCaption(central);
    caption_->hide();
    layout->addWidget(caption_);
    view_area_ = new QWidget(central);
    view_area_->setObjectName("ViewArea");
    view_area_->setAutoFillBackground(true);
    QPalette pal = view_area_->palette();
    pal.setColor(QPalette::Window, QColor(232, 242, 242));
    view_area_->setPalette(pal);
    auto* view_layout = new QVBoxLayout(view_area_);
    view_layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_area_, 1);
    setCentralWidget(central);

    navi_dock_ = new QDockWidget(QTr("导航"), this);
    navi_dock_->setObjectName("NaviPane");
    tree_ = new CMainPanelNaviTreeCtrl(*this, navi_dock_);
    navi_dock_->setWidget(tree_);
    addDockWidget(Qt::LeftDockWidgetArea, navi_dock_);
    // Gives the navigation dock a starting width of 280.
    resizeDocks({navi_dock_}, {280}, Qt::Horizontal);

    output_dock_ = new QDockWidget(QTr("输出"), this);
    output_dock_->setObjectName("OutputPane");
    output_ = new CMainPaneOutput(app_.OutputPane(), output_dock_, output_dock_);
    output_dock_->setWidget(output_);
    // The message, event and channel monitor windows are parented to the frame, so the background
    // logic treats them as companions.
    message_window_ = new CMessageWindow(app_.MessageWindow(), this);
    event_window_ = new COPCEventWnd(app_.Events(), this);
    channel_monitors_ = new CChannelMonitors(app_.RunChannels(), this);
    addDockWidget(Qt::BottomDockWidgetArea, output_dock_);
    resizeDocks({output_dock_}, {220}, Qt::Vertical);
}

void CMainFrame::BuildTray() {
    tray_menu_ = new QMenu(QStringLiteral("Tray"), this);
    AddCommand(tray_menu_, kCmdTrayShow, "Show(&S)");
    AddCommand(tray_menu_, kCmdTrayExit, "Exit(&E)");
    tray_ = new QSystemTrayIcon(windowIcon(), this);
    tray_->setToolTip(QStringLiteral("Kestrel\r\n") + QText(app_.Paths().full_path));
    tray_->setContextMenu(tray_menu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        // A double-click on the tray icon works like its Show entry.
        if (r == QSystemTrayIcon::DoubleClick) OnCommand(kCmdTrayShow);
    });
    tray_->show();
}

void CMainFrame::OnCommand(int id) {
    switch (id) {
        case kCmdSave:
            OnSave();
            break;
        case kCmdAppSettings:
            OnAppSettings();
            break;
        case kCmdAppExit:
            close();  // the close question decides
            break;
        case kCmdModbus:
            app_.Runtime().ChannelCommand(kChannelModbus);
            break;
        case kCmdHttp:
            app_.Runtime().ChannelCommand(kChannelHttp);
            break;
        case kCmdMqtt:
            app_.Runtime().ChannelCommand(kChannelMqtt);
            break;
        case kCmdOpcUa:
            app_.Runtime().ChannelCommand(kChannelOpcUa);
            break;
        case kCmdToolbar:
            toolbar_->setVisible(!toolbar_->isVisible());
            break;
        case kCmdStatusBar:
            statusBar()->setVisible(!statusBar()->isVisible());
            break;
        case kCmdNaviPane:
            navi_dock_->setVisible(!navi_dock_->isVisible());
            break;
        case kCmdMessageWindow:
            ToggleMessageWindow();
            break;
        case kCmdEventWindow:
            ToggleEventWindow();
            break;
        case kCmdOnlineHelp:
            OnOnlineHelp();
            break;
        case kCmdAbout:
            OnAbout();
            break;
        case kCmdTrayShow:
            Activate();
            break;
        case kCmdTrayExit:
            ExitFromTray();
            break;
        default:
            // Ids this switch does not handle go to the navigation tree.
            tree_->OnCommand(id);
            break;
    }
    // Runs after every command, so states reflect what the command changed.
    UpdateCommands();
}

void CMainFrame::UpdateCommands() {
    const bool edit = app_.EditState();
    actions_[kCmdSave]->setEnabled(app_.Runtime().SaveAvailable(tree_->ViewHasUnsavedChanges()));
    actions_[kCmdAppSettings]->setEnabled(edit);
    actions_[kCmdModbus]->setEnabled(app_.Runtime().ChannelCommandAvailable(kChannelModbus));
    actions_[kCmdHttp]->setEnabled(app_.Runtime().ChannelCommandAvailable(kChannelHttp));
    actions_[kCmdMqtt]->setEnabled(app_.Runtime().ChannelCommandAvailable(kChannelMqtt));
    actions_[kCmdOpcUa]->setEnabled(app_.Runtime().ChannelCommandAvailable(kChannelOpcUa));
    // Online help is enabled only when an update link exists and has a web address. OnOnlineHelp
    // checks the same.
    actions_[kCmdOnlineHelp]->setEnabled(app_.UpdateLink() != nullptr &&
                                         !app_.UpdateLink()->WebAddress().empty());
    actions_[kCmdToolbar]->setChecked(toolbar_->isVisible());
    actions_[kCmdStatusBar]->setChecked(statusBar()->isVisible());
    actions_[kCmdNaviPane]->setChecked(navi_dock_->isVisible());
    const int index = edit ? kStateEdit : kStateRun;
    if (state_->currentIndex() != index) {
        // The box's signals are blocked while it is brought into line with the app's state.
        QSignalBlocker block(state_);
        state_->setCurrentIndex(index);
    }
}

void CMainFrame::OnStateSwitched(int index) {
    // Switching reads the models again: not while a browse command works on a device.
    if (JobsWaiting() > 0) {
        QApplication::beep();
        UpdateCommands();
        return;
    }
    if (index == kStateEdit) {
        // Choosing the state already in effect does nothing.
        if (!app_.EditState()) app_.Runtime().SwitchToEdit();
    } else if (app_.EditState()) {
        // The switch to run can take a while, so a wait cursor is shown until it returns.
        QApplication::setOverrideCursor(Qt::WaitCursor);
        app_.Runtime().SwitchToRun();
        QApplication::restoreOverrideCursor();
    }
    UpdateCommands();
}

void CMainFrame::OnSave() {
    // Checked again here because OnCommand can be called directly, even while the action is
    // disabled.
    if (!app_.Runtime().SaveAvailable(tree_->ViewHasUnsavedChanges())) return;
    app_.Runtime().Save(tree_->SelectedEditDevice());
    tree_->RefreshTexts();
}

void CMainFrame::OnAppSettings() {
    if (!app_.EditState()) return;
    CDlgApp dialog(app_.Settings(), this);
    // Settings are saved only after OK. The dialog itself only changes the in-memory settings.
    if (dialog.exec() == QDialog::Accepted) app_.SaveChangedSettings();
}

void CMainFrame::OnOnlineHelp() {
    CATLinkWnd* link = app_.UpdateLink();
    if (link == nullptr || link->WebAddress().empty()) return;
    QDesktopServices::openUrl(QUrl(QText(link->WebAddress())));
}

void CMainFrame::OnAbout() {
    CAboutDlg about(this);
    about.exec();
}

void CMainFrame::ToggleMessageWindow() {
    message_window_->Toggle();
}

void CMainFrame::ToggleEventWindow() {
    event_window_->Toggle();
}

void CMainFrame::ExitFromTray() {
    app_.Shutdown();
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    // closing_ is set only by OnShutdown, so a shutdown's own close() is let through without
    // asking.
    if (closing_) {
        event->accept();
        return;
    }
    event->ignore();
    // Without a tray a hidden window could not be brought back: it is minimised instead.
    const QString question =
        TrayAvailable()()
            ? QTr("点击YES 退出运行!\r\n点击NO 隐藏窗口在后台运行, 右下角托盘图标可显示窗口!")
            : QTr("点击YES 退出运行!\r\n点击NO 最小化窗口在后台运行, 任务栏可恢复窗口!");
    // On yes, the close is accepted only if the shutdown set closing_ in the meantime. Otherwise
    // the window stays.
    if (::kestrel::AskYesNo(this, question)) {
        app_.Shutdown();
        if (closing_) event->accept();
    } else {
        SendToBackground();
    }
}

// Returns a reference to a static function, so the tray check can be replaced in one place for
// every caller.
std::function<bool()>& CMainFrame::TrayAvailable() {
    static std::function<bool()> available = [] {
        return QSystemTrayIcon::isSystemTrayAvailable();
    };
    return available;
}

void CMainFrame::SendToBackground() {
    HideCompanions();
    if (TrayAvailable()()) {
        hide();
    } else {
        showMinimized();
    }
}

void CMainFrame::HideCompanions() {
    in_background_ = true;
    // The remote monitor port here is a free port of 127.0.0.1.
    channel_monitors_->SetSuspended(true);  // before the look, so its windows are not counted
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // Only visible windows owned by the frame are hidden and remembered.
        if (w == this || !w->isVisible() || !OwnedBy(*w, *this)) continue;
        // QPointer entries become null if a window is deleted while hidden, and ShowCompanions
        // skips those.
        hidden_companions_.emplace_back(w);
        w->hide();
    }
}

void CMainFrame::ShowCompanions() {
    // Restoring happens once per trip to the background. Both changeEvent and Activate call this.
    if (!in_background_) return;
    in_background_ = false;
    channel_monitors_->SetSuspended(false);
    for (const QPointer<QWidget>& w : hidden_companions_) {
        if (w) w->show();
    }
    hidden_companions_.clear();
}

void CMainFrame::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Leaving the minimised state also brings the companions back.
    if (event->type() == QEvent::WindowStateChange && !isMinimized() && isVisible()) {
        ShowCompanions();
    }
}

void CMainFrame::OnLogRows(const std::vector<PaneRow>& rows) {
    output_->OnLogRows(rows);
}

void CMainFrame::Activate() {
    if (isMinimized()) {
        // A minimised frame comes back maximised; a hidden one is just shown.
        showMaximized();
    } else {
        show();
    }
    raise();
    activateWindow();
    ShowCompanions();
}

void CMainFrame::OnShutdown() {
    // Set before close() so closeEvent accepts without asking again.
    closing_ = true;
    // Browse connections end before the models they point into (a window whose command waits
    // for a job goes when the command has unwound; the models outlive the loop).
    for (auto& [device, wnd] : tag_select_) wnd->CloseWhenIdle();
    tag_select_.clear();
    if (tray_ != nullptr) tray_->hide();
    wait_->hide();
    close();
}

bool CMainFrame::AskYesNo(const std::string& question) {
    return ::kestrel::AskYesNo(this, QText(question));
}

void CMainFrame::Notify(const std::string& source, const std::string& text) {
    app_.MessageWindow().Notify(source, text, true);
}

bool CMainFrame::EditChannelSettings(ChannelSettings& settings) {
    return RunChannelDialog(this, settings);
}

void CMainFrame::Refresh() {
    // An apply reads the edit model again: the windows of devices it no longer holds go.
    const auto& devices = app_.EditModel().devices;
    for (auto it = tag_select_.begin(); it != tag_select_.end();) {
        // A window stays only while its device pointer matches one held by the edit model.
        const bool held = std::any_of(devices.begin(), devices.end(),
                                      [&](const auto& d) { return d.get() == it->first; });
        if (held) {
            ++it;
            continue;
        }
        it->second->CloseWhenIdle();
        // erase returns the next position, so the loop can keep going while removing entries.
        it = tag_select_.erase(it);
    }
    tree_->Rebuild();
    UpdateCommands();
}

}  // namespace kestrel

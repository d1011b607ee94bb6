#pragma once
// Command numbers of the main window's menus, toolbar, tray menu and tree context menus. Other
// programs send some of them (the updater sends the exit command), so they stay as they are.
namespace kestrel {

constexpr int kCmdSave = 32802;
constexpr int kCmdMessageWindow = 32803;
constexpr int kCmdNaviPane = 32804;
constexpr int kCmdModbus = 32805;
constexpr int kCmdHttp = 32806;
constexpr int kCmdMqtt = 32807;
constexpr int kCmdOnlineHelp = 32808;
constexpr int kCmdAppSettings = 32809;
constexpr int kCmdEventWindow = 32810;
constexpr int kCmdOpcUa = 32811;
constexpr int kCmdStateSwitch = 33001;
constexpr int kCmdTrayShow = 33005;
constexpr int kCmdTrayExit = 33006;
constexpr int kCmdNew = 36020;
constexpr int kCmdDelete = 36021;
constexpr int kCmdProperties = 36022;
constexpr int kCmdFolder = 36025;
constexpr int kCmdImportCsv = 36027;
constexpr int kCmdExportCsv = 36028;
constexpr int kCmdStartLink = 36030;
constexpr int kCmdStopLink = 36031;
constexpr int kCmdLinkStatus = 36032;
constexpr int kCmdBatchSame = 36041;
constexpr int kCmdBatchIncrease = 36042;
constexpr int kCmdBatchDecrease = 36043;
constexpr int kCmdAbout = 57664;
constexpr int kCmdAppExit = 57665;
constexpr int kCmdToolbar = 59392;
constexpr int kCmdStatusBar = 59393;

// Tray icon callback message; the progress window's show/hide message.
constexpr unsigned kMsgWaitWindow = 1124;  // wparam 0 shows, anything else hides

}  // namespace kestrel

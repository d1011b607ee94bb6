/*
 * Runs the gateway with its desktop window on a Qt application. InitInstance decides whether to
 * run, end with 0 or fail with 1. After that the frame is shown, signals are watched, the
 * application is started and the frame refreshed, and the Qt loop runs until the shutdown.
 */
#include "kestrel/ui/desktop.h"

#include <QApplication>

#include "kestrel/ui/main_frame.h"
#include "kestrel/ui/qt_main_loop.h"
#include "kestrel/ui/ui_text.h"

namespace kestrel {

int RunDesktop(int& argc, char** argv, const AppOptions& options, int signal_fd) {
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrel"));
    // Hiding the window leaves the gateway running; only the shutdown ends the loop.
    QApplication::setQuitOnLastWindowClosed(false);
    CQtMainLoop loop;
    CKestrelApp app(options, loop);
    switch (app.InitInstance()) {
        case CKestrelApp::Init::kEndNow:
            return 0;
        case CKestrelApp::Init::kFail:
            return 1;
        case CKestrelApp::Init::kRun:
            break;
    }
    CMainFrame frame(app);
    frame.show();
    app.WatchSignals(signal_fd);
    // The frame already exists here, so a failed start still returns 1 after it was shown.
    if (!app.StartUp()) return 1;
    frame.setWindowTitle(QTr("Kestrel OPC桥接网关"));
    frame.Refresh();
    // The loop runs only when ShutDown returns false; a true result returns 0 without entering it.
    if (!app.ShutDown()) loop.Run();
    return 0;
}

}  // namespace kestrel

// kestrel: the gateway program. It opens its desktop window when a display is available and runs
// headless otherwise (or with --headless).
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/platform/paths.h"
#include "kestrel/app/app.h"
#include "kestrel/core/main_loop.h"
#include "kestrel/project/http_token.h"
#ifdef KESTREL_DESKTOP
#include "kestrel/ui/desktop.h"
#endif

namespace {

// Printed to stdout for --help or -h, and to stderr after an unknown option or a missing value.
constexpr const char* kUsage =
    "usage: kestrel [--home DIR] [--headless] [--no-watchdog]\n"
    "       kestrel --new-token NAME --scope read|write [--home DIR]\n"
    "\n"
    "OPC bridge gateway: OPC values and alarms served as Modbus TCP, HTTP JSON and to remote\n"
    "monitor clients.\n"
    "\n"
    "options:\n"
    "  --home DIR      the home: settings, project (xoproject/) and opcsim.xml; default\n"
    "                  $KESTREL_HOME, else the directory of the program file\n"
    "  --headless      no desktop window, even with a display; the log goes to stderr\n"
    "  --no-watchdog   do not start kestrelwatch (a service manager watches instead)\n"
    "  --new-token NAME --scope read|write\n"
    "                  add a bearer token for the HTTP channel to the project and print it\n"
    "                  once (only its hash is kept); a running gateway takes it at the next\n"
    "                  apply\n"
    "  --help          this text\n"
    "\n"
    "environment:\n"
    "  KESTREL_HOME          the home when --home is not given\n"
    "  KESTREL_SECRET_KEY    the key file protecting device passwords; default\n"
    "                        $XDG_CONFIG_HOME/kestrel/secret.key, else\n"
    "                        $HOME/.config/kestrel/secret.key\n"
    "  XDG_RUNTIME_DIR       where lock files and sockets go\n"
    "  DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM  the desktop window opens (without\n"
    "                        --headless)\n"
    "  LC_ALL, LC_MESSAGES, LANG  the language of the program's texts\n"
    "  NOTIFY_SOCKET         set by systemd: readiness and watchdog notifications\n"
    "\n"
    "signals: SIGINT and SIGTERM shut down in order, SIGHUP applies the project files.\n";

// True when any of the three variables is set and non-empty. A build without KESTREL_DESKTOP
// always returns false here, so it always runs headless.
bool DisplayAvailable() {
#ifdef KESTREL_DESKTOP
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && v[0] != '\0') return true;
    }
#endif
    return false;
}

int RunHeadless(const kestrel::AppOptions& options, int sig_fd) {
    kestrel::CPollLoop loop;
    kestrel::CKestrelApp app(options, loop);
    // InitInstance may end the program before anything runs: kEndNow exits with 0 and kFail with
    // 1. Only kRun goes on to watch the signal descriptor and start up.
    switch (app.InitInstance()) {
        case kestrel::CKestrelApp::Init::kEndNow:
            return 0;
        case kestrel::CKestrelApp::Init::kFail:
            return 1;
        case kestrel::CKestrelApp::Init::kRun:
            break;
    }
    // The descriptor is handed over before StartUp. Because the signals stay blocked, one that
    // arrives earlier waits pending on the descriptor instead of ending the process.
    app.WatchSignals(sig_fd);
    if (!app.StartUp()) return 1;
    loop.Run();
    // DrainLog runs only after the loop returns normally; the failure paths above return without
    // it.
    app.DrainLog();
    return 0;
}

// --new-token: the token on stdout, nothing else; 2 with one line on stderr when it fails.
int NewToken(const std::string& home, const std::string& name, const std::string& scope) {
    // The scope is checked before any path is resolved, so a bad scope touches nothing on disk.
    if (scope != "read" && scope != "write") {
        std::fprintf(stderr, "kestrel: --new-token needs --scope read or --scope write\n");
        return 2;
    }
    // The home resolves as it does for a normal run, so the token goes into that home's project
    // directory.
    const auto paths =
        kestrel::platform::DeriveProgramPaths(kestrel::platform::ResolveHome(home), "kestrel");
    std::string token;
    kestrel::HttpTokenFailure failure;
    // A nonzero result leaves the reason in failure.what. The token reaches stdout only on
    // success.
    if (kestrel::AddHttpToken(paths.project_dir, name, kestrel::HttpTokenScopeOf(scope), token,
                              failure) != 0) {
        std::fprintf(stderr, "kestrel: no token made: %s\n", failure.what.c_str());
        return 2;
    }
    std::printf("%s\n", token.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    kestrel::AppOptions options;
    bool headless = false;
    const char* token_name = nullptr;
    const char* token_scope = nullptr;
    for (int i = 1; i < argc; ++i) {
        // An option that takes a value needs one after it. As the last argument it falls to the
        // unknown-option branch and exits with 2.
        if (std::strcmp(argv[i], "--home") == 0 && i + 1 < argc) {
            options.home = argv[++i];
        } else if (std::strcmp(argv[i], "--new-token") == 0 && i + 1 < argc) {
            token_name = argv[++i];
        } else if (std::strcmp(argv[i], "--scope") == 0 && i + 1 < argc) {
            token_scope = argv[++i];
        } else if (std::strcmp(argv[i], "--headless") == 0) {
            headless = true;
        } else if (std::strcmp(argv[i], "--no-watchdog") == 0) {
            options.start_watchdog = false;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "kestrel: unknown option or missing value: %s\n\n", argv[i]);
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    // Either token option switches to token mode, which returns before signals are blocked or the
    // gateway starts. --scope alone is an error. --new-token alone passes an empty scope, which
    // NewToken rejects.
    if (token_name != nullptr || token_scope != nullptr) {
        if (token_name == nullptr) {
            std::fprintf(stderr, "kestrel: --scope belongs to --new-token NAME\n");
            return 2;
        }
        return NewToken(options.home, token_name, token_scope != nullptr ? token_scope : "");
    }
    // --headless always wins; without it, the lack of any display variable also means headless.
    options.headless = headless || !DisplayAvailable();

    // Signals become readable events of the main loop, so shutdown runs on the main thread.
    // Blocked before any thread starts, so every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    // With SIGPIPE ignored, a write to a peer that has closed fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    // Non-blocking, so the loop can read every queued signal without stalling. Close-on-exec, so
    // the descriptor does not pass to a program started by exec.
    const int sig_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);

    int rc;
#ifdef KESTREL_DESKTOP
    if (!options.headless) {
        rc = kestrel::RunDesktop(argc, argv, options, sig_fd);
    } else {
        rc = RunHeadless(options, sig_fd);
    }
#else
    rc = RunHeadless(options, sig_fd);
#endif
    close(sig_fd);
    return rc;
}

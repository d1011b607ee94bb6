#pragma once
// The gateway with its desktop window: the application object on the Qt loop, the main frame,
// and the same start-up, signals and shutdown as a headless run.
#include "kestrel/app/app.h"

namespace kestrel {

// Runs until the shutdown; returns the process exit code. `signal_fd` is the signalfd of SIGINT,
// SIGTERM and SIGHUP (they act as in a headless run).
int RunDesktop(int& argc, char** argv, const AppOptions& options, int signal_fd);

}  // namespace kestrel

#pragma once
// Where the updater finds what it installs: all derived from the gateway's home and its installed
// program file, which the gateway's hand-off passes; without them, the updater's own folder is
// the home's update folder and the program sits in the home.
#include <string>
#include <vector>

#include "common/platform/paths.h"

namespace kestrel::updater {

struct UpdaterPaths {
    std::string home;         // the gateway's home
    std::string program;      // the installed program file
    std::string new_program;  // <home>/update/kestrel
    std::string signature;    // <home>/update/kestrel.sig
    std::string public_key;   // the maker's key, beside the installed program
    std::string backup;       // the previous program, beside the installed one
    std::string log_file;     // <home>/update/kestrelup.log
    bool headless = false;    // the gateway ran, and starts again, without a display
    // The gateway's own names (instance lock, window property) for its home.
    platform::ProgramPaths gateway;
};

// `own_path` is the updater's program file; `args` its arguments without argv[0]. False (with
// `error` set) for an unknown option or a program file not named "kestrel".
bool DeriveUpdaterPaths(const std::string& own_path, const std::vector<std::string>& args,
                        UpdaterPaths& out, std::string& error);

}  // namespace kestrel::updater

#pragma once
// Names a program derives from where it lives: the keys that name its single-instance lock, its
// message socket and the heartbeat block shared by programs of one directory.
#include <string>
#include <string_view>

namespace kestrel::platform {

// Absolute path of the running executable (/proc/self/exe); empty when it cannot be read.
std::string OwnExecutablePath();

// The program file `file_name` beside the running executable: the gateway, its watchdog and its
// updater are installed together, while the home may be anywhere. Empty when our own path
// cannot be read.
std::string ProgramBesideSelf(std::string_view file_name);

// Target of "<proc_dir>/exe" ("/proc/self", "/proc/<pid>"); empty when it cannot be read. A
// program file replaced while it runs (an update) still reports its own path.
std::string ExecutableLinkOf(const std::string& proc_dir);

// Every ':', '\\', '.' and '/' becomes '_', then upper case: "/opt/gw" -> "_OPT_GW".
std::string SanitiseKey(std::string_view path);

// A name that has to fit a system limit (a file name, a shared memory name, a socket address):
// `name` itself when it has at most `max_size` bytes, else as many of its first bytes as leave
// room for "_" and a 16-digit hash of the whole name. A long home therefore still gets names of
// its own, and every program derives the same ones from the same key.
std::string FitName(std::string_view name, size_t max_size);

// The home directory of a program: `home_option` (from --home) when given, else $KESTREL_HOME,
// else the executable's directory. Made absolute, without a trailing '/'.
std::string ResolveHome(std::string_view home_option);

struct ProgramPaths {
    std::string full_path;        // <home>/<file name>
    std::string exe_dir;          // <home>
    std::string file_name;        // "kestrel"
    std::string base_name;        // file name up to its last '.', the whole name when it has none
    std::string project_dir;      // <home>/xoproject
    std::string instance_key;     // SanitiseKey(full_path)
    std::string directory_key;    // SanitiseKey(exe_dir)
    std::string window_property;  // instance_key + "_WND"
};

// `home` plays the role of the executable directory; `file_name` is the program file ("kestrel").
ProgramPaths DeriveProgramPaths(std::string_view home, std::string_view file_name);

}  // namespace kestrel::platform

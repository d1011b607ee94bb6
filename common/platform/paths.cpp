/*
 * Derives the paths and keys a program uses from where it runs. Executable paths come from /proc
 * links; ResolveHome picks and normalises the home; DeriveProgramPaths joins and sanitises it into
 * the names; FitName hashes over-long names down to a limit.
 */
#include "common/platform/paths.h"

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace kestrel::platform {

std::string ExecutableLinkOf(const std::string& proc_dir) {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink((proc_dir + "/exe").c_str(), buf.data(), buf.size());
    // n equal to the buffer size may be a cut-off target, so it counts as unreadable, like a
    // failed read.
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
    buf.resize(static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    // The kernel appends " (deleted)" to the target of a file removed while running; a target of
    // only that text is kept.
    if (buf.size() > kDeleted.size() && buf.ends_with(kDeleted))
        buf.resize(buf.size() - kDeleted.size());
    return buf;
}

std::string OwnExecutablePath() {
    return ExecutableLinkOf("/proc/self");
}

std::string SanitiseKey(std::string_view path) {
    std::string key(path);
    for (char& c : key) {
        // Example: "/opt/gw.d" becomes "_OPT_GW_D".
        if (c == ':' || c == '\\' || c == '.' || c == '/') c = '_';
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return key;
}

std::string FitName(std::string_view name, size_t max_size) {
    constexpr size_t kHashDigits = 16;
    // With max_size of 16 or less no hash fits, so the name is returned whole even when too long.
    if (name.size() <= max_size || max_size <= kHashDigits) return std::string(name);
    // FNV-1a: stable across programs and builds, which is all a name needs.
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    char digits[kHashDigits + 1];
    std::snprintf(digits, sizeof digits, "%016llX", static_cast<unsigned long long>(hash));
    // Example: max_size 30 keeps the first 13 bytes, then '_' and 16 hex digits, 30 in all.
    std::string fitted(name.substr(0, max_size - kHashDigits - 1));
    fitted += '_';
    fitted += digits;
    return fitted;
}

namespace {

// Trailing '/' would change the keys of one and the same directory.
std::string TrimTrailingSlashes(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // A bare name, or the empty path of an unreadable executable link, gives "."; "/kestrel" gives
    // "/".
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Join(const std::string& dir, std::string_view name) {
    // The root joins without a doubled slash: "/" and "a" give "/a".
    return (dir == "/" ? std::string() : dir) + "/" + std::string(name);
}

}  // namespace

std::string ProgramBesideSelf(std::string_view file_name) {
    const std::string self = OwnExecutablePath();
    if (self.empty()) return {};
    return Join(DirectoryOf(self), file_name);
}

std::string ResolveHome(std::string_view home_option) {
    std::string home(home_option);
    if (home.empty()) {
        const char* env = std::getenv("KESTREL_HOME");
        if (env != nullptr && *env != '\0') home = env;
    }
    if (home.empty()) home = DirectoryOf(OwnExecutablePath());
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(home, ec);
    // When no absolute form can be made, the text as given is kept, only trimmed.
    if (ec) return TrimTrailingSlashes(home);
    return TrimTrailingSlashes(abs.lexically_normal().string());
}

ProgramPaths DeriveProgramPaths(std::string_view home, std::string_view file_name) {
    ProgramPaths p;
    p.exe_dir = TrimTrailingSlashes(std::string(home));
    p.file_name = std::string(file_name);
    p.full_path = Join(p.exe_dir, p.file_name);
    const size_t dot = p.file_name.rfind('.');
    // "kestrel.bin" gives "kestrel"; ".rc" would give an empty base name.
    p.base_name = dot == std::string::npos ? p.file_name : p.file_name.substr(0, dot);
    p.project_dir = Join(p.exe_dir, "xoproject");
    p.instance_key = SanitiseKey(p.full_path);
    p.directory_key = SanitiseKey(p.exe_dir);
    p.window_property = p.instance_key + "_WND";
    return p;
}

}  // namespace kestrel::platform

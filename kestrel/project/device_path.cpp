/*
 * Turns device paths from the project list into directories. A path counts as absolute when it
 * starts with "/" or contains ":" anywhere. NormaliseDevicePath and DeviceDirectory return such
 * paths unchanged and treat every other path as relative to the project.
 */
#include "kestrel/project/device_path.h"

#include <algorithm>

namespace kestrel {

namespace {

bool IsAbsolute(const std::string& path) {
    return (!path.empty() && path[0] == '/') || path.find(':') != std::string::npos;
}

}  // namespace

std::string NormaliseDevicePath(const std::string& path) {
    if (IsAbsolute(path)) return path;
    std::string out = path;
    // Only a relative path gets its backslashes turned into "/".
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string DeviceDirectory(const std::string& project_dir, const std::string& path) {
    if (IsAbsolute(path)) return path;
    if (path.empty()) return project_dir;
    return project_dir + "/" + path;
}

std::string JoinPath(const std::string& directory, const char* file) {
    return directory + "/" + file;
}

}  // namespace kestrel

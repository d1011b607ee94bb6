#pragma once
// Where a device's files live.
#include <string>

namespace kestrel {

// A path from the project list as the program holds it: backslashes of a relative path
// (written by older Windows builds) become "/"; an absolute path is kept as written.
std::string NormaliseDevicePath(const std::string& path);
// Absolute when the path starts with "/" or contains ":"; otherwise inside the project
// directory. An empty path gives the project directory itself.
std::string DeviceDirectory(const std::string& project_dir, const std::string& path);
// "<directory>/<file>"
std::string JoinPath(const std::string& directory, const char* file);

}  // namespace kestrel

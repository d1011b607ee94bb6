/*
 * Gives each test its own gateway home, plus helpers that read, write and patch whole files in
 * binary mode. The constructor makes a unique directory and points KESTREL_SECRET_KEY at
 * secret.key inside it, remembering any earlier value. The destructor restores that value, or
 * unsets the variable, and then deletes the whole tree.
 */
#include "kestrel/testing/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace kestrel::testing {

namespace {

constexpr const char* kKeyVariable = "KESTREL_SECRET_KEY";

}  // namespace

TempHome::TempHome(const std::string& label) {
    // mkdtemp rewrites the trailing XXXXXX in place, turning for example /tmp/kestrel_home_XXXXXX
    // into a unique name, which is why `name` must be a writable buffer.
    std::string name = (fs::temp_directory_path() / ("kestrel_" + label + "_XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) std::abort();  // nothing a test could run on
    path_ = name;
    // The earlier value is copied into a string before setenv can overwrite it.
    if (const char* key = std::getenv(kKeyVariable)) {
        had_key_ = true;
        old_key_ = key;
    }
    ::setenv(kKeyVariable, (path_ / "secret.key").c_str(), 1);
}

TempHome::~TempHome() {
    if (had_key_)
        ::setenv(kKeyVariable, old_key_.c_str(), 1);
    else
        ::unsetenv(kKeyVariable);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void TempHome::CopyFrom(const fs::path& source) const {
    fs::copy(source, path_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

std::string ReadWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteWholeFile(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, and a failed write
    // is not reported.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool ReplaceInFile(const fs::path& path, const std::string& from, const std::string& to) {
    std::string text = ReadWholeFile(path);
    const size_t at = text.find(from);
    // An unreadable file reads as empty text, so a nonempty `from` is not found and nothing is
    // written.
    if (at == std::string::npos) return false;
    text.replace(at, from.size(), to);
    WriteWholeFile(path, text);
    return true;
}

fs::path SourceDir() {
    const char* dir = std::getenv("KESTREL_TEST_DATA");
    return dir ? fs::path(dir) : fs::path();
}

}  // namespace kestrel::testing

#pragma once
// A gateway home for one test: a fresh directory under the system's temporary directory, with
// the key that protects stored secrets kept inside it, removed with everything in it at the end.
#include <filesystem>
#include <string>

namespace kestrel::testing {

class TempHome {
  public:
    // `label` becomes part of the directory's name, so a left-over home says whose it was.
    explicit TempHome(const std::string& label = "home");
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::filesystem::path& rest) const {
        return path_ / rest;
    }
    // The project directory inside the home.
    std::filesystem::path project() const { return path_ / "xoproject"; }

    // Copies the directory `source` (a bundled project such as examples/demo) into the home.
    void CopyFrom(const std::filesystem::path& source) const;

  private:
    std::filesystem::path path_;
    std::string old_key_;
    bool had_key_ = false;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path& path);
// Writes `text` as the whole file, making its directory first.
void WriteWholeFile(const std::filesystem::path& path, const std::string& text);
// Replaces the first `from` in the file by `to`; false when the file has no `from`.
bool ReplaceInFile(const std::filesystem::path& path, const std::string& from,
                   const std::string& to);
// The source tree (KESTREL_TEST_DATA), for bundled files such as examples/demo; empty when unset.
std::filesystem::path SourceDir();

}  // namespace kestrel::testing

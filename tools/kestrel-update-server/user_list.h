#pragma once
// The update server's users: a text file with one "user:pbkdf2-sha256:<iterations>:<salt hex>:
// <hash hex>" line per user ('#' starts a comment), so the file never holds a password in the
// clear. `kestrel-update-server --hash-password USER` prints such a line.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kestrel::updsrv {

class CUserList {
  public:
    static constexpr int kDefaultIterations = 100000;

    // 0, or -1 when the file cannot be read, or -(line number + 1) of the first bad line.
    int Load(const std::string& path);
    // Adds one line's worth; false when the line is not of the form above.
    bool AddLine(std::string_view line);
    bool Check(const std::string& user, const std::string& password) const;
    size_t Size() const { return users_.size(); }

  private:
    struct Entry {
        int iterations = 0;
        std::string salt;
        std::string hash;
    };
    std::map<std::string, Entry> users_;
};

// A users-file line for `user` with a fresh random salt; empty when the library fails.
std::string MakeUserLine(const std::string& user, const std::string& password,
                         int iterations = CUserList::kDefaultIterations);

}  // namespace kestrel::updsrv

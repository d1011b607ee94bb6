#pragma once
// Shared by the project storage tests: a temporary directory and an independent byte builder
// that lays records out straight from the file tables (never through the production writer).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace kestrel::test {

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kestrel_prj_XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline bool Exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// Little-endian byte builder.
class Bytes {
  public:
    Bytes& u8(uint8_t v) {
        s_ += static_cast<char>(v);
        return *this;
    }
    Bytes& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    Bytes& i32(int32_t v) {
        const auto u = static_cast<uint32_t>(v);
        return u16(u & 0xFFFF).u16(u >> 16);
    }
    Bytes& str(std::string_view raw) {
        u16(static_cast<uint16_t>(raw.size()));
        s_.append(raw);
        return *this;
    }
    Bytes& raw(std::string_view b) {
        s_.append(b);
        return *this;
    }
    const std::string& bytes() const { return s_; }
    size_t size() const { return s_.size(); }

  private:
    std::string s_;
};

// Points the secret store at a key file inside `dir` for the life of a test.
inline void UseSecretKeyIn(const TempDir& dir) {
    ::setenv("KESTREL_SECRET_KEY", (dir / "secret.key").c_str(), 1);
}

}  // namespace kestrel::test

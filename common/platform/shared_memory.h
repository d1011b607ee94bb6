#pragma once
// A named block of memory shared between processes of the user: a file "<name>.shm" in the
// private runtime directory (runtime_dir.h), mapped shared. Like a named mapping on other
// systems it lives while any process has it open: the last user to close it removes the name. A
// process that crashes leaves the block behind for the next opener, which is what a heartbeat
// needs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/platform/unique_fd.h"

namespace kestrel::platform {

// Where the block named `name` lives.
std::string SharedBlockPath(std::string_view name);

class CSharedMemory {
  public:
    CSharedMemory() = default;
    ~CSharedMemory() { Close(); }
    CSharedMemory(const CSharedMemory&) = delete;
    CSharedMemory& operator=(const CSharedMemory&) = delete;

    // Opens the block or creates it (zero-filled) with `size` bytes and maps it read/write.
    // 0 success; -1 the block cannot be opened or created; -2 it cannot be mapped.
    int Open(std::string_view name, size_t size);
    void Close();

    bool IsOpen() const { return data_ != nullptr; }
    uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }

  private:
    std::string name_;
    UniqueFd users_;  // shared flock held by every user; an exclusive one tells the last
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace kestrel::platform

#pragma once
// Writing a received file set into the update folder as it arrives. Names come from the server,
// so only a plain file name is written, and only inside the folder; every file is replaced
// atomically once its last byte is in, and a file cut off by a damaged body, a failed write or
// shutdown is removed. The set is never held in memory: a file set is as large as the release.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/atomic_file.h"
#include "kestrel/update/at_frame.h"

namespace kestrel {

struct ATFileSetResult {
    int written = 0;
    int skipped = 0;  // unsafe or not valid GBK names
    int failed = 0;   // could not be written
};

// The file set's payload (int32 count; per file a string name, int32 byte count, the bytes) in
// pieces of any size. Runs on the link's thread; End is true only when the whole set was
// stored.
class CATFileSetWriter : public IATBodySink {
  public:
    // `dir` is created when missing.
    explicit CATFileSetWriter(std::string dir) : dir_(std::move(dir)) {}

    bool Begin() override;
    bool Write(const uint8_t* p, size_t n) override;
    bool End() override;
    void Abort() override;

    // Of the last set; read it on the thread that wrote.
    const ATFileSetResult& Result() const { return result_; }

  private:
    enum class Field { kCount, kNameLength, kName, kSize, kBytes, kDone, kBroken };

    // Collects the field's bytes; true once `want_` of them are in `pending_`.
    bool Collect(const uint8_t*& p, size_t& n);
    bool OnField();  // a complete header field; false: the set is malformed
    void StartFile();
    void FinishFile();

    std::string dir_;
    Field field_ = Field::kDone;
    std::string pending_;
    size_t want_ = 0;
    uint32_t files_left_ = 0;
    size_t bytes_left_ = 0;
    std::string name_;  // UTF-8, of the file being received
    bool skipping_ = false;
    CAtomicFileWriter file_;
    ATFileSetResult result_;
};

}  // namespace kestrel

#pragma once
// CFSArchive: the byte archive of project files and frames. Little-endian, no padding, strictly
// sequential. Reading past the end sets the error flag and leaves the target unchanged (a string
// receives the bytes that were there). Strings are carried as raw bytes: callers convert between
// GBK and UTF-8 with common/text_codec.h.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel {

class CFSArchive {
  public:
    enum class StringLength {
        k16,
        k32
    };  // 16-bit in files and update frames, 32-bit in monitor frames

    // Writing archive; initial size at least 1024, growth step at least 4096 (rounded to 4096).
    explicit CFSArchive(size_t initial_size = 1024, size_t grow_step = 4096,
                        StringLength mode = StringLength::k16);
    // Reading archive over bytes the caller keeps alive.
    CFSArchive(const uint8_t* data, size_t size, StringLength mode = StringLength::k16);

    bool IsStoring() const { return storing_; }
    bool Error() const { return error_; }
    size_t Position() const { return pos_; }
    size_t Remaining() const { return storing_ ? 0 : size_ - pos_; }

    // Written bytes (writing archive).
    const uint8_t* Data() const { return storing_ ? buf_.data() : rd_; }
    size_t Size() const { return storing_ ? pos_ : size_; }
    // Bytes the write buffer holds before it has to grow.
    size_t Capacity() const { return storing_ ? buf_.size() : 0; }
    std::vector<uint8_t> TakeBytes();

    void WriteU8(uint8_t v);
    void WriteU16(uint16_t v);
    void WriteI16(int16_t v) { WriteU16(static_cast<uint16_t>(v)); }
    void WriteI32(int32_t v);
    void WriteU32(uint32_t v) { WriteI32(static_cast<int32_t>(v)); }
    void WriteI64(int64_t v);
    void WriteF32(float v);
    void WriteF64(double v);
    void WriteString(std::string_view bytes);
    void WriteBytes(const void* p, size_t n);

    // Each read returns false and sets the error flag when the bytes are not there.
    bool ReadU8(uint8_t& v);
    bool ReadU16(uint16_t& v);
    bool ReadI16(int16_t& v);
    bool ReadI32(int32_t& v);
    bool ReadU32(uint32_t& v);
    bool ReadI64(int64_t& v);
    bool ReadF32(float& v);
    bool ReadF64(double& v);
    bool ReadString(std::string& bytes);
    bool ReadBytes(void* p, size_t n);

  private:
    void Reserve(size_t extra);

    bool storing_;
    bool error_ = false;
    StringLength mode_;
    std::vector<uint8_t> buf_;
    size_t step_ = 4096;
    const uint8_t* rd_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
};

}  // namespace kestrel

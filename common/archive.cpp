#include "common/archive.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "common/byte_order.h"

namespace kestrel {
namespace {

constexpr size_t kMinInitial = 1024;
constexpr size_t kPage = 4096;

size_t RoundUpToPage(size_t n) {
    return (n + kPage - 1) / kPage * kPage;
}

}  // namespace

CFSArchive::CFSArchive(size_t initial_size, size_t grow_step, StringLength mode)
    : storing_(true), mode_(mode), step_(RoundUpToPage(std::max(grow_step, kPage))) {
    buf_.resize(std::max(initial_size, kMinInitial));
}

CFSArchive::CFSArchive(const uint8_t* data, size_t size, StringLength mode)
    : storing_(false), mode_(mode), rd_(data), size_(data ? size : 0) {}

std::vector<uint8_t> CFSArchive::TakeBytes() {
    if (!storing_) return {};
    buf_.resize(pos_);
    std::vector<uint8_t> out = std::move(buf_);
    buf_.clear();
    pos_ = 0;
    return out;
}

// Grows in whole steps so a long run of small writes costs few reallocations.
void CFSArchive::Reserve(size_t extra) {
    const size_t need = pos_ + extra;
    if (need <= buf_.size()) return;
    const size_t missing = need - buf_.size();
    const size_t steps = (missing + step_ - 1) / step_;
    buf_.resize(buf_.size() + steps * step_);
}

void CFSArchive::WriteBytes(const void* p, size_t n) {
    if (!storing_) {
        error_ = true;
        return;
    }
    if (n == 0) return;
    Reserve(n);
    std::memcpy(buf_.data() + pos_, p, n);
    pos_ += n;
}

template <typename T>
static void PutLE(CFSArchive& ar, T v) {
    uint8_t b[sizeof(T)];
    StoreLE(b, v);
    ar.WriteBytes(b, sizeof(T));
}

void CFSArchive::WriteU8(uint8_t v) {
    WriteBytes(&v, 1);
}
void CFSArchive::WriteU16(uint16_t v) {
    PutLE(*this, v);
}
void CFSArchive::WriteI32(int32_t v) {
    PutLE(*this, static_cast<uint32_t>(v));
}
void CFSArchive::WriteI64(int64_t v) {
    PutLE(*this, static_cast<uint64_t>(v));
}
void CFSArchive::WriteF32(float v) {
    PutLE(*this, std::bit_cast<uint32_t>(v));
}
void CFSArchive::WriteF64(double v) {
    PutLE(*this, std::bit_cast<uint64_t>(v));
}

// A string longer than its length field can carry is cut at the limit and flagged, so the
// archive stays readable instead of carrying a length that lies.
void CFSArchive::WriteString(std::string_view bytes) {
    size_t n = bytes.size();
    if (mode_ == StringLength::k16) {
        if (n > std::numeric_limits<uint16_t>::max()) {
            n = std::numeric_limits<uint16_t>::max();
            error_ = true;
        }
        WriteU16(static_cast<uint16_t>(n));
    } else {
        if (n > std::numeric_limits<uint32_t>::max()) {
            n = std::numeric_limits<uint32_t>::max();
            error_ = true;
        }
        WriteU32(static_cast<uint32_t>(n));
    }
    WriteBytes(bytes.data(), n);
}

bool CFSArchive::ReadBytes(void* p, size_t n) {
    if (storing_ || n > size_ - pos_) {
        error_ = true;
        return false;
    }
    if (n != 0) std::memcpy(p, rd_ + pos_, n);
    pos_ += n;
    return true;
}

template <typename T>
static bool GetLE(CFSArchive& ar, T& v) {
    uint8_t b[sizeof(T)];
    if (!ar.ReadBytes(b, sizeof(T))) return false;
    v = LoadLE<T>(b);
    return true;
}

// Reads a value of wire type W and hands it to the caller's type T only when complete.
template <typename W, typename T>
static bool ReadAs(CFSArchive& ar, T& v) {
    W w;
    if (!GetLE(ar, w)) return false;
    v = std::bit_cast<T>(w);
    return true;
}

bool CFSArchive::ReadU8(uint8_t& v) {
    return ReadBytes(&v, 1);
}
bool CFSArchive::ReadU16(uint16_t& v) {
    return GetLE(*this, v);
}
bool CFSArchive::ReadI16(int16_t& v) {
    return ReadAs<uint16_t>(*this, v);
}
bool CFSArchive::ReadI32(int32_t& v) {
    return ReadAs<uint32_t>(*this, v);
}
bool CFSArchive::ReadU32(uint32_t& v) {
    return GetLE(*this, v);
}
bool CFSArchive::ReadI64(int64_t& v) {
    return ReadAs<uint64_t>(*this, v);
}
bool CFSArchive::ReadF32(float& v) {
    return ReadAs<uint32_t>(*this, v);
}
bool CFSArchive::ReadF64(double& v) {
    return ReadAs<uint64_t>(*this, v);
}

// The length field is trusted only as far as the buffer goes: a string whose length runs past
// the end receives the bytes that are there, so a hostile length never causes a large allocation.
bool CFSArchive::ReadString(std::string& bytes) {
    size_t n = 0;
    if (mode_ == StringLength::k16) {
        uint16_t len;
        if (!ReadU16(len)) return false;
        n = len;
    } else {
        uint32_t len;
        if (!ReadU32(len)) return false;
        n = len;
    }
    const size_t avail = size_ - pos_;
    const bool complete = n <= avail;
    n = std::min(n, avail);
    if (n == 0) {
        bytes.clear();
    } else {
        bytes.assign(reinterpret_cast<const char*>(rd_ + pos_), n);
    }
    pos_ += n;
    if (!complete) error_ = true;
    return complete;
}

}  // namespace kestrel

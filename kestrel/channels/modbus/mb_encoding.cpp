/*
 * Converts between tag values and Modbus register bytes through one table row per encoding code.
 * Each row gives the value's shape, its size on the wire and two byte orders: one for building
 * read answers (EncodeRegisters) and one for taking values out of write requests
 * (DecodeRegisters). A number is reduced to a 64-bit pattern, and its little-endian bytes are
 * placed at wire positions by the row's order. A text is copied as GBK into a zero-filled span of
 * registers, with the two bytes of each register swapped for code 22. kLabels runs parallel to
 * kLayouts and is indexed by the same code, so both must keep the order of ModbusEncoding.
 */
#include "kestrel/channels/modbus/mb_encoding.h"

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_codec.h"
#include "kestrel/tagdb/value_forms.h"
#include "kestrel/tagdb/value_text.h"

namespace kestrel {

namespace {

// kReserve is decoded as a raw byte block and puts nothing into a read answer; kText is a fixed
// run of registers holding a string; the other shapes are numbers whose size comes from the Layout
// row.
enum class Shape : uint8_t { kBit, kU16, kS16, kU32, kS32, kF32, kF64, kText, kReserve };

// order[j] = which little-endian byte of the value goes to wire position j.
struct Layout {
    Shape shape;
    uint8_t size;  // bytes on the wire for the fixed-size shapes
    // `read` is the order used when a value goes into a read answer, `write` the order used when a
    // value is taken from a write request; with code 7 ({2,3,0,1}) the value 0x11223344 goes out
    // as 22 11 44 33.
    uint8_t read[8];
    uint8_t write[8];
    // Set only for code 22: the two bytes of every text register are swapped.
    bool swap_text;
};

// Row i describes encoding code i, 0..22.
constexpr Layout kLayouts[kEncodingCount] = {
    {Shape::kBit, 2, {1, 0}, {1, 0}, false},
    {Shape::kU16, 2, {1, 0}, {1, 0}, false},
    {Shape::kS16, 2, {1, 0}, {1, 0}, false},
    {Shape::kU16, 2, {0, 1}, {0, 1}, false},
    {Shape::kS16, 2, {0, 1}, {0, 1}, false},
    {Shape::kU32, 4, {3, 2, 1, 0}, {3, 2, 1, 0}, false},
    {Shape::kS32, 4, {3, 2, 1, 0}, {3, 2, 1, 0}, false},
    {Shape::kU32, 4, {2, 3, 0, 1}, {2, 3, 0, 1}, false},
    {Shape::kS32, 4, {2, 3, 0, 1}, {2, 3, 0, 1}, false},
    {Shape::kU32, 4, {1, 0, 3, 2}, {1, 0, 3, 2}, false},
    {Shape::kS32, 4, {1, 0, 3, 2}, {1, 0, 3, 2}, false},
    {Shape::kU32, 4, {0, 1, 2, 3}, {0, 1, 2, 3}, false},
    {Shape::kS32, 4, {0, 1, 2, 3}, {0, 1, 2, 3}, false},
    {Shape::kF32, 4, {3, 2, 1, 0}, {3, 2, 1, 0}, false},
    {Shape::kF32, 4, {2, 3, 0, 1}, {2, 3, 0, 1}, false},
    {Shape::kF32, 4, {1, 0, 3, 2}, {1, 0, 3, 2}, false},
    {Shape::kF32, 4, {0, 1, 2, 3}, {0, 1, 2, 3}, false},
    {Shape::kF64, 8, {7, 6, 5, 4, 3, 2, 1, 0}, {7, 6, 5, 4, 3, 2, 1, 0}, false},
    {Shape::kF64, 8, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}, false},
    // Reads and writes of this one disagree on the register order; both are kept as found.
    {Shape::kF64, 8, {6, 7, 4, 5, 2, 3, 0, 1}, {1, 0, 3, 2, 5, 4, 7, 6}, false},
    {Shape::kText, 0, {}, {}, false},
    {Shape::kReserve, 0, {}, {}, false},
    {Shape::kText, 0, {}, {}, true},
};

constexpr const char* kLabels[kEncodingCount] = {
    "位 合成寄存器",
    "无符号短整形 先高后低",
    "有符号短整形 先高后低",
    "无符号短整形 先低后高",
    "有符号短整形 先低后高",
    "无符号长整形 先高后低 高字在前",
    "有符号长整形 先高后低 高字在前",
    "无符号长整形 先低后高 高字在前",
    "有符号长整形 先低后高 高字在前",
    "无符号长整形 先高后低 低字在前",
    "有符号长整形 先高后低 低字在前",
    "无符号长整形 先低后高 低字在前",
    "有符号长整形 先低后高 低字在前",
    "单精度浮点 先高后低 高字在前 (大端)",
    "单精度浮点 先低后高 高字在前",
    "单精度浮点 先高后低 低字在前",
    "单精度浮点 先低后高 低字在前 (小端)",
    "双精度浮点 大端(先高后低)",
    "双精度浮点 小端(先低后高)",
    "双精度浮点 大端 寄存器先低后高",
    "字符串 定长",
    "Reserve",
    "字符串 定长 寄存器内先低后高",
};

// Only the low `size` bytes of `bits` reach the wire, so -1 (0xFFFFFFFF) with order {1,0} goes out
// as FF FF.
void PutOrdered(uint64_t bits, const uint8_t* order, int size, uint8_t* out) {
    for (int j = 0; j < size; ++j) out[j] = static_cast<uint8_t>(bits >> (8 * order[j]));
}

// Inverse of PutOrdered for the same order; bytes above `size` stay 0.
uint64_t GetOrdered(const uint8_t* in, const uint8_t* order, int size) {
    uint64_t bits = 0;
    for (int j = 0; j < size; ++j) bits |= static_cast<uint64_t>(in[j]) << (8 * order[j]);
    return bits;
}

bool IsAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The value's text as it goes on the wire (GBK). Numbers are formatted into `buf`; ASCII texts
// are used as they are, so a read answer allocates only for non-ASCII texts.
std::string_view WireText(const TagValue& v, char (&buf)[kValueTextBuffer], std::string& scratch) {
    // The returned view points into `buf` or into `scratch`, so both must outlive it.
    if (v.kind != kValueText || IsAscii(v.text)) return ValueTextView(v, buf);
    scratch = ToGbk(v.text);
    return scratch;
}

// Swaps each pair of bytes in place; an odd last byte is left as it is.
void SwapRegisterBytes(uint8_t* p, size_t bytes) {
    for (size_t k = 0; k + 1 < bytes; k += 2) std::swap(p[k], p[k + 1]);
}

int EncodeText(const Layout& layout, uint16_t count, const TagValue& value, uint8_t* out,
               int room) {
    if (count == 0) return 0;
    // The text fills the smaller of the tag's count and the registers left in the range: count 3
    // with room 2 gives 4 bytes, so "ABCDE" goes out as "ABCD".
    const int regs = count < room ? count : room;
    const size_t bytes = static_cast<size_t>(regs) * 2;
    // The zero fill pads a shorter text; a text that fills the span exactly has no terminating
    // zero.
    std::memset(out, 0, bytes);
    char buf[kValueTextBuffer];
    std::string scratch;
    const std::string_view text = WireText(value, buf, scratch);
    std::memcpy(out, text.data(), text.size() < bytes ? text.size() : bytes);
    // With swap_text, "ABCD" goes out as "BADC".
    if (layout.swap_text) SwapRegisterBytes(out, bytes);
    return regs;
}

}  // namespace

const char* EncodingLabel(uint16_t encoding) {
    return kLabels[encoding < kEncodingCount ? encoding : 0];
}

int RegisterWidth(uint16_t encoding, uint16_t count) {
    if (encoding >= kEncodingCount) return 1;
    const Layout& layout = kLayouts[encoding];
    switch (layout.shape) {
        case Shape::kText:
        case Shape::kReserve:
            return count > 0 ? count : 1;
        case Shape::kBit:
            return 1;
        default:
            // Fixed shapes span size/2 registers: 2 bytes give 1, 4 give 2, 8 give 4.
            return layout.size / 2;
    }
}

int EncodeRegisters(uint16_t encoding, uint16_t count, const TagValue& value, uint8_t* out,
                    int room) {
    if (encoding >= kEncodingCount || room <= 0) return 0;
    const Layout& layout = kLayouts[encoding];
    if (layout.shape == Shape::kText) return EncodeText(layout, count, value, out, room);
    // Bit and reserve tags put nothing into register bytes here.
    if (layout.shape == Shape::kBit || layout.shape == Shape::kReserve) return 0;
    const int regs = layout.size / 2;
    // A number that would run past the end of the requested range is left out whole rather than
    // cut.
    if (regs > room) return 0;

    const RegisterNumber n = RegisterForm(value);
    uint64_t bits = 0;
    switch (layout.shape) {
        case Shape::kU16:
        case Shape::kS16:
        case Shape::kS32:
            // The 16-bit shapes also take the 32-bit integer form, and PutOrdered keeps only its
            // low two bytes, so 70000 (0x11170) goes out as 0x1170.
            bits = static_cast<uint32_t>(n.AsInt32());
            break;
        case Shape::kU32:
            // The 64-bit form keeps unsigned values above INT32_MAX: 4000000000 goes out as
            // 0xEE6B2800.
            bits = static_cast<uint32_t>(static_cast<uint64_t>(n.AsInt64()));
            break;
        case Shape::kF32: {
            // Narrowed to single precision, so digits beyond float precision do not reach the
            // wire.
            const float f = static_cast<float>(n.AsDouble());
            uint32_t u;
            std::memcpy(&u, &f, sizeof u);
            bits = u;
            break;
        }
        case Shape::kF64: {
            const double d = n.AsDouble();
            std::memcpy(&bits, &d, sizeof bits);
            break;
        }
        default:
            return 0;
    }
    PutOrdered(bits, layout.read, layout.size, out);
    return regs;
}

int TagBit(const TagValue& value) {
    return IntegerForm(value) & 1;
}

int DecodeRegisters(uint16_t encoding, uint16_t count, const uint8_t* data, int offset, int length,
                    Value& out) {
    if (encoding >= kEncodingCount || offset < 0) return kDecodeTooShort;
    const Layout& layout = kLayouts[encoding];
    // avail is zero or negative when the tag's first register lies past the data.
    const int avail = length - offset;
    // From here on, an error return leaves `out` as an empty Value.
    out = Value{};

    if (layout.shape == Shape::kText || layout.shape == Shape::kReserve) {
        if (count == 0) return kDecodeNoCount;
        const int want = count * 2;
        // Takes no more bytes than the tag spans and the request carries: count 4 with 5 bytes
        // left takes 5.
        const int n = avail <= 0 ? 0 : (want < avail ? want : avail);
        if (layout.shape == Shape::kReserve) {
            // The block always has the tag's full size; registers the request did not carry stay
            // zero.
            std::vector<uint8_t> block(static_cast<size_t>(want), 0);
            if (n > 0) std::memcpy(block.data(), data + offset, static_cast<size_t>(n));
            out = Value::Block(block);
            return 0;
        }
        std::string raw(n > 0 ? reinterpret_cast<const char*>(data + offset) : "",
                        static_cast<size_t>(n));
        if (layout.swap_text) SwapRegisterBytes(reinterpret_cast<uint8_t*>(raw.data()), raw.size());
        // The text ends at its first zero byte, so zero padding in the request is dropped.
        const size_t zero = raw.find('\0');
        if (zero != std::string::npos) raw.resize(zero);
        out = Value::Text(FromGbk(raw));
        return 0;
    }

    // A number needs all of its bytes; a partial number gives no value.
    if (avail < layout.size) return kDecodeTooShort;
    const uint64_t bits = GetOrdered(data + offset, layout.write, layout.size);
    switch (layout.shape) {
        case Shape::kBit:
        case Shape::kU16:
            // A bit register decodes as its whole 16-bit value, the same as an unsigned 16-bit
            // tag.
            out = Value::Int32(static_cast<uint16_t>(bits));
            break;
        case Shape::kS16:
            // Sign-extended: 0xFFFF gives -1.
            out = Value::Int32(static_cast<int16_t>(static_cast<uint16_t>(bits)));
            break;
        case Shape::kU32:
        case Shape::kS32:
            // Unsigned and signed 32-bit codes give the same Int32: 0xFFFFFFFF gives -1 for both.
            out = Value::Int32(static_cast<int32_t>(static_cast<uint32_t>(bits)));
            break;
        case Shape::kF32: {
            const uint32_t u = static_cast<uint32_t>(bits);
            float f;
            std::memcpy(&f, &u, sizeof f);
            // No device value is NaN or infinite; such a pattern is a fault of the master.
            if (!std::isfinite(f)) return kDecodeNotFinite;
            out = Value::Float64(f);
            break;
        }
        case Shape::kF64: {
            double d;
            std::memcpy(&d, &bits, sizeof d);
            if (!std::isfinite(d)) return kDecodeNotFinite;
            out = Value::Float64(d);
            break;
        }
        default:
            return kDecodeTooShort;
    }
    return 0;
}

}  // namespace kestrel

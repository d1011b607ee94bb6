#include "common/text_codec.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kestrel {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kReplacementGbk = "?";
constexpr char32_t kReplacementChar = 0xFFFD;

// One conversion descriptor per thread and direction: opening one costs far more than converting
// a short name, and a descriptor must not be shared between threads.
class IconvDescriptor {
  public:
    IconvDescriptor(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~IconvDescriptor() {
        if (Valid()) iconv_close(cd_);
    }
    IconvDescriptor(const IconvDescriptor&) = delete;
    IconvDescriptor& operator=(const IconvDescriptor&) = delete;

    bool Valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t Get() const { return cd_; }

  private:
    iconv_t cd_;
};

const IconvDescriptor& GbkToUtf8Descriptor() {
    thread_local IconvDescriptor d("UTF-8", "CP936");
    return d;
}

const IconvDescriptor& Utf8ToGbkDescriptor() {
    thread_local IconvDescriptor d("CP936", "UTF-8");
    return d;
}

// Most names and tags are plain ASCII, which is the same in both encodings: checked eight bytes
// at a time so the common case costs one pass and one copy.
bool IsAscii(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (w & 0x8080808080808080ull) return false;
    }
    for (; n > 0; ++p, --n) {
        if (static_cast<unsigned char>(*p) & 0x80) return false;
    }
    return true;
}

bool IsContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Bytes of the UTF-8 sequence at p: a well-formed character that has no GBK form is skipped
// whole (one replacement), a stray byte alone.
size_t Utf8SkipLength(const char* p, size_t n) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    size_t len = 1;
    if (u[0] >= 0xC2 && u[0] <= 0xDF)
        len = 2;
    else if (u[0] >= 0xE0 && u[0] <= 0xEF)
        len = 3;
    else if (u[0] >= 0xF0 && u[0] <= 0xF4)
        len = 4;
    if (len > n) return 1;
    for (size_t i = 1; i < len; ++i) {
        if (!IsContinuation(u[i])) return 1;
    }
    return len;
}

// GBK resynchronises on the next byte: a bad lead byte must not swallow an ASCII byte after it.
size_t GbkSkipLength(const char*, size_t) {
    return 1;
}

// Converts all of `in`; every sequence iconv refuses is skipped and replaced, so the rest of the
// text survives. Returns false when anything was replaced.
bool Convert(const IconvDescriptor& cd, std::string_view in, std::string& out,
             std::string_view replacement, size_t (*skip)(const char*, size_t)) {
    out.clear();
    if (!cd.Valid()) return false;
    iconv(cd.Get(), nullptr, nullptr, nullptr, nullptr);
    out.resize(in.size() * 2 + 16);
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    size_t used = 0;
    bool clean = true;
    while (left > 0) {
        char* dst = out.data() + used;
        size_t room = out.size() - used;
        const size_t r = iconv(cd.Get(), &src, &left, &dst, &room);
        used = static_cast<size_t>(dst - out.data());
        if (r != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        // EILSEQ (bad or unconvertible sequence) or EINVAL (sequence cut at the end).
        clean = false;
        const size_t n = skip(src, left);
        src += n;
        left -= n;
        if (out.size() - used < replacement.size()) out.resize(out.size() * 2);
        std::memcpy(out.data() + used, replacement.data(), replacement.size());
        used += replacement.size();
        iconv(cd.Get(), nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(used);
    return clean;
}

// Strict decoder: overlong forms, surrogates and values above U+10FFFF count as invalid and
// consume one byte.
char32_t DecodeUtf8(const unsigned char*& p, const unsigned char* end) {
    const unsigned char c = *p;
    if (c < 0x80) {
        ++p;
        return c;
    }
    size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        min = 0x10000;
    }
    if (len == 0 || static_cast<size_t>(end - p) < len) {
        ++p;
        return kReplacementChar;
    }
    for (size_t i = 1; i < len; ++i) {
        if (!IsContinuation(p[i])) {
            ++p;
            return kReplacementChar;
        }
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++p;
        return kReplacementChar;
    }
    p += len;
    return cp;
}

void EncodeUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

bool Utf8ToGbk(std::string_view utf8, std::string& out) {
    if (IsAscii(utf8)) {
        out.assign(utf8);
        return true;
    }
    return Convert(Utf8ToGbkDescriptor(), utf8, out, kReplacementGbk, Utf8SkipLength);
}

bool GbkToUtf8(std::string_view gbk, std::string& out) {
    if (IsAscii(gbk)) {
        out.assign(gbk);
        return true;
    }
    return Convert(GbkToUtf8Descriptor(), gbk, out, kReplacementUtf8, GbkSkipLength);
}

std::string ToGbk(std::string_view utf8) {
    std::string out;
    Utf8ToGbk(utf8, out);
    return out;
}

std::string FromGbk(std::string_view gbk) {
    std::string out;
    GbkToUtf8(gbk, out);
    return out;
}

// A replacement character decoded from a single byte stands for an invalid sequence; one that
// was in the text takes three bytes.
bool IsValidUtf8(std::string_view text) {
    if (IsAscii(text)) return true;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char* start = p;
        if (DecodeUtf8(p, end) == kReplacementChar && p - start == 1) return false;
    }
    return true;
}

std::string ToValidUtf8(std::string_view text) {
    if (IsValidUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) EncodeUtf8(DecodeUtf8(p, end), out);
    return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* end = p + utf8.size();
    while (p < end) {
        const char32_t cp = DecodeUtf8(p, end);
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// A lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
                ++i;
            } else {
                cp = kReplacementChar;
            }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = kReplacementChar;
        }
        EncodeUtf8(cp, out);
    }
    return out;
}

}  // namespace kestrel

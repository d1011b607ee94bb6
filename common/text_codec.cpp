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

// What one sequence that iconv refused turned into: `consumed` input bytes gave `bytes`.
struct Substitute {
    size_t consumed = 0;  // 0: no substitute, the sequence is replaced
    char bytes[4] = {};
    size_t size = 0;
};
using SubstituteFn = Substitute (*)(const char* p, size_t n);

// Converts all of `in`; a sequence iconv refuses gets its substitute when there is one, else it
// is skipped and replaced, so the rest of the text survives. Returns false when anything was
// replaced.
bool Convert(const IconvDescriptor& cd, std::string_view in, std::string& out,
             std::string_view replacement, size_t (*skip)(const char*, size_t),
             SubstituteFn substitute) {
    out.clear();
    if (!cd.Valid()) return false;
    iconv(cd.Get(), nullptr, nullptr, nullptr, nullptr);
    out.resize(in.size() * 2 + 16);
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    size_t used = 0;
    bool clean = true;
    const auto append = [&](const char* bytes, size_t size) {
        if (out.size() - used < size) out.resize(out.size() * 2 + size);
        std::memcpy(out.data() + used, bytes, size);
        used += size;
    };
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
        const Substitute s = substitute(src, left);
        if (s.consumed > 0) {
            src += s.consumed;
            left -= s.consumed;
            append(s.bytes, s.size);
        } else {
            clean = false;
            const size_t n = skip(src, left);
            src += n;
            left -= n;
            append(replacement.data(), replacement.size());
        }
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

// Windows reads code page 936 with more than glibc's CP936 accepts: the three user-defined
// areas and the two-byte codes GBK left unassigned map, in this order, onto the private use
// area from U+E000, and the single byte 0xFF onto U+F8F5. A project written there may hold such
// bytes; mapping them the same way in both directions lets them load and be saved unchanged.
struct CodeRange {
    uint16_t first, last;
};
struct Cp936Area {
    uint8_t lead_first, lead_last;
    CodeRange trails[2];  // per lead byte, in code order; an unused one is {0, 0}
    char32_t first_cp;
};
constexpr Cp936Area kUserAreas[] = {
    {0xAA, 0xAF, {{0xA1, 0xFE}, {0, 0}}, 0xE000},
    {0xF8, 0xFE, {{0xA1, 0xFE}, {0, 0}}, 0xE234},
    {0xA1, 0xA7, {{0x40, 0x7E}, {0x80, 0xA0}}, 0xE4C6},
};
// Unassigned codes among the GBK symbols and at the end of the last row, from U+E766 on.
constexpr CodeRange kUnassignedCodes[] = {
    {0xA2AB, 0xA2B0}, {0xA2E3, 0xA2E4}, {0xA2EF, 0xA2F0}, {0xA2FD, 0xA2FE}, {0xA4F4, 0xA4FE},
    {0xA5F7, 0xA5FE}, {0xA6B9, 0xA6C0}, {0xA6D9, 0xA6DF}, {0xA6EC, 0xA6ED}, {0xA6F3, 0xA6F3},
    {0xA6F6, 0xA6FE}, {0xA7C2, 0xA7D0}, {0xA7F2, 0xA7FE}, {0xA896, 0xA8A0}, {0xA8BC, 0xA8BC},
    {0xA8BF, 0xA8BF}, {0xA8C1, 0xA8C4}, {0xA8EA, 0xA8FE}, {0xA958, 0xA958}, {0xA95B, 0xA95B},
    {0xA95D, 0xA95F}, {0xA989, 0xA995}, {0xA997, 0xA9A3}, {0xA9F0, 0xA9FE}, {0xD7FA, 0xD7FE},
    {0xFE50, 0xFE7E}, {0xFE80, 0xFEA0},
};
constexpr char32_t kUnassignedFirstCp = 0xE766;
constexpr uint8_t kByteFF = 0xFF;
constexpr char32_t kByteFFCp = 0xF8F5;

size_t RangeSize(const CodeRange& r) {
    return r.first == 0 && r.last == 0 ? 0 : static_cast<size_t>(r.last - r.first + 1);
}

// The private use code point of a two-byte code glibc refused, or 0.
char32_t Cp936ExtraToCp(uint8_t lead, uint8_t trail) {
    for (const Cp936Area& a : kUserAreas) {
        if (lead < a.lead_first || lead > a.lead_last) continue;
        const size_t row = RangeSize(a.trails[0]) + RangeSize(a.trails[1]);
        size_t column = 0;
        for (const CodeRange& t : a.trails) {
            if (trail >= t.first && trail <= t.last && RangeSize(t) > 0)
                return a.first_cp + static_cast<char32_t>((lead - a.lead_first) * row + column +
                                                          (trail - t.first));
            column += RangeSize(t);
        }
    }
    const unsigned code = (static_cast<unsigned>(lead) << 8) | trail;
    char32_t cp = kUnassignedFirstCp;
    for (const CodeRange& r : kUnassignedCodes) {
        if (code >= r.first && code <= r.last) return cp + (code - r.first);
        cp += static_cast<char32_t>(RangeSize(r));
    }
    return 0;
}

// The two-byte code of such a code point, or 0.
unsigned CpToCp936Extra(char32_t cp) {
    for (const Cp936Area& a : kUserAreas) {
        const size_t row = RangeSize(a.trails[0]) + RangeSize(a.trails[1]);
        const size_t rows = static_cast<size_t>(a.lead_last - a.lead_first + 1);
        if (cp < a.first_cp || cp >= a.first_cp + row * rows) continue;
        const size_t offset = cp - a.first_cp;
        size_t column = offset % row;
        const unsigned lead = a.lead_first + static_cast<unsigned>(offset / row);
        for (const CodeRange& t : a.trails) {
            if (column < RangeSize(t))
                return (lead << 8) | (t.first + static_cast<unsigned>(column));
            column -= RangeSize(t);
        }
    }
    if (cp < kUnassignedFirstCp) return 0;
    size_t offset = cp - kUnassignedFirstCp;
    for (const CodeRange& r : kUnassignedCodes) {
        if (offset < RangeSize(r)) return r.first + static_cast<unsigned>(offset);
        offset -= RangeSize(r);
    }
    return 0;
}

Substitute Utf8Of(size_t consumed, char32_t cp) {
    Substitute s;
    std::string utf8;
    EncodeUtf8(cp, utf8);
    s.consumed = consumed;
    s.size = utf8.size();
    std::memcpy(s.bytes, utf8.data(), utf8.size());
    return s;
}

Substitute GbkSubstitute(const char* p, size_t n) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    if (u[0] == kByteFF) return Utf8Of(1, kByteFFCp);
    if (n < 2) return {};
    const char32_t cp = Cp936ExtraToCp(u[0], u[1]);
    return cp == 0 ? Substitute{} : Utf8Of(2, cp);
}

Substitute Utf8Substitute(const char* p, size_t n) {
    const auto* begin = reinterpret_cast<const unsigned char*>(p);
    const unsigned char* q = begin;
    const char32_t cp = DecodeUtf8(q, begin + n);
    Substitute s;
    if (cp == kByteFFCp) {
        s.bytes[0] = static_cast<char>(kByteFF);
        s.size = 1;
    } else if (const unsigned code = CpToCp936Extra(cp); code != 0) {
        s.bytes[0] = static_cast<char>(code >> 8);
        s.bytes[1] = static_cast<char>(code & 0xFF);
        s.size = 2;
    } else {
        return {};
    }
    s.consumed = static_cast<size_t>(q - begin);
    return s;
}

}  // namespace

bool Utf8ToGbk(std::string_view utf8, std::string& out) {
    if (IsAscii(utf8)) {
        out.assign(utf8);
        return true;
    }
    return Convert(Utf8ToGbkDescriptor(), utf8, out, kReplacementGbk, Utf8SkipLength,
                   Utf8Substitute);
}

bool GbkToUtf8(std::string_view gbk, std::string& out) {
    if (IsAscii(gbk)) {
        out.assign(gbk);
        return true;
    }
    return Convert(GbkToUtf8Descriptor(), gbk, out, kReplacementUtf8, GbkSkipLength, GbkSubstitute);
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

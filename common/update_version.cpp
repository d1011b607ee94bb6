#include "common/update_version.h"

#include "common/signature.h"

#ifndef KESTREL_UPDATE_VERSION
#error "KESTREL_UPDATE_VERSION is set by CMake"
#endif
#define KESTREL_VERSION_TEXT2(n) #n
#define KESTREL_VERSION_TEXT(n) KESTREL_VERSION_TEXT2(n)
#define KESTREL_VERSION_TAG "KESTREL-UPDATE-VERSION="

namespace kestrel {

// Kept in every program that links this file, even where nothing reads it, since other
// programs read it from the file. Not const: the debug information would hold a second copy.
[[gnu::used]] char kUpdateVersionMarker[] =
    KESTREL_VERSION_TAG KESTREL_VERSION_TEXT(KESTREL_UPDATE_VERSION);

namespace {

constexpr size_t kMaxDigits = 9;  // keeps the number inside int

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

int OwnUpdateVersion() {
    return KESTREL_UPDATE_VERSION;
}

int EmbeddedUpdateVersion(std::string_view program) {
    // The tag alone (as the search text may stand in a program) has no digits and is no marker.
    constexpr std::string_view kTag = KESTREL_VERSION_TAG;
    int found = -1;
    for (size_t at = program.find(kTag); at != std::string_view::npos;
         at = program.find(kTag, at + 1)) {
        const size_t first = at + kTag.size();
        size_t end = first;
        while (end < program.size() && IsDigit(program[end]) && end - first <= kMaxDigits) ++end;
        if (end == first || end - first > kMaxDigits) continue;
        int value = 0;
        for (size_t i = first; i < end; ++i) value = value * 10 + (program[i] - '0');
        if (found >= 0 && value != found) return -1;
        found = value;
    }
    return found;
}

UpdateCheck CheckUpdateProgram(std::string_view bytes, const std::string& signature_file,
                               const std::string& public_key_pem, int running_version,
                               int* version) {
    const int own = EmbeddedUpdateVersion(bytes);
    if (version != nullptr) *version = own;
    if (VerifySignature(bytes, signature_file, public_key_pem) != SignatureResult::kValid)
        return UpdateCheck::kBadSignature;
    if (own < 0) return UpdateCheck::kNoVersion;
    return own > running_version ? UpdateCheck::kAccepted : UpdateCheck::kNotNewer;
}

}  // namespace kestrel

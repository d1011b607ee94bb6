#pragma once
// The release number a program was built as. It is written into the program file as text
// ("KESTREL-UPDATE-VERSION=<n>"), so the maker's detached signature over the file covers it:
// a downloaded updater or gateway program is taken only when it is signed and newer than what
// runs, and an older signed release can never be installed over a newer one.
#include <string>
#include <string_view>

namespace kestrel {

// This program's own number (CMake KESTREL_UPDATE_VERSION).
int OwnUpdateVersion();

// The number written into a program file's bytes; -1 when they hold none, or several that
// differ.
int EmbeddedUpdateVersion(std::string_view program);

enum class UpdateCheck : int {
    kAccepted = 0,
    kBadSignature = -1,  // no valid signature of the maker over these bytes
    kNoVersion = -2,     // signed, but no single version written in the file
    kNotNewer = -3,      // signed, but its version is not above the running one
};

// Whether the downloaded program `bytes` may run: signed by the maker (`signature_file`
// against `public_key_pem`) and of a version above `running_version`. `version` receives the
// program's own number (-1 when none).
UpdateCheck CheckUpdateProgram(std::string_view bytes, const std::string& signature_file,
                               const std::string& public_key_pem, int running_version,
                               int* version = nullptr);

}  // namespace kestrel

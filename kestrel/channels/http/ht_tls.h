#pragma once
// The HTTP server's certificate and key, read from their PEM files and checked before the
// server is started with them: the TLS library would only say that starting failed, while the
// operator needs to know which file is wrong and how.
#include <string>

namespace kestrel {

struct HtTlsFiles {
    std::string cert_pem;
    std::string key_pem;
};

// 0 with both files' text in `out`, or -1 with `problem` saying which file is missing,
// unreadable or not PEM, or that the key does not belong to the certificate.
int LoadTlsFiles(const std::string& cert_file, const std::string& key_file, HtTlsFiles& out,
                 std::string& problem);

}  // namespace kestrel

#pragma once
// The HTTP channel's security settings (kind 2): TLS files and bearer tokens, kept as attributes
// and "token" children of its "ch" element. Both are optional: without them the channel serves
// plain HTTP to anyone, as it always has. A token is never stored, only its salted hash.
#include <string>
#include <string_view>
#include <vector>

namespace pugi {
class xml_node;
}

namespace kestrel {

enum class HttpTokenScope { kRead, kWrite };  // write = read and write

struct HttpTokenEntry {
    std::string name;
    HttpTokenScope scope = HttpTokenScope::kRead;
    std::string hash;  // HashSecret's form (secret_hash.h)

    bool operator==(const HttpTokenEntry&) const = default;
};

struct HttpChannelSettings {
    std::string cert_file;               // PEM certificate (chain); empty = plain HTTP
    std::string key_file;                // PEM private key of the certificate
    std::vector<HttpTokenEntry> tokens;  // none = no token asked for

    bool tls() const { return !cert_file.empty() || !key_file.empty(); }
    bool operator==(const HttpChannelSettings&) const = default;
};

// "read" or "write"; anything else reads as read, the lesser right.
const char* HttpTokenScopeName(HttpTokenScope scope);
HttpTokenScope HttpTokenScopeOf(std::string_view name);

// Reads "cert", "key" and the <token name scope hash/> children of `ch`.
void LoadHttpSettings(const pugi::xml_node& ch, HttpChannelSettings& out);
// Writes them after the common attributes; "cert" and "key" only when set, so a project without
// them is written exactly as before.
void SaveHttpSettings(const HttpChannelSettings& settings, pugi::xml_node& ch);

}  // namespace kestrel

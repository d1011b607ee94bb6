#include "kestrel/project/http_channel_settings.h"

#include <pugixml.hpp>

#include "kestrel/project/xml_text.h"

namespace kestrel {

const char* HttpTokenScopeName(HttpTokenScope scope) {
    return scope == HttpTokenScope::kWrite ? "write" : "read";
}

HttpTokenScope HttpTokenScopeOf(std::string_view name) {
    return name == "write" ? HttpTokenScope::kWrite : HttpTokenScope::kRead;
}

void LoadHttpSettings(const pugi::xml_node& ch, HttpChannelSettings& out) {
    out.cert_file = XmlText(ch, "cert");
    out.key_file = XmlText(ch, "key");
    out.tokens.clear();
    for (pugi::xml_node t = ch.child("token"); t; t = t.next_sibling("token")) {
        HttpTokenEntry entry{XmlText(t, "name"), HttpTokenScopeOf(XmlText(t, "scope")),
                             XmlText(t, "hash")};
        // A token without a hash could never be presented; one without a name is kept, since
        // dropping it would silently open the channel if it were the only one.
        if (!entry.hash.empty()) out.tokens.push_back(std::move(entry));
    }
}

void SaveHttpSettings(const HttpChannelSettings& s, pugi::xml_node& ch) {
    if (!s.cert_file.empty()) SetXmlText(ch, "cert", s.cert_file);
    if (!s.key_file.empty()) SetXmlText(ch, "key", s.key_file);
    for (const HttpTokenEntry& entry : s.tokens) {
        pugi::xml_node t = ch.append_child("token");
        SetXmlText(t, "name", entry.name);
        SetXmlText(t, "scope", HttpTokenScopeName(entry.scope));
        SetXmlText(t, "hash", entry.hash);
    }
}

}  // namespace kestrel

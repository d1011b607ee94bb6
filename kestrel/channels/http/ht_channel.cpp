#include "kestrel/channels/http/ht_channel.h"

#include <string_view>

#include <pugixml.hpp>

#include "kestrel/project/xml_text.h"

namespace kestrel {

namespace {

// A URL pasted into the dialog often carries a stray line end or blank.
std::string TrimUrl(std::string_view s) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const size_t first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const size_t last = s.find_last_not_of(kBlanks);
    return std::string(s.substr(first, last - first + 1));
}

}  // namespace

void CHTChannel::SaveXml(pugi::xml_node& element) const {
    SaveCommonXml(element);
    SetXmlText(element, "addr", listen_address);
    SetXmlInt(element, "port", port);
    SetXmlText(element, "url", url);
}

void CHTChannel::LoadXml(const pugi::xml_node& element) {
    LoadCommonXml(element);
    listen_address = XmlText(element, "addr");
    port = XmlInt(element, "port");
    url = TrimUrl(XmlText(element, "url"));
}

}  // namespace kestrel

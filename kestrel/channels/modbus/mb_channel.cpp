#include "kestrel/channels/modbus/mb_channel.h"

#include <pugixml.hpp>

#include "kestrel/project/xml_text.h"

namespace kestrel {

void CMBChannel::SaveXml(pugi::xml_node& element) const {
    SaveCommonXml(element);
    SetXmlInt(element, "port", port);
    SetXmlText(element, "bind", bind_address);
}

void CMBChannel::LoadXml(const pugi::xml_node& element) {
    LoadCommonXml(element);
    port = XmlInt(element, "port");
    bind_address = XmlText(element, "bind");
}

}  // namespace kestrel

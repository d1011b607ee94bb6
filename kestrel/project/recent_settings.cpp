/*
 * Reads the recent-view settings from GBK XML. Decode parses the text and then looks for the
 * root's elements in a fixed order: layout, grid_page, subview_addrs, iofilter, txfilter. Each
 * element is searched for after the last one found, and only the fields of elements that are
 * present are overwritten. An element placed before one found earlier is therefore skipped; for
 * example, a txfilter placed before iofilter is not read. Load reads the file, staying quiet when
 * it is missing, and sets `loaded` only when both the read and the decode succeed.
 */
#include "kestrel/project/recent_settings.h"

#include <algorithm>
#include <pugixml.hpp>

#include "common/atomic_file.h"
#include "kestrel/project/device_path.h"
#include "kestrel/project/project_log.h"
#include "kestrel/project/xml_text.h"

namespace kestrel {

namespace {

// An empty attribute keeps the previous value; the result is clamped either way.
void ReadPageSize(const pugi::xml_node& node, const char* name, int32_t& value) {
    // Absent keeps 2000; "5" becomes 30 and "50000" becomes 10000. The clamp also applies to the
    // kept value.
    if (!XmlText(node, name).empty()) value = XmlInt(node, name);
    value = std::clamp(value, CRecentSettings::kMinPageSize, CRecentSettings::kMaxPageSize);
}

std::vector<std::string> ReadItems(const pugi::xml_node& parent) {
    std::vector<std::string> items;
    // Each "f" child gives its "i" attribute, in document order. The whole list replaces the
    // previous one.
    for (pugi::xml_node f = parent.child("f"); f; f = f.next_sibling("f"))
        items.push_back(XmlText(f, "i"));
    return items;
}

}  // namespace

int CRecentSettings::Decode(std::string_view gbk) {
    pugi::xml_document doc;
    if (const int r = ParseGbkXml(gbk, doc); r != kXmlOk) return r;
    const pugi::xml_node root = doc.document_element();
    // Searched forward in this order; a missing element leaves the cursor where it was.
    pugi::xml_node cursor;
    if (const pugi::xml_node layout = NextElement(root, cursor, "layout")) {
        project_single_mode = XmlInt(layout, "prj_sg_mode") != 0;
        // An empty guid keeps the previous guid, while the mode flag is overwritten whenever
        // layout is present.
        if (std::string guid = XmlText(layout, "prj_sg_guid"); !guid.empty())
            project_single_guid = guid;
        cursor = layout;
    }
    if (const pugi::xml_node page = NextElement(root, cursor, "grid_page")) {
        ReadPageSize(page, "io_maxtags", io_maxtags);
        ReadPageSize(page, "tx_maxtags", tx_maxtags);
        ReadPageSize(page, "yw_maxtags", yw_maxtags);
        cursor = page;
    }
    if (const pugi::xml_node subviews = NextElement(root, cursor, "subview_addrs")) {
        last_subview = XmlText(subviews, "last");
        subview_addrs = ReadItems(subviews);
        cursor = subviews;
    }
    if (const pugi::xml_node io = NextElement(root, cursor, "iofilter")) {
        io_filters = ReadItems(io);
        cursor = io;
    }
    // txfilter is the last element looked for, so the cursor is not moved after it.
    if (const pugi::xml_node tx = NextElement(root, cursor, "txfilter")) tx_filters = ReadItems(tx);
    return 0;
}

void CRecentSettings::Load(const std::string& data_dir) {
    const std::string path = JoinPath(data_dir, kRecentSettingsFile);
    std::string bytes;
    if (ReadProjectFile(path, bytes, MissingFile::kQuiet) != 0) return;
    if (const int r = Decode(bytes); r != 0) {
        LogXmlProblem(path, r);
        return;
    }
    loaded = true;
}

}  // namespace kestrel

#pragma once
// CRecentSettings: "<home>/data/xorecent.xml", the views' initial page sizes. Read only.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

constexpr const char* kRecentSettingsFile = "xorecent.xml";

class CRecentSettings {
  public:
    static constexpr int32_t kDefaultPageSize = 2000;
    static constexpr int32_t kMinPageSize = 30;
    static constexpr int32_t kMaxPageSize = 10000;

    // Reads "<data_dir>/xorecent.xml" if it is there; a missing or damaged file keeps the defaults.
    void Load(const std::string& data_dir);
    // GBK bytes -> values. 0, or a negative XmlParseResult (nothing changed then).
    int Decode(std::string_view gbk);

    bool loaded = false;
    bool project_single_mode = false;
    std::string project_single_guid;
    int32_t io_maxtags = kDefaultPageSize;  // edit point-table view
    int32_t tx_maxtags = kDefaultPageSize;  // run point-table view
    int32_t yw_maxtags = kDefaultPageSize;
    std::string last_subview;
    std::vector<std::string> subview_addrs;
    std::vector<std::string> io_filters;
    std::vector<std::string> tx_filters;
};

}  // namespace kestrel

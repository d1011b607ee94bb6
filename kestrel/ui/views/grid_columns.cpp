/*
 * Holds the title and default width of each column of the edit and run views, and turns one field
 * of a tag into the text of its cell. The tables are kept in the order of EditColumn and
 * RunColumn, so a column value indexes them directly. EditCellText and RunCellText switch on the
 * same values.
 */
#include "kestrel/ui/views/grid_columns.h"

#include <array>

#include "common/format.h"
#include "common/time_parts.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/tagdb/value_text.h"

namespace kestrel {

namespace {

// The entries must stay in EditColumn order. An extra entry fails to compile against
// kEditRichColumns; a missing one would leave a null title.
constexpr std::array<ColumnDef, kEditRichColumns> kEditColumns{{
    {"序号", 50},
    {"名称", 260},
    {"使能", 60},
    {"测点类型", 80},
    {"描述", 200},
    {"ItemID", 260},
    {"可写", 60},
    {"信息", 160},
    {"功能码", 50},
    {"地址", 90},
    {"数据格式", 120},
    {"位偏移", 60},
    {"设备地址", 90},
}};

constexpr std::array<ColumnDef, kRunColumns> kRunColumnDefs{{
    {"序号", 50},
    {"名称", 180},
    {"使能", 50},
    {"可写", 50},
    {"描述", 120},
    {"VT", 80},
    {"数据", 120},
    {"质量戳", 80},
    {"时间戳", 220},
    {"更新", 80},
    {"ItemID", 220},
    {"信息", 160},
}};

// Used where an unset flag shows as empty text; the edit view's "使能" shows "NO" instead.
const char* YesOrEmpty(bool set) {
    return set ? "YES" : "";
}

}  // namespace

const ColumnDef& EditColumnDef(int column) {
    // at() throws std::out_of_range for a column outside the table instead of reading past it.
    return kEditColumns.at(static_cast<size_t>(column));
}

const ColumnDef& RunColumnDef(int column) {
    return kRunColumnDefs.at(static_cast<size_t>(column));
}

std::string EditCellText(const IBaseTag& tag, int row_number, int column) {
    switch (column) {
        case kEditNumber:
            return std::to_string(row_number);
        case kEditName:
            return tag.name;
        case kEditActive:
            return (tag.flags & kTagActive) != 0 ? "YES" : "NO";
        case kEditKind:
            return PointKindName(tag.point_kind);
        case kEditDescription:
            return tag.description;
        case kEditItemId:
            return tag.item_id;
        case kEditWritable:
            return YesOrEmpty((tag.flags & kTagWritable) != 0);
        case kEditInfo:
            return TagInformationText(tag);
        case kEditFunction:
            return std::to_string(tag.modbus.function);
        case kEditAddress:
            return std::to_string(tag.modbus.address);
        case kEditFormat:
            return std::to_string(tag.modbus.format);
        case kEditBitOffset:
            return std::to_string(tag.modbus.bit_offset);
        case kEditUnit:
            return std::to_string(tag.modbus.unit);
        // An unknown column gives empty text.
        default:
            return {};
    }
}

std::string RunCellText(const CDbTag& tag, int row_number, int column) {
    switch (column) {
        case kRunNumber:
            return std::to_string(row_number);
        case kRunName:
            return tag.name;
        case kRunActive:
            return YesOrEmpty((tag.flags & kTagActive) != 0);
        case kRunWritable:
            return YesOrEmpty((tag.flags & kTagWritable) != 0);
        case kRunDescription:
            return tag.description;
        case kRunKind:
            return ValueKindName(tag.value.kind);
        case kRunValue:
            return ValueText(tag.value);
        case kRunQuality:
            return std::to_string(tag.quality_word);
        case kRunTime:
            return TimeStampText(tag.value.time_sec, tag.value.time_ms);
        case kRunUpdates:
            return std::to_string(tag.update_count);
        case kRunItemId:
            return tag.item_id;
        case kRunInfo:
            // The Modbus summary is shown only for tags that have kTagModbusMapped set.
            if ((tag.flags & kTagModbusMapped) == 0) return {};
            return FormatText("Func:%d Addr:%d Format:%d", tag.modbus.function, tag.modbus.address,
                              tag.modbus.format);
        default:
            return {};
    }
}

}  // namespace kestrel

#pragma once
// The columns of the two point-table views and the text of each cell. No widgets here: the
// table models only ask these functions.
#include <cstddef>
#include <string>

namespace kestrel {

class IBaseTag;
class CDbTag;

// Columns of the edit view. The simple layout shows the first kEditSimpleColumns of them.
enum EditColumn : int {
    kEditNumber = 0,   // "序号"
    kEditName,         // "名称"
    kEditActive,       // "使能"
    kEditKind,         // "测点类型"
    kEditDescription,  // "描述"
    kEditItemId,       // "ItemID"
    kEditWritable,     // "可写"
    kEditInfo,         // "信息"
    kEditFunction,     // "功能码"
    kEditAddress,      // "地址"
    kEditFormat,       // "数据格式"
    kEditBitOffset,    // "位偏移"
    kEditUnit,         // "设备地址"
};
constexpr int kEditRichColumns = 13;
constexpr int kEditSimpleColumns = 8;

// Columns of the run view.
enum RunColumn : int {
    kRunNumber = 0,   // "序号"
    kRunName,         // "名称"
    kRunActive,       // "使能"
    kRunWritable,     // "可写"
    kRunDescription,  // "描述"
    kRunKind,         // "VT"
    kRunValue,        // "数据"
    kRunQuality,      // "质量戳"
    kRunTime,         // "时间戳"
    kRunUpdates,      // "更新"
    kRunItemId,       // "ItemID"
    kRunInfo,         // "信息"
};
constexpr int kRunColumns = 12;

struct ColumnDef {
    const char* title;  // source text, translated when shown
    int default_width;  // pixels
};
const ColumnDef& EditColumnDef(int column);
const ColumnDef& RunColumnDef(int column);

// Cell texts. `row_number` is the running number the "序号" column shows (from 1). Kind names
// are source texts: the model translates them.
std::string EditCellText(const IBaseTag& tag, int row_number, int column);
std::string RunCellText(const CDbTag& tag, int row_number, int column);

}  // namespace kestrel

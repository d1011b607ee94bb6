#pragma once
// What an edit of one cell of the edit view does to its tag: the same rules serve typing into a
// cell, a double click and every cell a batch step writes. No widgets here.
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel {

class CRSGroup;
class IBaseGroup;
class IBaseTag;

enum class CellEdit {
    kUnchanged,      // the text gives what the tag holds (or the column is not edited here)
    kChanged,        // the tag took it; its device is marked changed
    kIllegalName,    // "名称中包含非法字符"
    kDuplicateName,  // "名字重复"
    kBadAddress,     // a Modbus number out of its range: the tag keeps the old one
    kBadBitOffset,
    kBadUnit,
    kBadNumber,
};

// The message a refusal shows (source text), or null.
const char* CellEditMessage(CellEdit result);

// Applies `text` typed into `column` (an EditColumn) of `tag`, a tag of `group`.
CellEdit ApplyEditCell(CRSGroup& group, IBaseTag& tag, int column, std::string_view text);
// A double click on "使能" or "可写": flips kTagActive or kTagWritable and marks the device.
void ToggleTagFlag(CRSGroup& group, IBaseTag& tag, int32_t flag);
// Marks the group's device changed (its point table and the project then need saving).
void MarkGroupChanged(CRSGroup& group);

// The run view's "更新" cell: a decimal number that fits 32 bits, else false.
bool ParseUpdateCounter(std::string_view text, uint32_t& out);

}  // namespace kestrel

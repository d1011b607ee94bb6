#pragma once
// What a point-table view asks of the rest of the window: dialogs, the browse connection and
// the help address. The frame fills them (DesktopViewActions); tests fill what they drive. An
// empty action leaves its button disabled.
#include <QString>
#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace kestrel {

class CMainFrame;
class CRSGroup;
class CRSTag;
class IBaseTag;

struct BatchStep {
    int mode = 0;  // BatchStepMode
    double interval = 1.0;
};

struct ViewActions {
    // "帮助": the web address the update server named (empty: none known).
    std::function<std::string()> help_address;
    // "新建": the tag dialog for a new tag of the group; the new tag or null.
    std::function<CRSTag*(QWidget*, CRSGroup&)> new_tag;
    // "属性": the tag dialog for an existing tag; true on OK.
    std::function<bool(QWidget*, CRSTag&)> edit_tag;
    // "批量修改": the batch dialog; true on OK with the step chosen.
    std::function<bool(QWidget*, BatchStep&)> batch_dialog;
    // "刷新": checks the tags of the page on the OPC server (sets or clears their validated flag).
    std::function<void(QWidget*, CRSGroup&, const std::vector<IBaseTag*>&)> validate;
    // "在线选点": shows the device's tag selection window for this group.
    std::function<void(QWidget*, CRSGroup&)> online_select;
    // CSV point tables of the group: the file is chosen by the view. Export returns 0 when
    // written; import returns the message to show and whether tags were read.
    std::function<int(const std::string& path, const CRSGroup&)> export_csv;
    std::function<bool(QWidget*, const std::string& path, CRSGroup&, QString& message)> import_csv;
};

// The actions of the desktop window.
ViewActions DesktopViewActions(CMainFrame& frame);
// Its CSV actions (they need nothing of the frame): ".csv" is appended to a name without it; the
// import asks its question over `parent`.
int ExportCsvAction(const std::string& path, const CRSGroup& group);
bool ImportCsvAction(QWidget* parent, const std::string& path, CRSGroup& group, QString& message);

}  // namespace kestrel

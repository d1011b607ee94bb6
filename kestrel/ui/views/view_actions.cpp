/*
 * Builds the desktop set of ViewActions. Each action is a lambda or function that connects a
 * point-table view to one of these: the frame's tag and batch dialogs, the device's tag selection
 * window, the update link's web address, or the CSV point-table routines. The lambdas capture the
 * frame and the app by reference, so the returned actions must not be called after the frame is
 * gone. The two CSV actions are free functions that use nothing of the frame.
 */
#include "kestrel/ui/views/view_actions.h"

#include "kestrel/project/csv_point_table.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/ui/browse/tag_select_wnd.h"
#include "kestrel/ui/device_dialogs/device_dialogs.h"
#include "kestrel/ui/dialogs/dlg_grid_def.h"
#include "kestrel/ui/main_frame.h"
#include "kestrel/ui/question.h"
#include "kestrel/ui/ui_text.h"
#include "kestrel/ui/views/view_rs_group.h"
#include "kestrel/update/at_link_wnd.h"

namespace kestrel {

namespace {

// The import's question, as a Yes/No box over the view.
class CsvQuestions : public ICsvImportQuestions {
  public:
    explicit CsvQuestions(QWidget* parent) : parent_(parent) {}
    // Shows a Yes/No box over the view and returns true only when the user answers Yes.
    bool AskDeleteAllTags(const std::string& question) override {
        return AskYesNo(parent_, QText(question));
    }

  private:
    QWidget* parent_;
};

// The group's owner is cast to CRSDevice without a check, so every group passed here must be owned
// by a CRSDevice.
CRSDevice& DeviceOf(CRSGroup& group) {
    return *static_cast<CRSDevice*>(group.owner);
}

}  // namespace

int ExportCsvAction(const std::string& path, const CRSGroup& group) {
    // The path goes through CsvFileName before writing, and the writer's result is passed back
    // unchanged (0 when written).
    return ExportCsvFile(CsvFileName(path), group);
}

bool ImportCsvAction(QWidget* parent, const std::string& path, CRSGroup& group, QString& message) {
    CsvQuestions questions(parent);
    const CsvImportOutcome outcome = ImportCsvFile(CsvFileName(path), group, questions);
    // The message is passed back whatever the outcome, so the view can also explain a failed
    // import. Only kCsvImported counts as tags read.
    message = QText(outcome.message);
    return outcome.result == kCsvImported;
}

ViewActions DesktopViewActions(CMainFrame& frame) {
    ViewActions a;
    CKestrelApp& app = frame.App();
    // The address is read again on each call, so one the update link learns later is found.
    // Without a link the result is the empty string.
    a.help_address = [&app]() -> std::string {
        CATLinkWnd* link = app.UpdateLink();
        return link == nullptr ? std::string() : link->WebAddress();
    };
    a.new_tag = NewTagDialog;
    a.edit_tag = EditTagDialog;
    // The dialog starts from the remembered parameters. On cancel it returns false and leaves
    // `step` untouched.
    a.batch_dialog = [](QWidget* parent, BatchStep& step) {
        BatchParams params = RememberedBatchParams();
        if (!RunBatchDialog(parent, params)) return false;
        step = BatchStep{params.mode, params.interval};
        return true;
    };
    a.validate = [&frame](QWidget*, CRSGroup& group, const std::vector<IBaseTag*>& page) {
        std::vector<CRSTag*> tags;
        tags.reserve(page.size());
        // Each page entry is downcast to CRSTag without a check, so the page must hold only CRSTag
        // objects.
        for (IBaseTag* tag : page) tags.push_back(static_cast<CRSTag*>(tag));
        frame.TagSelectWindow(DeviceOf(group)).ValidateTags(group, tags);
    };
    a.online_select = [&frame](QWidget* view, CRSGroup& group) {
        CRSTagSelectWnd& window = frame.TagSelectWindow(DeviceOf(group));
        // Tags picked there join this group: the view shows them while it lives.
        if (auto* edit_view = qobject_cast<CViewRSGroup*>(view)) {
            // UniqueConnection keeps repeated presses from adding the same connection again, so
            // one addition rebuilds the pages once. Qt drops the connection when the view is
            // destroyed.
            QObject::connect(&window, &CRSTagSelectWnd::TagsAdded, edit_view,
                             &CViewRSGroup::OnTagsAdded, Qt::UniqueConnection);
        }
        window.OpenFor(group);
        window.show();
        window.raise();
    };
    a.export_csv = ExportCsvAction;
    a.import_csv = ImportCsvAction;
    return a;
}

}  // namespace kestrel

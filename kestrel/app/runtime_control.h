#pragma once
// CRuntimeControl: the edit and run states of a running gateway, the save command, the apply of
// a changed project (the run model and run channels rebuilt from the project files without a
// restart), the disposal of what an apply retired, and the start and stop of one run device's
// link. It knows no widget: the desktop window drives it and answers its questions through
// IRuntimeUser, a headless run answers with SIGHUP, tests answer by hand. Main thread only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "kestrel/channels/channel.h"

namespace kestrel {

class CDb;
class CDbDevice;
class CEditProject;
class CRSDevice;
class ChannelSet;
struct ChannelSettings;
struct ProjectFileProblem;

// What runtime control asks of the user and shows them.
class IRuntimeUser {
  public:
    virtual ~IRuntimeUser() = default;
    // A Yes/No question with the title "提示" and a question icon; true for Yes.
    virtual bool AskYesNo(const std::string& question) = 0;
    // A notice for the user (already logged): a row in the message window, which comes up.
    virtual void Notify(const std::string& source, const std::string& text) = 0;
    // The settings dialog of one edit channel; true on OK, with `settings` holding the result.
    virtual bool EditChannelSettings(ChannelSettings& settings) = 0;
    // The state changed or the run model was rebuilt: the navigation pane shows it again.
    virtual void Refresh() = 0;
};

// Results of an apply and of the switch to the run state.
enum ApplyResult : int {
    kApplyDone = 0,
    kApplyNothing = 1,         // nothing waited to be applied, or the user answered No
    kApplyFilesUnusable = -1,  // a project file cannot be used: everything runs on as it was
    kApplySaveFailed = -2,     // the changes could not be written: nothing applied, still editing
    kApplyWhileEditing = -3,   // files are not applied over the user's unsaved edits
};

class CRuntimeControl {
  public:
    CRuntimeControl(CEditProject& edit, CDb& db, ChannelSet& run_channels,
                    const ChannelContext& context, IRuntimeUser& user);
    CRuntimeControl(const CRuntimeControl&) = delete;
    CRuntimeControl& operator=(const CRuntimeControl&) = delete;

    // The desktop window takes over the questions from the headless default.
    void SetUser(IRuntimeUser& user) { user_ = &user; }
    // Runs after every apply (remote monitor sessions register their tags again).
    void SetAppliedHandler(std::function<void()> handler) { applied_ = std::move(handler); }
    // Runs in every apply once the old links have stopped and before the new ones start (the
    // simulation server follows the files of the home).
    void SetBeforeStartHandler(std::function<void()> handler) {
        before_start_ = std::move(handler);
    }

    bool EditState() const { return edit_state_; }
    // Drop-down entry 0: run channel monitors are hidden, links and channels run on unchanged.
    void SwitchToEdit();
    // Drop-down entry 1: when the edit model needs an apply, asks whether to save and apply it;
    // Yes writes the changed point tables and the project list, then applies. The state becomes
    // run unless the writing failed.
    int SwitchToRun();
    // The apply: the project files are read and checked first; only then are the run channels and
    // links stopped, the old devices retired (deleted 60 s later) and the new configuration
    // started. A file that cannot be used is logged with its name and line, and the running
    // configuration stays.
    int Apply();
    // SIGHUP: the files as they are on disk become the run configuration, and the edit model is
    // read again to mirror them. Nothing is written. Refused (and logged) in the edit state, and
    // while the edit model holds edits that were not saved.
    int ApplyFiles();

    // Command 32802: in the edit state only, and only when the view reports unsaved changes or
    // the project is modified.
    bool SaveAvailable(bool view_has_unsaved_changes) const;
    // Writes the point table of `selected` (a device, or the device of a selected group; may be
    // null) when dirty, then the project list when modified. 0, -1 when not available, or the
    // failing write's result (its flags stay set).
    int Save(CRSDevice* selected);

    // Commands 32805 (Modbus, kind 1) and 32806 (HTTP, kind 2).
    bool ChannelCommandAvailable(int32_t kind) const;
    // Edit state: the channel's settings dialog; OK marks the project modified and writes the
    // project list. Run state: the running channel's monitor, or the "not enabled" notice.
    void ChannelCommand(int32_t kind);

    // Commands 36030 / 36031 on a run device: start or stop its link while the channels run.
    // 0, or -1 when it already runs / does not run.
    int StartDevice(CDbDevice& device);
    int StopDevice(CDbDevice& device);

    // Once per uptime second: deletes the retired run devices that have waited 60 s.
    size_t ExpireRetired(uint64_t now_sec);

  private:
    // The project list or a point table holds changes that are not in the files.
    bool HasUnsavedEdits() const;
    int SaveChangedFiles();
    void LogUnusable(const ProjectFileProblem& problem);

    CEditProject& edit_;
    CDb& db_;
    ChannelSet& run_channels_;
    ChannelContext context_;
    IRuntimeUser* user_;
    std::function<void()> applied_;
    std::function<void()> before_start_;
    bool edit_state_ = false;
};

}  // namespace kestrel

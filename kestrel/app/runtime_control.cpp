#include "kestrel/app/runtime_control.h"

#include <memory>
#include <utility>
#include <vector>

#include "common/format.h"
#include "kestrel/channels/channel_set.h"
#include "kestrel/core/i18n.h"
#include "kestrel/core/log.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/project/channel_settings.h"
#include "kestrel/project/edit_project.h"
#include "kestrel/project/file_result.h"
#include "kestrel/project/point_table.h"
#include "kestrel/project/project_list.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {

namespace {

constexpr const char* kSystemSource = "系统";

const char* NotEnabledText(int32_t kind) {
    if (kind == kChannelMqtt) return "MQTT服务未开启. 请进入编辑态开启MQTT服务.";
    if (kind == kChannelOpcUa) return "OPC UA服务未开启. 请进入编辑态开启OPC UA服务.";
    return kind == kChannelModbus ? "ModbusTCP服务未开启. 请进入编辑态开启ModbusTCP服务."
                                  : "HTTP服务未开启. 请进入编辑态开启HTTP服务.";
}

// Kinds a project list may lack (they are off then): the entry is made when the dialog is first
// confirmed, under this name.
const char* OptionalChannelName(int32_t kind) {
    if (kind == kChannelMqtt) return "mqtt";
    if (kind == kChannelOpcUa) return "opcua";
    return nullptr;
}

}  // namespace

CRuntimeControl::CRuntimeControl(CEditProject& edit, CDb& db, ChannelSet& run_channels,
                                 const ChannelContext& context, IRuntimeUser& user)
    : edit_(edit), db_(db), run_channels_(run_channels), context_(context), user_(&user) {}

void CRuntimeControl::SwitchToEdit() {
    run_channels_.HideAll();
    edit_state_ = true;
    user_->Refresh();
}

int CRuntimeControl::SwitchToRun() {
    int result = kApplyNothing;
    if (edit_.model.needs_apply && user_->AskYesNo(Tr("是否将未保存的配置立刻保存并应用?"))) {
        // Applying would read the files: if they do not hold the user's changes, the run state
        // would show something else than was asked for, so nothing is applied.
        if (SaveChangedFiles() != 0) {
            Log(kLogError, kSystemSource, "配置未能保存, 未应用; 仍处于编辑态.");
            return kApplySaveFailed;
        }
        result = Apply();
    }
    edit_state_ = false;
    user_->Refresh();
    return result;
}

int CRuntimeControl::SaveChangedFiles() {
    int result = 0;
    for (auto& device : edit_.model.devices) {
        if (!device->loaded || !device->dirty) continue;
        if (const int r = SavePointTable(*device); r != 0 && result == 0) result = r;
    }
    if (const int r = SaveProjectList(edit_, false); r != 0 && result == 0) result = r;
    return result;
}

void CRuntimeControl::LogUnusable(const ProjectFileProblem& problem) {
    const std::string where = problem.line > 0
                                  ? FormatText("%s 第 %d 行", problem.file.c_str(), problem.line)
                                  : problem.file;
    Log(kLogError, kSystemSource,
        FormatText("工程文件无法使用 (%s: %s), 运行中的配置保持不变.", where.c_str(),
                   problem.what.c_str()));
}

int CRuntimeControl::Apply() {
    // Everything is read and checked before anything running is touched, so a damaged file
    // never takes the running configuration off the northbound side.
    CDb staged(db_.project_dir);
    std::vector<ChannelSettings> channels;
    ProjectFileProblem problem;
    if (LoadRunModelFull(staged, channels, &problem) != 0) {
        LogUnusable(problem);
        return kApplyFilesUnusable;
    }
    // 1. Channels retired by the previous apply have had a whole apply cycle to finish.
    run_channels_.FreeRetired();
    // 2, 3.
    run_channels_.StopAll();
    db_.SignalStop();
    db_.WaitStopped();
    // 4, 5. Other threads may still hold references into the old devices: they live 60 s more.
    db_.RetireAll(static_cast<int64_t>(CSysClock::UptimeSec()));
    db_.ClearIndex();
    // 6.
    db_.dbver = staged.dbver;
    for (auto& device : staged.devices) db_.AddDevice(std::move(device));
    staged.devices.clear();
    run_channels_.Load(channels);
    // 7.
    edit_.model.needs_apply = false;
    // 8.
    if (before_start_) before_start_();
    db_.BuildIndex();
    db_.StartLinks();
    run_channels_.StartAll(context_);
    Log(kLogInfo, kSystemSource,
        FormatText("Project files applied: %zu devices, %zu tags.", db_.devices.size(),
                   db_.TagCount()));
    if (applied_) applied_();
    user_->Refresh();
    return kApplyDone;
}

bool CRuntimeControl::HasUnsavedEdits() const {
    if (edit_.model.modified) return true;
    for (const auto& device : edit_.model.devices)
        if (device->loaded && device->dirty) return true;
    return false;
}

int CRuntimeControl::ApplyFiles() {
    if (edit_state_) {
        Log(kLogWarning, kSystemSource, "编辑态下不应用工程文件, 以免覆盖未保存的修改.");
        return kApplyWhileEditing;
    }
    // Edits the user kept without applying them live only in the edit model, which the apply
    // reads again from the files: they would be lost without a question.
    if (HasUnsavedEdits()) {
        Log(kLogWarning, kSystemSource,
            "存在未保存的修改, 不应用工程文件, 以免覆盖这些修改; 请先在编辑态保存或应用.");
        return kApplyWhileEditing;
    }
    const int r = Apply();
    if (r != kApplyDone) return r;
    edit_.model.modified = false;
    edit_.model.needs_apply = false;
    LoadEditModel(edit_);
    user_->Refresh();
    return r;
}

bool CRuntimeControl::SaveAvailable(bool view_has_unsaved_changes) const {
    return edit_state_ && (view_has_unsaved_changes || edit_.model.modified);
}

int CRuntimeControl::Save(CRSDevice* selected) {
    if (!edit_state_) return -1;
    int result = 0;
    if (selected != nullptr && selected->dirty) result = SavePointTable(*selected);
    const int r = SaveProjectList(edit_, false);
    return result != 0 ? result : r;
}

// A project list without an MQTT or OPC UA channel has it off: the command is always there, and
// the entry is made when its dialog is first confirmed.
bool CRuntimeControl::ChannelCommandAvailable(int32_t kind) const {
    if (OptionalChannelName(kind) != nullptr) return true;
    if (edit_state_) return FindChannelByKind(edit_.channels, kind) != nullptr;
    return run_channels_.FindByKind(kind) != nullptr;
}

void CRuntimeControl::ChannelCommand(int32_t kind) {
    if (!ChannelCommandAvailable(kind)) return;
    if (edit_state_) {
        ChannelSettings* settings = FindChannelByKind(edit_.channels, kind);
        ChannelSettings fresh = DefaultChannelSettings(kind);
        if (const char* name = OptionalChannelName(kind)) fresh.name = name;
        if (!user_->EditChannelSettings(settings != nullptr ? *settings : fresh)) return;
        if (settings == nullptr) edit_.channels.push_back(std::move(fresh));
        edit_.model.MarkModified();
        SaveProjectList(edit_, false);
        return;
    }
    IChannel* channel = run_channels_.FindByKind(kind);
    if (channel != nullptr && channel->enabled()) {
        channel->ShowMonitor();
        return;
    }
    const std::string text = Tr(NotEnabledText(kind));
    Log(kLogInfo, kSystemSource, text);
    user_->Notify(kSystemSource, text);
}

int CRuntimeControl::StartDevice(CDbDevice& device) {
    if (!db_.StartLink(device)) return -1;
    user_->Refresh();
    return 0;
}

int CRuntimeControl::StopDevice(CDbDevice& device) {
    if (!db_.StopLink(device)) return -1;
    user_->Refresh();
    return 0;
}

size_t CRuntimeControl::ExpireRetired(uint64_t now_sec) {
    return db_.ExpireRetired(static_cast<int64_t>(now_sec));
}

}  // namespace kestrel

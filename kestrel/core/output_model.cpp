/*
 * Turns log records into rows for the output pane's three tabs, and messages into rows for the
 * message window. Drain empties the log queue through Append. Append clamps the level and
 * category, may switch the shown tab for a record above info level, and keeps each tab's list
 * under its bound. The rows Drain returns let a headless caller print them with PaneRowText.
 * Notify stamps a message with the local time, stores it and hands it to an observer.
 */
#include "kestrel/core/output_model.h"

#include <algorithm>

#include "common/format.h"
#include "common/time_parts.h"
#include "kestrel/core/i18n.h"

namespace kestrel {

namespace {

// Sources the program itself names its records with.
constexpr const char* kOwnSources[] = {
    TrNoop("系统"), TrNoop("运行"), TrNoop("配置"), TrNoop("联机消息"), TrNoop("客户端"),
};

}  // namespace

// Only names listed in kOwnSources pass through Tr; any other source, such as a device's name,
// comes back unchanged.
std::string LogSourceText(const std::string& source) {
    for (const char* own : kOwnSources) {
        if (source == own) return Tr(source);
    }
    return source;
}

std::string PaneRowText(const PaneRow& r) {
    return r.time + " [" + Tr(r.category) + "] " + r.level + " " + LogSourceText(r.source) + ": " +
           r.content + "\n";
}

// Any value other than the run and config categories, including out-of-range ones, gives the
// system tab's name.
const char* CategoryName(int category) {
    switch (category) {
        case kLogRun:
            return "运行";
        case kLogConfig:
            return "配置";
        default:
            return "系统";
    }
}

std::vector<PaneRow> COutputPaneModel::Drain(CLogQueue& queue, int64_t now_sec) {
    std::vector<PaneRow> appended;
    if (!queue.HasRecords()) return appended;
    std::vector<LogRecord> records = queue.TakeAll();
    appended.reserve(records.size());
    for (const LogRecord& r : records) {
        PaneRow row;
        Append(r, now_sec, &row);
        appended.push_back(std::move(row));
    }
    return appended;
}

void COutputPaneModel::Append(const LogRecord& record, int64_t now_sec, PaneRow* appended) {
    // Levels below info are raised to it and those above kMaxShownLevel are cut to 3, and the
    // category is held to 0..2 so it always indexes lists_: level 5 with category 7 shows as level
    // 3 in list 2.
    const int level = std::clamp<int32_t>(record.level, kLogInfo, kMaxShownLevel);
    const int category = std::clamp<int32_t>(record.category, 0, 2);
    if (level > kLogInfo) {
        visible_ = true;
        // Switch to the record's tab at most once per 30 s so a burst of warnings does not
        // keep yanking the view around.
        if (!switched_once_ || now_sec - last_switch_sec_ > kTabSwitchSeconds) {
            tab_ = category;
            last_switch_sec_ = now_sec;
            switched_once_ = true;
            ++tab_switches_;
        }
    }
    // The row keeps the untranslated category name and source, which PaneRowText translates only
    // when printing.
    PaneRow row{CategoryName(category), TimeStampText(record.time), FormatText("%d", level),
                record.source, record.content};
    std::vector<PaneRow>& list = lists_[category];
    // The list is cleared whole when it would exceed its bound; the new row stays.
    if (list.size() >= kMaxRows) list.clear();
    list.push_back(row);
    // The row was copied into the list, so it can be moved out to the caller here.
    if (appended != nullptr) *appended = std::move(row);
}

// The bound is checked before adding, so the 501st message empties the list and starts it afresh;
// cleared tells the observer to redraw from empty, and show only ever turns visibility on, never
// off.
void COutputWnd::Notify(const std::string& source, const std::string& content, bool show) {
    const bool cleared = rows_.size() >= kMaxRows;
    if (cleared) rows_.clear();
    rows_.push_back(MessageRow{TimeStampText(LocalPartsNow()), source, content});
    if (show) visible_ = true;
    if (observer_) observer_(rows_.back(), cleared, show);
}

}  // namespace kestrel

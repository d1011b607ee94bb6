#pragma once
// What the output pane and the message window show, as plain models: the desktop window draws
// them, the headless run prints the same rows to stderr.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kestrel/core/log.h"

namespace kestrel {

struct PaneRow {
    std::string category;  // tab name: "系统", "运行", "配置"
    std::string time;      // "%04d-%02d-%02d %02d:%02d:%02d %03d"
    std::string level;
    std::string source;
    std::string content;
};

// Tab names in tab order.
const char* CategoryName(int category);
// A row as the headless run prints it: "time [category] level source: content" and a line end,
// the category and the program's own source names in the user's language.
std::string PaneRowText(const PaneRow& row);
// The source column as shown: the program's own source names ("系统" and the like) pass through
// the catalogue; a device's or a peer's name stays as it is. Rows keep the source text itself,
// so the tabs and the log files sort them the same in every language.
std::string LogSourceText(const std::string& source);

class COutputPaneModel {
  public:
    static constexpr size_t kMaxRows = 1000;
    static constexpr int64_t kTabSwitchSeconds = 30;
    static constexpr int32_t kMaxShownLevel = 3;

    // Takes every record of the queue (if it has any) and appends them; now_sec is uptime seconds.
    // Returns the rows appended, in order, for a caller that also prints them.
    std::vector<PaneRow> Drain(CLogQueue& queue, int64_t now_sec);
    void Append(const LogRecord& record, int64_t now_sec, PaneRow* appended = nullptr);

    const std::vector<PaneRow>& Rows(int category) const { return lists_.at(category); }
    void ClearList(int category) { lists_.at(category).clear(); }
    int CurrentTab() const { return tab_; }
    // Grows with every switch, so a window tells a switch from the user's own choice of tab even
    // when the tab switched to is the one it last switched to.
    uint64_t TabSwitches() const { return tab_switches_; }
    bool Visible() const { return visible_; }
    void SetVisible(bool v) { visible_ = v; }
    bool AutoScroll(int category) const { return auto_scroll_.at(category); }
    void SetAutoScroll(int category, bool on) { auto_scroll_.at(category) = on; }

  private:
    std::array<std::vector<PaneRow>, 3> lists_;
    std::array<bool, 3> auto_scroll_{true, true, true};
    int tab_ = 0;
    bool visible_ = true;
    bool switched_once_ = false;
    int64_t last_switch_sec_ = 0;
    uint64_t tab_switches_ = 0;
};

struct MessageRow {
    std::string time;
    std::string source;
    std::string content;
};

// The message window ("消息").
class COutputWnd {
  public:
    static constexpr size_t kMaxRows = 500;
    void Notify(const std::string& source, const std::string& content, bool show);
    // The desktop's window draws each row as it is added (after a clear at the bound, when
    // `cleared`).
    using Observer = std::function<void(const MessageRow& row, bool cleared, bool show)>;
    void SetObserver(Observer observer) { observer_ = std::move(observer); }
    const std::vector<MessageRow>& Rows() const { return rows_; }
    void Clear() { rows_.clear(); }
    bool Visible() const { return visible_; }
    void SetVisible(bool v) { visible_ = v; }

  private:
    std::vector<MessageRow> rows_;
    bool visible_ = false;
    Observer observer_;
};

}  // namespace kestrel

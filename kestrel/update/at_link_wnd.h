#pragma once
// CATLinkWnd: the update client's window ("联机消息") as a headless controller on the main
// thread. It owns the socket thread, logs in (up to 10 attempts per connection, at least 10 s
// apart), requests one download per run when the server offers another version, has the socket
// thread write the file set into the update folder as it arrives and tells the main window
// (message 1079, code 2). Its lines go to
// the log; the desktop window draws the same lines and visibility.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/mailbox.h"
#include "kestrel/core/main_loop.h"
#include "kestrel/update/at_file_set.h"
#include "kestrel/update/at_socket_thread.h"

namespace kestrel {

class CATLinkWnd : public IATLinkSink {
  public:
    static constexpr int kTimerMs = 500;
    static constexpr int kLoginAttempts = 10;  // per connection
    static constexpr int64_t kLoginGap = 9;    // more than this many seconds between attempts
    static constexpr int64_t kShowSeconds = 4;
    static constexpr size_t kMaxLines = 21;

    struct Line {
        std::string time;  // "%02d:%02d:%02d %03d", local
        std::string text;
    };

    // `user` and `password` plain (UTF-8); `update_dir` is <home>/update.
    CATLinkWnd(IMainLoop& loop, ATLinkConfig link, std::string user, std::string password,
               std::string update_dir);
    ~CATLinkWnd() override;
    CATLinkWnd(const CATLinkWnd&) = delete;
    CATLinkWnd& operator=(const CATLinkWnd&) = delete;

    // Main thread. Starts the 500 ms timer and, with `own_thread`, the socket thread (tests step
    // Link() themselves instead).
    void Start(bool own_thread = true);
    void Stop();

    // Main thread: message 1244 from the socket thread, and the 500 ms timer.
    void OnLinkMessage(uint64_t code);
    void OnTimer();

    // Socket thread.
    void OnLinkEvent(uint64_t code) override;
    void OnLinkMessages(std::vector<ATMessage>&& messages) override;

    CATSocketThread& Link() { return link_; }
    const std::deque<Line>& Lines() const { return lines_; }
    bool Visible() const { return visible_; }
    bool Connected() const { return connected_; }
    bool LoggedIn() const { return logged_in_; }
    int LoginAttemptsLeft() const { return attempts_left_; }
    bool DownloadRequested() const { return download_requested_.has_value(); }
    // The maker's web address from the last login answer; empty until one names it.
    const std::string& WebAddress() const { return web_address_; }

  private:
    void Handle(const ATMessage& m);
    void OnLoginAnswer(const ATMessage& m);
    void OnFileSet(const ATMessage& m);
    void TryLogin(int64_t now);
    // Adds a row (at most kMaxLines); `show` brings the window up.
    void AddLine(const std::string& text, bool show);

    IMainLoop& loop_;
    // Before the link: the link's thread writes into it until the link has stopped.
    CATFileSetWriter file_set_;
    CATSocketThread link_;
    std::string user_;
    std::string password_;
    int timer_ = 0;
    bool started_ = false;

    bool connected_ = false;
    bool logged_in_ = false;
    int attempts_left_ = 0;
    std::optional<int64_t> last_login_;
    std::optional<int64_t> download_requested_;
    bool download_received_ = false;
    std::optional<int64_t> shown_at_;
    bool visible_ = false;
    std::deque<Line> lines_;
    std::string web_address_;

    Mailbox<ATMessage> incoming_;
};

}  // namespace kestrel

/*
 * Drives the update login from the main thread. Socket-thread callbacks only queue messages in the
 * mailbox and post a code to the main loop; OnLinkMessage then updates the connection state or
 * handles the queued messages. The 500 ms timer tries a login while attempts remain and otherwise
 * hides the window four seconds after a shown line. A login answer may queue one file-set request
 * per run, and a streamed file set then posts one downloaded notice.
 */
#include "kestrel/update/at_link_wnd.h"

#include <random>

#include "common/format.h"
#include "common/text_codec.h"
#include "common/time_parts.h"
#include "kestrel/core/log.h"
#include "kestrel/core/messages.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/update/at_link_names.h"
#include "kestrel/update/at_messages.h"

namespace kestrel {

namespace {

int64_t Now() {
    return static_cast<int64_t>(CSysClock::UptimeSec());
}

}  // namespace

CATLinkWnd::CATLinkWnd(IMainLoop& loop, ATLinkConfig link, std::string user, std::string password,
                       std::string update_dir)
    : loop_(loop),
      file_set_(std::move(update_dir)),
      link_(std::move(link), *this),
      user_(std::move(user)),
      password_(std::move(password)) {
    // The writer is constructed before the link, and the link streams each asked-for file set into
    // it.
    link_.SetFileSetSink(&file_set_);
}

CATLinkWnd::~CATLinkWnd() {
    // Stopping here halts the link's thread before any member it writes into is destroyed.
    Stop();
}

void CATLinkWnd::Start(bool own_thread) {
    if (started_) return;
    started_ = true;
    if (own_thread) link_.Start();
    timer_ = loop_.AddTimer(kTimerMs, [this] { OnTimer(); });
}

void CATLinkWnd::Stop() {
    if (!started_) return;
    started_ = false;
    loop_.RemoveTimer(timer_);
    timer_ = 0;
    link_.Stop();
}

void CATLinkWnd::OnLinkEvent(uint64_t code) {
    loop_.Post(kMsgATLink, code, 0);
}

void CATLinkWnd::OnLinkMessages(std::vector<ATMessage>&& messages) {
    for (ATMessage& m : messages) incoming_.Put(std::move(m));
    // There is one post per batch: the main thread drains everything queued up to that point.
    loop_.Post(kMsgATLink, kATMessagesWaiting, 0);
}

void CATLinkWnd::OnLinkMessage(uint64_t code) {
    switch (code) {
        case kATConnected:
            connected_ = true;
            logged_in_ = false;
            last_login_.reset();
            // A new connection restores ten attempts and clears the last attempt time, so the next
            // tick logs in at once.
            attempts_left_ = kLoginAttempts;
            break;
        case kATConnectFailed:
            connected_ = false;
            break;
        case kATClosed:
            connected_ = false;
            // attempts_left_ is not restored here, only on the next successful connection.
            logged_in_ = false;
            break;
        case kATMessagesWaiting: {
            for (const ATMessage& m : incoming_.TakeAll()) Handle(m);
            break;
        }
        default:
            break;
    }
}

void CATLinkWnd::OnTimer() {
    const int64_t now = Now();
    if (!logged_in_ && attempts_left_ > 0) {
        TryLogin(now);
    } else if (visible_ && shown_at_ && now - *shown_at_ > kShowSeconds) {
        visible_ = false;
    }
}

void CATLinkWnd::TryLogin(int64_t now) {
    if (!connected_ || user_.empty()) return;
    // Example: after an attempt at uptime 100 s, the next one waits until 110 s, because the gap
    // must exceed nine seconds.
    if (last_login_ && now - *last_login_ <= kLoginGap) return;
    last_login_ = now;
    // An attempt is counted when it is sent, whether or not an answer comes.
    --attempts_left_;
    ATLoginRecord r;
    r.time = CSysClock::WallSec();
    // The first 40 bytes of the block are random (0 to 254), the rest zero; the server decides
    // what they mean.
    static thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> byte(0, 254);
    // The other 24 bytes of the block stay zero from its initialiser.
    for (size_t i = 0; i < ATLoginRecord::kRandomBytes; ++i)
        r.block[i] = static_cast<uint8_t>(byte(random));
    r.user = ToGbk(user_);
    r.password = ToGbk(password_);
    link_.Queue(kATLogin, kATCompressed | kATEncrypted, EncodeLoginRecord(r));
}

void CATLinkWnd::Handle(const ATMessage& m) {
    if (m.type == kATLoginAnswer) {
        OnLoginAnswer(m);
    } else if (m.type == kATFileSet) {
        OnFileSet(m);
    }
}

void CATLinkWnd::OnLoginAnswer(const ATMessage& m) {
    ATLoginAnswer a;
    DecodeLoginAnswer(m.payload.data(), m.payload.size(), a);
    // A refusal leaves logged_in_ false, so the timer keeps retrying while attempts remain.
    if (a.result != 0) {
        AddLine("登录失败!", true);
        return;
    }
    logged_in_ = true;
    if (a.version > 0 && a.version != kATOwnVersion && !download_requested_) {
        // The request time is set from uptime and is never cleared on reconnect, which limits this
        // to one request per run.
        download_requested_ = Now();
        link_.Queue(kATFileSet, kATCompressed, {});
        Log(kLogInfo, kATSource,
            FormatText("The update server offers version %d; downloading it.", a.version));
    }
    std::string web = WebAddressOf(a.settings);
    // An answer that names no address keeps the earlier one.
    if (!web.empty()) web_address_ = std::move(web);
}

void CATLinkWnd::OnFileSet(const ATMessage& m) {
    // The link streams only the answer to our own request into the update folder, once per run,
    // and says so only when every file of it was stored.
    if (!m.streamed || !download_requested_ || download_received_) return;
    download_received_ = true;
    loop_.Post(kMsgUpdate, kUpdateDownloaded, 0);
}

void CATLinkWnd::AddLine(const std::string& text, bool show) {
    while (lines_.size() >= kMaxLines) lines_.pop_front();
    const TimeParts t = LocalPartsNow();
    lines_.push_back(
        {FormatText("%02d:%02d:%02d %03d", t.hour, t.minute, t.second, t.millisecond), text});
    Log(show ? kLogWarning : kLogInfo, kATSource, text);
    if (show) {
        visible_ = true;
        shown_at_ = Now();
    }
}

}  // namespace kestrel

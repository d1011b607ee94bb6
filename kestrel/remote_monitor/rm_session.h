#pragma once
// CRMClient: one remote monitor session, keyed by the client's identity. It outlives its
// connections: a later login with the same key hands it a new one, and its registrations and
// page numbering carry on. Everything here runs on the main thread; the socket is its CRMLink's.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/archive.h"
#include "common/platform/unique_fd.h"
#include "kestrel/core/metrics.h"
#include "kestrel/project/channel_access.h"
#include "kestrel/remote_monitor/rm_frame_reader.h"
#include "kestrel/remote_monitor/rm_link.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {

class CRMWrites;
struct RMWriteRecord;

// One registered name of a session; its position in the table is the server handle.
struct RMRegistration : TagSubscription {
    int32_t server_handle = 0;
    std::string name;  // as the client sent it (GBK)
    int32_t client_handle = 0;
    int32_t client_ref = 0;
    int32_t wanted_kind = 0;
};

// Bytes the server may still inflate in this tick, over every connection.
struct RMInflateBudget {
    size_t left = kRMInflateBudgetPerTick;
    size_t used = 0;  // since the last Refill
    // Checksum work the sessions' readers may still do this tick.
    size_t checksum_left = kRMChecksumPerTick;
    // When a dropped request was last logged.
    bool drop_told = false;
    uint64_t drop_told_ms = 0;
    void Refill() {
        left = kRMInflateBudgetPerTick;
        used = 0;
        checksum_left = kRMChecksumPerTick;
    }
};

// What a session uses of its server.
struct RMSessionContext {
    CDb* db = nullptr;
    CRMWrites* writes = nullptr;  // queues its clients' writes and keeps them for the answer
    CRMIoThread* io = nullptr;
    RMInflateBudget* inflate = nullptr;
    const ChannelAccess* access = nullptr;  // the server's read-only switch and write list
    ChannelMetrics* metrics = nullptr;      // the server's requests, errors and dropped frames
};

enum class RMPrepared { kReady, kWait, kDrop };
// Makes the first queued message ready to handle: a compressed one is inflated within the cap
// of its kind and the budget of the tick. kWait: the budget is spent, try at the next tick;
// kDrop: it states more than its kind may carry, or does not inflate.
RMPrepared PrepareMessage(CRMFrameReader& reader, RMMessage& message, size_t tag_count,
                          RMInflateBudget& budget);

// The configuration answer as a frame to finish: dbver and the catalogue of `db`.
CFSArchive ConfigurationFrame(const CDb& db);
// "Send configuration.Client=%s:%d Trans:%d DataLen=%d" (DataLen: header plus payload).
void LogConfigurationSent(const std::string& address, int port, size_t length);

class CRMClient : public ITagSubscriber {
  public:
    // A page that grows beyond this is dropped as a whole.
    static constexpr size_t kMaxPageBytes = 0x200000;
    static constexpr uint16_t kLastPageNumber = 65535;
    // Send results in a row that are negative before the connection is closed.
    static constexpr int kMaxBusy = 64;

    CRMClient(const RMSessionContext& context, int32_t number, std::string key);
    ~CRMClient() override;
    CRMClient(const CRMClient&) = delete;
    CRMClient& operator=(const CRMClient&) = delete;

    int32_t number() const { return number_; }
    const std::string& key() const { return key_; }
    bool connected() const { return link_->connected(); }
    size_t waiting_frames() const { return link_->waiting(); }
    uint64_t gone_since() const { return link_->gone_since(); }
    uint16_t page_number() const { return page_number_; }
    const std::vector<RMRegistration>& registrations() const { return registrations_; }
    bool registered() const { return registered_; }
    uint64_t bytes_received() const { return bytes_received_; }
    // Uptime second of the last complete frame received.
    uint64_t last_frame_sec() const { return last_frame_sec_; }
    // Bytes its reader and receive buffer hold (the server's buffer budget).
    size_t held_bytes() const { return reader_.capacity() + received_.capacity(); }
    // Closes the connection and throws away what it has read; the session stays.
    void Drop(const char* why);

    // Serves a new connection (closing the one it had) with what its check-in read so far.
    void TakeOver(platform::UniqueFd socket, const std::string& address, int port,
                  CRMFrameReader reader, RMMessageQueue queued);
    // One step of the tick: received bytes, queued messages, then the page if it holds records.
    void Step();
    // A finished frame shared with other sessions (an event batch).
    void QueueShared(const std::shared_ptr<const std::vector<uint8_t>>& frame);
    // Sends a completed write back to the client.
    void SendWriteAnswer(const RMWriteRecord& record);
    // Ends the link: the socket closes, queued frames go.
    void Stop();

    // A registered tag changed: one record into the current page.
    void OnTagChanged(CDbTag& tag, TagSubscription& subscription) override;

  private:
    void Handle(const RMMessage& message);
    void Register(const RMMessage& message);
    void Snapshot();
    void Write(const RMMessage& message);
    void DropRegistrations();
    void StartPage();
    void SendPage();
    // Hands a frame to the link and keeps the busy count.
    void Send(RMOutFrame frame);
    // A request that could not be served counts as an error of the server.
    void CountError();
    void SendRaw(CFSArchive& frame);

    const RMSessionContext context_;
    const int32_t number_;
    const std::string key_;
    std::string address_;
    int port_ = 0;
    std::shared_ptr<CRMLink> link_;
    CRMFrameReader reader_;
    RMMessageQueue queue_;
    std::vector<uint8_t> received_;
    CFSArchive page_;
    int32_t page_records_ = 0;
    uint16_t page_number_ = 0;
    // Never resized while its entries are linked to tags: a registration replaces it whole.
    std::vector<RMRegistration> registrations_;
    bool registered_ = false;
    // The link's frame count right after the last snapshot was queued: while fewer have gone,
    // it still waits, and a new request is answered by it.
    uint64_t snapshot_ticket_ = 0;
    int busy_ = 0;
    uint64_t bytes_received_ = 0;
    uint64_t last_frame_sec_ = 0;
};

}  // namespace kestrel

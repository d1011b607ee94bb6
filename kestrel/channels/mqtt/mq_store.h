#pragma once
// CMqttStore: the MQTT channel's disk buffer. Every message the channel makes is appended here
// first and removed only when the broker has acknowledged it, so a broker outage or a killed
// gateway loses nothing that was appended. SQLite in WAL mode: a committed append survives the
// process being killed, and a crash in the middle of one leaves the file readable.
// Bounded by its payload bytes: beyond the bound the oldest messages go and are counted.
// One thread (the channel's) uses a store.
#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kestrel {

struct MqttMessage {
    int64_t id = 0;  // given by Append: increasing for the life of the file
    std::string topic;
    std::string payload;
    int32_t changes = 0;  // value changes the message carries
    int32_t flags = 0;    // kMqttRetain...
    bool resent = false;  // was handed to a broker connection that ended before its PUBACK
};

constexpr int32_t kMqttRetain = 0x1;

// What the channel keeps of a message handed to the broker.
struct MqttStoredRef {
    int64_t id = 0;
    uint64_t size = 0;  // topic + payload bytes
    int32_t changes = 0;
};
inline MqttStoredRef RefOf(const MqttMessage& m) {
    return {m.id, m.topic.size() + m.payload.size(), m.changes};
}

class CMqttStore {
  public:
    CMqttStore() = default;
    ~CMqttStore();
    CMqttStore(const CMqttStore&) = delete;
    CMqttStore& operator=(const CMqttStore&) = delete;

    // Opens or creates the file (":memory:" keeps it in memory). 0, or SQLite's result with
    // error() saying why.
    int Open(const std::string& path, uint64_t max_bytes);
    const std::string& error() const { return error_; }
    bool open() const { return db_ != nullptr; }

    // Appends in one transaction, filling each message's id; then drops the oldest while the
    // store is over its bound. 0 or SQLite's result.
    int Append(std::vector<MqttMessage>& messages);
    // Up to `limit` messages with an id above `after`, oldest first.
    int ReadAfter(int64_t after, size_t limit, std::vector<MqttMessage>& out);
    // Removes acknowledged messages (ids no longer stored, dropped for the bound, are ignored).
    int Remove(const std::vector<MqttStoredRef>& refs);
    // Marks messages as handed to a connection that ended before they were acknowledged.
    int MarkResent(const std::vector<int64_t>& ids);

    uint64_t count() const { return count_; }
    uint64_t bytes() const { return bytes_; }
    uint64_t max_bytes() const { return max_bytes_; }
    // Dropped for the bound since the store was opened.
    uint64_t dropped_messages() const { return dropped_messages_; }
    uint64_t dropped_changes() const { return dropped_changes_; }

  private:
    int Exec(const char* sql);
    int Fail(int result, const char* what);
    int DropOldest();
    void Close();

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* read_ = nullptr;
    sqlite3_stmt* remove_ = nullptr;
    sqlite3_stmt* resent_ = nullptr;
    std::string error_;
    uint64_t max_bytes_ = 0;
    uint64_t count_ = 0;
    uint64_t bytes_ = 0;
    int64_t next_id_ = 1;
    uint64_t dropped_messages_ = 0;
    uint64_t dropped_changes_ = 0;
};

}  // namespace kestrel

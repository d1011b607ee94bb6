/*
 * Keeps the MQTT channel's outgoing messages in an SQLite file so they survive restarts and broker
 * outages. Open creates the tables, prepares four statements and reloads the message count, byte
 * total and next id. Append assigns ids and writes a batch in one transaction, dropping the oldest
 * messages once the byte bound is passed. ReadAfter pages through messages in id order, and Remove
 * and MarkResent act on acknowledged or resent ones by id.
 */
#include "kestrel/channels/mqtt/mq_store.h"

#include <sqlite3.h>

#include <algorithm>

namespace kestrel {

namespace {

// msg holds one row per message, with the number of changes it carries, its flags and a resent
// mark. meta keeps the single 'next' id.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS msg(id INTEGER PRIMARY KEY, topic TEXT NOT NULL, "
    "payload BLOB NOT NULL, changes INTEGER NOT NULL, flags INTEGER NOT NULL, "
    "resent INTEGER NOT NULL DEFAULT 0);"
    // The next id outlives the messages: a subscriber may use ids to spot redeliveries.
    "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL);";

int64_t SizeOf(const MqttMessage& m) {
    return static_cast<int64_t>(m.topic.size() + m.payload.size());
}

}  // namespace

CMqttStore::~CMqttStore() {
    Close();
}

// Finalizing a null statement is a no-op in SQLite, so Close may run more than once, as it does
// from Open and from the destructor.
void CMqttStore::Close() {
    for (sqlite3_stmt* s : {insert_, read_, remove_, resent_}) sqlite3_finalize(s);
    insert_ = read_ = remove_ = resent_ = nullptr;
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
}

// Records what failed, followed by the connection's message when a connection exists or the text
// of the result code otherwise. The code is returned so callers can pass it straight back.
int CMqttStore::Fail(int result, const char* what) {
    error_ = std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(result));
    return result;
}

int CMqttStore::Exec(const char* sql) {
    const int r = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    return r == SQLITE_OK ? 0 : Fail(r, sql);
}

int CMqttStore::Open(const std::string& path, uint64_t max_bytes) {
    Close();
    max_bytes_ = max_bytes;
    int r =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (r != SQLITE_OK) {
        Fail(r, path.c_str());
        Close();
        return r;
    }
    // WAL with NORMAL sync: a commit is in the log before Append returns, so a killed process
    // loses nothing; only a power cut may cost the newest commits.
    if ((r = Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;")) != 0 ||
        (r = Exec(kSchema)) != 0) {
        Close();
        return r;
    }
    const struct {
        sqlite3_stmt** stmt;
        const char* sql;
    } statements[] = {
        {&insert_, "INSERT INTO msg(id, topic, payload, changes, flags) VALUES(?,?,?,?,?)"},
        {&read_,
         "SELECT id, topic, payload, changes, flags, resent FROM msg WHERE id > ? ORDER BY id "
         "LIMIT ?"},
        {&remove_, "DELETE FROM msg WHERE id = ?"},
        {&resent_, "UPDATE msg SET resent = 1 WHERE id = ?"},
    };
    for (const auto& s : statements) {
        r = sqlite3_prepare_v2(db_, s.sql, -1, s.stmt, nullptr);
        if (r != SQLITE_OK) {
            Fail(r, s.sql);
            Close();
            return r;
        }
    }
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db_,
                       "SELECT count(*), coalesce(sum(length(topic) + length(payload)), 0), "
                       "coalesce(max(id), 0), (SELECT value FROM meta WHERE name = 'next') "
                       "FROM msg",
                       -1, &q, nullptr);
    // The next id is the larger of one past the highest stored id and the saved 'next', and at
    // least 1. With ids up to 41 removed and 'next' saved as 42, an empty table still resumes at
    // 42. If this query yields no row, the counters keep the values they already had.
    if (q != nullptr && sqlite3_step(q) == SQLITE_ROW) {
        count_ = static_cast<uint64_t>(sqlite3_column_int64(q, 0));
        bytes_ = static_cast<uint64_t>(sqlite3_column_int64(q, 1));
        next_id_ = std::max<int64_t>(sqlite3_column_int64(q, 2) + 1, sqlite3_column_int64(q, 3));
        next_id_ = std::max<int64_t>(next_id_, 1);
    }
    sqlite3_finalize(q);
    return 0;
}

// Ids are handed out here in order and written back into each message, so the caller can later
// remove the message by id.
int CMqttStore::Append(std::vector<MqttMessage>& messages) {
    if (db_ == nullptr || messages.empty()) return 0;
    int r = Exec("BEGIN");
    if (r != 0) return r;
    for (MqttMessage& m : messages) {
        m.id = next_id_;
        sqlite3_reset(insert_);
        sqlite3_bind_int64(insert_, 1, m.id);
        // With SQLITE_STATIC, SQLite reads the caller's buffers without copying; the messages stay
        // alive until the step completes.
        sqlite3_bind_text(insert_, 2, m.topic.data(), static_cast<int>(m.topic.size()),
                          SQLITE_STATIC);
        sqlite3_bind_blob(insert_, 3, m.payload.data(), static_cast<int>(m.payload.size()),
                          SQLITE_STATIC);
        sqlite3_bind_int(insert_, 4, m.changes);
        sqlite3_bind_int(insert_, 5, m.flags);
        r = sqlite3_step(insert_);
        if (r != SQLITE_DONE) {
            Fail(r, "append");
            Exec("ROLLBACK");
            return r;
        }
        ++next_id_;
        ++count_;
        bytes_ += static_cast<uint64_t>(SizeOf(m));
    }
    const std::string meta =
        "INSERT OR REPLACE INTO meta(name, value) VALUES('next', " + std::to_string(next_id_) + ")";
    // The saved next id and the trim to the byte bound commit together with the inserts, so a
    // stored id is not handed out again after a restart.
    if ((r = Exec(meta.c_str())) != 0 || (bytes_ > max_bytes_ && (r = DropOldest()) != 0)) {
        Exec("ROLLBACK");
        Open(sqlite3_db_filename(db_, "main"), max_bytes_);  // counts as they are on disk
        return r;
    }
    return Exec("COMMIT");
}

// Inside Append's transaction.
int CMqttStore::DropOldest() {
    sqlite3_stmt* q = nullptr;
    int r = sqlite3_prepare_v2(
        db_, "SELECT id, length(topic) + length(payload), changes FROM msg ORDER BY id", -1, &q,
        nullptr);
    if (r != SQLITE_OK) return Fail(r, "drop oldest");
    int64_t last = 0;
    // Walks from the oldest row, subtracting each row's size until the total is back under the
    // bound. Example: bound 1000, total 1300, oldest rows of 200 and 150 bytes; after two rows the
    // total is 950, and one DELETE removes ids up to the second. If no row is taken, last stays 0
    // and nothing is deleted.
    while (bytes_ > max_bytes_ && count_ > 0 && sqlite3_step(q) == SQLITE_ROW) {
        last = sqlite3_column_int64(q, 0);
        bytes_ -= static_cast<uint64_t>(sqlite3_column_int64(q, 1));
        dropped_changes_ += static_cast<uint64_t>(sqlite3_column_int64(q, 2));
        ++dropped_messages_;
        --count_;
    }
    sqlite3_finalize(q);
    const std::string sql = "DELETE FROM msg WHERE id <= " + std::to_string(last);
    return Exec(sql.c_str());
}

// Pages by id: given the id of the last message already handed out, returns up to `limit` later
// messages, oldest first, appended to `out`.
int CMqttStore::ReadAfter(int64_t after, size_t limit, std::vector<MqttMessage>& out) {
    if (db_ == nullptr) return 0;
    sqlite3_reset(read_);
    sqlite3_bind_int64(read_, 1, after);
    sqlite3_bind_int64(read_, 2, static_cast<int64_t>(limit));
    int r;
    while ((r = sqlite3_step(read_)) == SQLITE_ROW) {
        MqttMessage m;
        m.id = sqlite3_column_int64(read_, 0);
        m.topic.assign(reinterpret_cast<const char*>(sqlite3_column_text(read_, 1)),
                       static_cast<size_t>(sqlite3_column_bytes(read_, 1)));
        // SQLite returns a null pointer for an empty blob, which becomes an empty payload.
        const void* blob = sqlite3_column_blob(read_, 2);
        m.payload.assign(static_cast<const char*>(blob),
                         blob ? static_cast<size_t>(sqlite3_column_bytes(read_, 2)) : 0);
        m.changes = sqlite3_column_int(read_, 3);
        m.flags = sqlite3_column_int(read_, 4);
        m.resent = sqlite3_column_int(read_, 5) != 0;
        out.push_back(std::move(m));
    }
    return r == SQLITE_DONE ? 0 : Fail(r, "read");
}

// All removals commit in one transaction. The byte total drops by the size carried in each ref.
int CMqttStore::Remove(const std::vector<MqttStoredRef>& refs) {
    if (db_ == nullptr || refs.empty()) return 0;
    int r = Exec("BEGIN");
    if (r != 0) return r;
    for (const MqttStoredRef& ref : refs) {
        sqlite3_reset(remove_);
        sqlite3_bind_int64(remove_, 1, ref.id);
        r = sqlite3_step(remove_);
        if (r != SQLITE_DONE) {
            Fail(r, "remove");
            Exec("ROLLBACK");
            return r;
        }
        if (sqlite3_changes(db_) == 0) continue;  // dropped for the bound meanwhile
        --count_;
        bytes_ -= ref.size;
    }
    return Exec("COMMIT");
}

// Sets the mark that ReadAfter returns as MqttMessage::resent, updating every id within one
// transaction.
int CMqttStore::MarkResent(const std::vector<int64_t>& ids) {
    if (db_ == nullptr || ids.empty()) return 0;
    int r = Exec("BEGIN");
    if (r != 0) return r;
    for (const int64_t id : ids) {
        sqlite3_reset(resent_);
        sqlite3_bind_int64(resent_, 1, id);
        sqlite3_step(resent_);
    }
    return Exec("COMMIT");
}

}  // namespace kestrel

#pragma once
// IBrowseLinker: the browse connection of one edit device as the tag selection window and the
// tag validation use it, whatever kind of server the device reaches (CRSOPCLinker for an OPC DA
// server, CRSUaLinker for an OPC UA server).
//
// Each operation runs on the connection's own thread and answers through a future. A branch or
// leaves handed to an operation belong to it until its future is ready; the caller touches them
// only after.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrel/opc/browse/browse_progress.h"
#include "kestrel/opc/browse/browse_tree.h"
#include "kestrel/opc/work_queue.h"

namespace kestrel {

// Results of the browse operations.
constexpr int kBrowseNotSupported = -1;
constexpr int kBrowseOrganizationFailed = -2;
constexpr int kBrowseConnectFailed = -3;
constexpr int kBrowseCancelled = -10;
constexpr int kBrowseBadPosition = -104;
constexpr int kBrowseNoValidateGroup = -201;

// A query takes at most this many names: a server that never ends its list cannot use up memory.
constexpr size_t kMaxQueryNames = size_t{1} << 21;

class IBrowseLinker {
  public:
    virtual ~IBrowseLinker() = default;

    // Receives every message as the window's status line ("%02d:%02d:%02d %03d <text>"), and the
    // news that the server went away (the connection is closed by then). Both are called on the
    // connection's thread. Set them before the first operation.
    virtual void SetStatusLine(std::function<void(const std::string&)> status) = 0;
    virtual void SetShutdownHandler(std::function<void()> on_shutdown) = 0;

    // 0 or kBrowseConnectFailed.
    virtual std::future<int> browse_connect() = 0;
    // Why the last browse_connect failed, as it was logged; empty after a success. Read it once
    // that future is ready.
    virtual std::string connect_failure() const = 0;
    // Closes the connection (nothing when there is none).
    virtual std::future<void> disconnect() = 0;
    // Fills `branch` as `filter` asks; with neither leaves nor branches wanted it only positions
    // the server on the branch. 0 or a negative code.
    virtual std::future<int> browse_query(CFXBranch& branch, BrowseFilter filter) = 0;
    // Item ids of the leaves without one, then validates the leaves that were not validated.
    // 0, kBrowseNotSupported, or kBrowseCancelled when the user stopped it.
    virtual std::future<int> resolve_items(std::vector<CFXLeaf*> leaves,
                                           IBrowseProgress* progress) = 0;
    // Asks the server for each leaf's item: validated, data type and access rights. 0 or
    // kBrowseNoValidateGroup. `owner`, when given, is held until the job has run: whoever owns
    // the leaves may stop waiting for the result.
    virtual std::future<int> validate_items(std::vector<CFXLeaf*> leaves,
                                            std::shared_ptr<const void> owner) = 0;
    // "获取测点属性": resolve_items for the current page or page by page for all pages, then
    // writes the tree to "<device_dir>/tree.dat". The branch must have been paged.
    virtual std::future<int> get_point_properties(CFXBranch& branch, bool all_pages,
                                                  std::string device_dir,
                                                  IBrowseProgress* progress) = 0;

    virtual bool connected() const = 0;
    // The source of this connection's log records.
    virtual const std::string& log_source() const = 0;
};

// What every kind of browse connection shares: its thread with the queue the operations are
// posted to, the status line, the last connect failure. A kind supplies the work itself, which
// runs on that thread, and starts the thread at the end of its constructor and stops it first
// in its destructor (the work uses the kind's members).
class CBrowseLinkerBase : public IBrowseLinker {
  public:
    void SetStatusLine(std::function<void(const std::string&)> status) override;
    void SetShutdownHandler(std::function<void()> on_shutdown) override;
    std::future<int> browse_connect() override;
    std::string connect_failure() const override;
    std::future<void> disconnect() override;
    std::future<int> browse_query(CFXBranch& branch, BrowseFilter filter) override;
    std::future<int> resolve_items(std::vector<CFXLeaf*> leaves,
                                   IBrowseProgress* progress) override;
    std::future<int> validate_items(std::vector<CFXLeaf*> leaves,
                                    std::shared_ptr<const void> owner = nullptr) override;
    std::future<int> get_point_properties(CFXBranch& branch, bool all_pages, std::string device_dir,
                                          IBrowseProgress* progress) override;
    bool connected() const override { return connected_.load(); }
    const std::string& log_source() const override { return log_source_; }

  protected:
    explicit CBrowseLinkerBase(std::string log_source);
    ~CBrowseLinkerBase() override;
    void StartThread();
    // Closes the connection on its thread and ends the thread.
    void StopThread();

    // The work, on the connection's thread.
    virtual int Connect() = 0;
    virtual void Close() = 0;
    virtual int Query(CFXBranch& branch, const BrowseFilter& filter) = 0;
    virtual int Resolve(const std::vector<CFXLeaf*>& leaves, IBrowseProgress* progress) = 0;
    virtual int Validate(const std::vector<CFXLeaf*>& leaves) = 0;
    // The thread's life: serves the queue (a kind may wrap it in what its thread needs).
    virtual void ThreadMain() { ServeQueue(); }
    // Called on the thread at least once a second between operations.
    virtual void Idle() {}
    void ServeQueue();

    // Logs as a configuration record of this connection and shows it in the status line.
    void Log(const std::string& text);
    // Logs why the connection could not be made and keeps it for connect_failure().
    void Fail(const std::string& reason);
    void ClearFailure();
    std::function<void()> ShutdownHandler() const;

    std::atomic<bool> connected_{false};
    WorkQueue queue_;

  private:
    template <class F>
    auto Run(F work) -> std::future<decltype(work())>;

    const std::string log_source_;
    mutable std::mutex handlers_mu_;
    std::function<void(const std::string&)> status_;
    std::function<void()> on_shutdown_;
    std::string failure_;  // under handlers_mu_
    bool quit_ = false;    // connection's thread
    std::thread thread_;
};

}  // namespace kestrel

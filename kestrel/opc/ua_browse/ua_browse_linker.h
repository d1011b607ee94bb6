#pragma once
// CRSUaLinker: the browse connection of an OPC UA device at edit time, apart from the run-time
// link. It holds one session to the device's endpoint and makes every request on a thread of its
// own, so no window ever waits on a server.
//
// The address space is browsed from the Objects folder down the hierarchical references:
// objects are branches, variables leaves whose item id is their NodeId text. A branch's
// references come a page at a time (the server keeps a continuation point between pages), so a
// folder of any size is read in bounded requests. Validation reads each leaf's DataType and
// AccessLevel.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrel/opc/browse/browse_linker.h"
#include "kestrel/opc/ua_browse/ua_session.h"
#include "kestrel/opc/work_queue.h"

namespace kestrel {

// References asked for per Browse request by default; the server may send fewer.
constexpr uint32_t kUaBrowsePageDefault = 1000;
// Nodes per Read request of a validation (servers limit a request's size).
constexpr size_t kUaReadBatch = 500;

struct UaBrowseSettings {
    UaSessionSettings session;
    uint32_t browse_page = kUaBrowsePageDefault;
};

class CRSUaLinker final : public IBrowseLinker {
  public:
    explicit CRSUaLinker(UaBrowseSettings settings);
    // Closes the session on its thread and ends it.
    ~CRSUaLinker() override;
    CRSUaLinker(const CRSUaLinker&) = delete;
    CRSUaLinker& operator=(const CRSUaLinker&) = delete;

    void SetStatusLine(std::function<void(const std::string&)> status) override;
    // Called when the session was lost while idle.
    void SetShutdownHandler(std::function<void()> on_shutdown) override;

    std::future<int> browse_connect() override;
    std::string connect_failure() const override;
    std::future<void> disconnect() override;
    // The filter's text matches browse names with shell wildcards ("*", "?", "[...]"); a text
    // without any matches names that contain it. The data type and access filters read the
    // candidate leaves' attributes.
    std::future<int> browse_query(CFXBranch& branch, BrowseFilter filter) override;
    // Browsed leaves carry their item id already: this validates them.
    std::future<int> resolve_items(std::vector<CFXLeaf*> leaves,
                                   IBrowseProgress* progress) override;
    std::future<int> validate_items(std::vector<CFXLeaf*> leaves,
                                    std::shared_ptr<const void> owner = nullptr) override;
    std::future<int> get_point_properties(CFXBranch& branch, bool all_pages, std::string device_dir,
                                          IBrowseProgress* progress) override;

    bool connected() const override { return connected_.load(); }
    // " {<endpoint URL>}".
    const std::string& log_source() const override { return log_source_; }

  private:
    template <class F>
    auto Run(F work) -> std::future<decltype(work())>;
    void ThreadMain();

    // On the connection's thread.
    int Connect();
    void Close();
    // The session's client, reconnecting once when the session was lost meanwhile.
    UA_Client* Client();
    int Query(CFXBranch& branch, const BrowseFilter& filter);
    // The branch's node, found by name under its parent when it came from tree.dat.
    bool NodeOf(CFXBranch& branch, UA_NodeId& out);
    int Validate(const std::vector<CFXLeaf*>& leaves);
    int Resolve(const std::vector<CFXLeaf*>& leaves, IBrowseProgress* progress);
    void Log(const std::string& text);
    void Fail(const std::string& reason);

    const UaBrowseSettings settings_;
    const std::string log_source_;
    mutable std::mutex handlers_mu_;
    std::function<void(const std::string&)> status_;
    std::function<void()> on_shutdown_;
    std::string failure_;  // under handlers_mu_

    WorkQueue queue_;
    bool quit_ = false;  // connection's thread
    std::thread thread_;
    std::atomic<bool> connected_{false};

    CUaSession session_;                   // connection's thread only
    std::vector<std::string> namespaces_;  // the server's namespace array, read at connect
};

}  // namespace kestrel

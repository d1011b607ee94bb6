#pragma once
// IBrowseLinker: the browse connection of one edit device as the tag selection window and the
// tag validation use it, whatever kind of server the device reaches (CRSOPCLinker for an OPC DA
// server, CRSUaLinker for an OPC UA server).
//
// Each operation runs on the connection's own thread and answers through a future. A branch or
// leaves handed to an operation belong to it until its future is ready; the caller touches them
// only after.
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "kestrel/opc/browse/browse_progress.h"
#include "kestrel/opc/browse/browse_tree.h"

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

// The work of get_point_properties on the connection's thread, with the connection's own
// resolve_items work as `resolve`.
int ResolvePagesAndSave(CFXBranch& branch, bool all_pages, const std::string& device_dir,
                        IBrowseProgress* progress,
                        const std::function<int(const std::vector<CFXLeaf*>&)>& resolve);

}  // namespace kestrel

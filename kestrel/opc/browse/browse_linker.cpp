/*
 * Provides the shared part of every browse connection. Run wraps each public operation in a
 * packaged task and posts it to queue_. The thread started by StartThread runs ServeQueue, which
 * executes the tasks in order and calls Idle between them until a posted job sets quit_. Results
 * come back through the tasks' futures. The handlers and the failure text sit under handlers_mu_
 * because other threads set and read them.
 */
#include "kestrel/opc/browse/browse_linker.h"

#include "common/format.h"
#include "common/time_parts.h"
#include "kestrel/core/log.h"
#include "kestrel/opc/browse/tree_file.h"

namespace kestrel {

CBrowseLinkerBase::CBrowseLinkerBase(std::string log_source) : log_source_(std::move(log_source)) {}

CBrowseLinkerBase::~CBrowseLinkerBase() {
    // Each kind stops the thread in its own destructor, while the work's members still live;
    // here the thread only ends, should a kind have failed to.
    if (!thread_.joinable()) return;
    // Only quit_ is set, without Close: by now the derived kind's members are destroyed, so its
    // work must not run.
    queue_.Post([this] { quit_ = true; });
    thread_.join();
}

void CBrowseLinkerBase::StartThread() {
    thread_ = std::thread([this] { ThreadMain(); });
}

void CBrowseLinkerBase::StopThread() {
    if (!thread_.joinable()) return;
    // Close runs on the connection's thread after every job posted earlier, and quit_ is set in
    // the same job so the loop ends right after it.
    queue_.Post([this] {
        Close();
        quit_ = true;
    });
    thread_.join();
}

void CBrowseLinkerBase::ServeQueue() {
    while (!quit_) {
        // Waits at most one second, so Idle still runs about once a second when no operation
        // arrives; a job that sets quit_ skips the following Idle.
        queue_.WaitAndRun(std::chrono::milliseconds(1000));
        if (!quit_) Idle();
    }
}

void CBrowseLinkerBase::SetStatusLine(std::function<void(const std::string&)> status) {
    std::lock_guard lock(handlers_mu_);
    status_ = std::move(status);
}

void CBrowseLinkerBase::SetShutdownHandler(std::function<void()> on_shutdown) {
    std::lock_guard lock(handlers_mu_);
    on_shutdown_ = std::move(on_shutdown);
}

std::function<void()> CBrowseLinkerBase::ShutdownHandler() const {
    std::lock_guard lock(handlers_mu_);
    return on_shutdown_;
}

template <class F>
auto CBrowseLinkerBase::Run(F work) -> std::future<decltype(work())> {
    // packaged_task cannot be copied, but the posted Work is a std::function and needs a copyable
    // callable; the shared_ptr makes the lambda copyable and keeps the task alive until it runs.
    auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
    auto result = task->get_future();
    queue_.Post([task] { (*task)(); });
    return result;
}

std::future<int> CBrowseLinkerBase::browse_connect() {
    return Run([this] { return Connect(); });
}

std::string CBrowseLinkerBase::connect_failure() const {
    std::lock_guard lock(handlers_mu_);
    return failure_;
}

std::future<void> CBrowseLinkerBase::disconnect() {
    return Run([this] { Close(); });
}

std::future<int> CBrowseLinkerBase::browse_query(CFXBranch& branch, BrowseFilter filter) {
    // The branch is captured by reference, so it must outlive the returned future.
    return Run([this, &branch, filter = std::move(filter)] { return Query(branch, filter); });
}

std::future<int> CBrowseLinkerBase::resolve_items(std::vector<CFXLeaf*> leaves,
                                                  IBrowseProgress* progress) {
    return Run([this, leaves = std::move(leaves), progress] { return Resolve(leaves, progress); });
}

std::future<int> CBrowseLinkerBase::validate_items(std::vector<CFXLeaf*> leaves,
                                                   std::shared_ptr<const void> owner) {
    // owner is captured only to keep it alive for as long as the job exists; Validate does not use
    // it.
    return Run(
        [this, leaves = std::move(leaves), owner = std::move(owner)] { return Validate(leaves); });
}

std::future<int> CBrowseLinkerBase::get_point_properties(CFXBranch& branch, bool all_pages,
                                                         std::string device_dir,
                                                         IBrowseProgress* progress) {
    return Run([this, &branch, all_pages, dir = std::move(device_dir), progress] {
        if (progress) progress->ShowProgress(true);
        int result = 0;
        if (all_pages) {
            for (const CFXPage& page : branch.pages) {
                // Stops at the first page whose Resolve returns nonzero, such as kBrowseCancelled,
                // and that code becomes the result.
                result = Resolve(page.leaves, progress);
                if (result != 0) break;
            }
        } else {
            result = Resolve(branch.CurrentPage().leaves, progress);
        }
        // The tree is saved whatever the result, so leaves resolved before a cancel or failure
        // still reach the file.
        SaveTreeFile(dir, branch.Root());
        if (progress) progress->ShowProgress(false);
        return result;
    });
}

void CBrowseLinkerBase::Log(const std::string& text) {
    ConfigLog(log_source_, text);
    std::lock_guard lock(handlers_mu_);
    if (!status_) return;
    const TimeParts t = LocalPartsNow();
    // status_ is called with handlers_mu_ held, so it must not call back into locking members. For
    // example, 9:05:07.042 gives "09:05:07 042 " before the text.
    status_(FormatText("%02d:%02d:%02d %03d ", t.hour, t.minute, t.second, t.millisecond) + text);
}

void CBrowseLinkerBase::Fail(const std::string& reason) {
    Log(reason);
    std::lock_guard lock(handlers_mu_);
    failure_ = reason;
}

void CBrowseLinkerBase::ClearFailure() {
    std::lock_guard lock(handlers_mu_);
    failure_.clear();
}

}  // namespace kestrel

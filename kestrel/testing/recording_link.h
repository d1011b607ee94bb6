#pragma once
// A run device's link that only keeps the write commands queued on it, for tests of the write
// route and of its requesters. Header only: tests of lower layers use it without linking the
// gateway.
#include <memory>
#include <vector>

#include "kestrel/tagdb/device_link.h"
#include "kestrel/write_route/io_write_request.h"

namespace kestrel::testing {

struct RecordingLink : IDeviceLink, IWriteQueue {
    void SignalStop() override {}
    bool WaitStopped(int) override { return true; }
    IWriteQueue* write_queue() override { return this; }
    void QueueWrite(std::unique_ptr<IoWriteRequest> request) override {
        queued.push_back(std::move(request));
    }
    std::vector<std::unique_ptr<IoWriteRequest>> queued;
};

}  // namespace kestrel::testing

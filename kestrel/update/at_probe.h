#pragma once
// CATProbe: the UDP probe that tells whether the update server answers at all, and the gate that
// lets the TCP connect through only then. Runs on the update client's thread; time is uptime
// seconds.
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/platform/unique_fd.h"

namespace kestrel {

// The host as a dotted address, else by name (first IPv4 address). False when it resolves to
// nothing.
bool ResolveATHost(const std::string& host, in_addr& out);

class CATProbe {
  public:
    static constexpr uint64_t kAnsweredInterval = 60;  // seconds between probes once answered
    static constexpr uint64_t kSlowInterval = 10;      // unanswered, after the first few
    static constexpr uint64_t kFastInterval = 1;       // the first kFastProbes + 1 probes
    static constexpr int kFastProbes = 3;
    static constexpr uint64_t kStaleAnswer = 300;  // an older answer lets one attempt through
    static constexpr int kMaxReads = 65;           // datagrams read per step

    // Sends a probe to host:port when the interval has passed, then reads the waiting answers.
    // Answers count only from the address the probes go to.
    void Step(const std::string& host, uint16_t port, uint64_t now);
    // The connect gate: open while an answer is recorded; when it is older than kStaleAnswer,
    // open for this one attempt and then shut until the next answer.
    bool MayConnect(uint64_t now);
    void Close() { fd_.Reset(); }

    int ProbesSent() const { return sent_; }
    bool Answered() const { return last_answer_.has_value(); }

  private:
    bool Open();

    platform::UniqueFd fd_;
    std::optional<uint64_t> last_sent_;
    std::optional<uint64_t> last_answer_;
    bool stale_attempt_used_ = false;
    int sent_ = 0;
    in_addr server_{};
};

}  // namespace kestrel

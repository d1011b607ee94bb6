#pragma once
// One write of one tag on its way from a requester (a northbound channel or a remote monitor
// session) to the OPC item and back. Fields follow the order of the request's archive form;
// io_write_archive.h holds that order in one place.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kestrel {

class CDbTag;
struct IoWriteRequest;

// Router kinds: who asked for the write. Carried in the archive form; the answer itself travels
// through the request's answer sink, so no code branches on these.
constexpr int64_t kRouterRemoteMonitor = 0;
constexpr int64_t kRouterModbus = 1;
constexpr int64_t kRouterHttp = 2;

// The requester's side of a completed write. The link thread that completed the write calls it;
// the requester must outlive every request it has queued (channels are retired, not freed, until
// the links of the configuration they served have stopped).
class IWriteAnswerSink {
  public:
    virtual ~IWriteAnswerSink() = default;
    // Any thread. Takes the completed request; never blocks longer than a short append.
    virtual void DeliverWriteAnswer(std::unique_ptr<IoWriteRequest> request) = 0;
};

// The link side of a write: takes the request, which it owns from then on, and answers through
// its sink. Any thread.
class IWriteQueue {
  public:
    virtual ~IWriteQueue() = default;
    virtual void QueueWrite(std::unique_ptr<IoWriteRequest> request) = 0;
};

struct IoRouter {
    std::string label;    // empty inside the gateway
    int32_t flags = 0;    // 0 inside the gateway; bit 31 asks for the long form
    int64_t number1 = 0;  // always 0
    int64_t kind = 0;     // kRouter*
    int64_t unit = 0;     // Modbus: the unit that received the write
    int64_t target = 0;   // in-gateway: the requester; remote monitor: the server handle
};

struct IoWriteRequest {
    int32_t word_a = 1;
    int32_t word_b = 0;
    std::vector<IoRouter> routers;
    // Memory only, never archived.
    // The number of the remote monitor session that asked (0: none). A number, not a pointer:
    // the session may be gone by the time the answer comes back.
    int64_t originator = 0;
    IWriteAnswerSink* answer_sink = nullptr;  // who gets the completed request
    CDbTag* tag = nullptr;
    int32_t field1 = -1;
    int32_t field2 = 0;
    int32_t field3 = 0;
    std::string correlation_key;  // HTTP: "%s;%s" batch id and command uuid
    std::string text2;
    int32_t answer_wanted = 0;  // carried only
    int32_t field5 = 0;
    uint16_t word1 = 0;
    uint16_t word2 = 0;
    int32_t field6 = 0;
    uint16_t word3 = 0;
    uint16_t word4 = 0;
    int32_t field7 = 0;
    int32_t value_kind = 0;  // 1 int32, 2 double, 3 text, 4 byte block, 6 int64
    uint8_t value[8] = {};   // int32 in the first 4 bytes, or the double, or the int64
    int32_t field8 = 0;
    std::string text_value;  // kind 3
    int32_t field9 = 0;
    std::vector<uint8_t> block;  // kind 4
    int32_t result = 0;          // 0 done, negative on failure
    std::string result_text;
    int32_t field10 = 0;
    int32_t field11 = 0;
    int32_t field12 = 0;

    void SetInt32(int32_t v) { Store(v, 1); }
    void SetDouble(double v) { Store(v, 2); }
    void SetInt64(int64_t v) { Store(v, 6); }
    int32_t Int32() const { return Load<int32_t>(); }
    double Double() const { return Load<double>(); }
    int64_t Int64() const { return Load<int64_t>(); }

  private:
    template <typename T>
    void Store(T v, int32_t kind) {
        std::memset(value, 0, sizeof value);
        std::memcpy(value, &v, sizeof v);
        value_kind = kind;
    }
    template <typename T>
    T Load() const {
        T v;
        std::memcpy(&v, value, sizeof v);
        return v;
    }
};

// Hands a completed request to its answer sink; a request without one is freed.
void DeliverWriteAnswer(std::unique_ptr<IoWriteRequest> request);

}  // namespace kestrel

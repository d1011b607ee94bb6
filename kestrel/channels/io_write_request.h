#pragma once
// One write of one tag on its way from a northbound interface to the OPC item and back.
// Fields follow the order of the request's archive form (remote monitor write message).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kestrel {

class CDbTag;

// Router kinds: who asked for the write and gets the answer.
constexpr int64_t kRouterRemoteMonitor = 0;
constexpr int64_t kRouterModbus = 1;
constexpr int64_t kRouterHttp = 2;

struct IoRouter {
    std::string label;    // empty inside the gateway
    int32_t flags = 0;    // 0 inside the gateway
    int64_t number1 = 0;  // always 0
    int64_t kind = 0;     // kRouter*
    int64_t number3 = 0;  // Modbus: the ModbusUnit that received the write
    int64_t number4 = 0;  // kinds 1 and 2: the originating channel (IChannel*)
};

struct IoWriteRequest {
    int32_t word_a = 1;
    int32_t word_b = 0;
    std::vector<IoRouter> routers;
    // Memory only, never archived.
    void* originator = nullptr;  // the remote client on the remote monitor path
    CDbTag* tag = nullptr;
    int32_t field1 = -1;
    int32_t field2 = 0;
    int32_t field3 = 0;
    std::string text1;  // correlation key ("%s;%s" batch id and uuid on the HTTP path)
    std::string text2;
    int32_t answer_wanted = 0;  // field 4; carried only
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
    std::vector<uint8_t> block;  // kind 4; archived as int32 length + bytes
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

}  // namespace kestrel

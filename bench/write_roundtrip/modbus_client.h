#pragma once
// A libmodbus TCP master behind a small interface: libmodbus's header defines TRUE and FALSE as
// macros, which the OPC layer's headers declare as constants.
#include <cstdint>
#include <memory>

namespace kestrel {

class ModbusClient {
  public:
    ModbusClient();
    ~ModbusClient();
    ModbusClient(const ModbusClient&) = delete;
    ModbusClient& operator=(const ModbusClient&) = delete;

    bool Connect(int port, int unit);
    // True when the server answered without an exception.
    bool ReadHolding(uint16_t address, uint16_t count, uint16_t* out);
    bool WriteSingle(uint16_t address, uint16_t value);
    bool WriteMultiple(uint16_t address, uint16_t count, const uint16_t* values);

  private:
    struct Context;
    std::unique_ptr<Context> ctx_;
};

}  // namespace kestrel

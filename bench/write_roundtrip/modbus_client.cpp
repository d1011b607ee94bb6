#include "bench/write_roundtrip/modbus_client.h"

#include <modbus.h>

namespace kestrel {

struct ModbusClient::Context {
    modbus_t* mb = nullptr;
};

ModbusClient::ModbusClient() : ctx_(std::make_unique<Context>()) {}

ModbusClient::~ModbusClient() {
    if (ctx_->mb == nullptr) return;
    modbus_close(ctx_->mb);
    modbus_free(ctx_->mb);
}

bool ModbusClient::Connect(int port, int unit) {
    ctx_->mb = modbus_new_tcp("127.0.0.1", port);
    // The checks short-circuit, so a null context stops before modbus_set_slave, and a failed
    // set_slave skips the connect.
    return ctx_->mb != nullptr && modbus_set_slave(ctx_->mb, unit) == 0 &&
           modbus_connect(ctx_->mb) == 0;
}

bool ModbusClient::ReadHolding(uint16_t address, uint16_t count, uint16_t* out) {
    return modbus_read_registers(ctx_->mb, address, count, out) == count;
}

bool ModbusClient::WriteSingle(uint16_t address, uint16_t value) {
    return modbus_write_register(ctx_->mb, address, value) == 1;
}

bool ModbusClient::WriteMultiple(uint16_t address, uint16_t count, const uint16_t* values) {
    return modbus_write_registers(ctx_->mb, address, count, values) == count;
}

}  // namespace kestrel

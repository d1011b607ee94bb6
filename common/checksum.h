#pragma once
#include <cstddef>
#include <cstdint>

namespace kestrel {

// CRC-16/MODBUS (poly 0xA001 reflected, init 0xFFFF), table driven.
uint16_t Crc16Modbus(const uint8_t* data, size_t size);
// The same over a stream in pieces: start from kCrc16ModbusInit, feed each piece in order.
constexpr uint16_t kCrc16ModbusInit = 0xFFFF;
uint16_t Crc16ModbusUpdate(uint16_t crc, const uint8_t* data, size_t size);
// CRC-32 as in IEEE 802.3 (zlib's crc32).
uint32_t Crc32(const uint8_t* data, size_t size);

}  // namespace kestrel

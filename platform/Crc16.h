#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The reflected CRC-16 of polynomial 0x8005 (0xA001 reflected), table-driven.
// Seeded with 0 it is CRC-16/ARC; seeded with 0xFFFF it is CRC-16/MODBUS.
// There is no final inversion.
uint16_t Crc16Step(uint16_t crc, uint8_t byte);
uint16_t Crc16(uint16_t seed, const void* data, size_t length);

} // namespace platform

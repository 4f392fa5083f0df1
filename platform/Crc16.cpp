#include "Crc16.h"

#include <array>

namespace platform {

namespace {

constexpr std::array<uint16_t, 256> MakeTable() {
    std::array<uint16_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<uint16_t>(crc >> 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> Table = MakeTable();

} // namespace

uint16_t Crc16Step(uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>(Table[(crc ^ byte) & 0xFF] ^ (crc >> 8));
}

uint16_t Crc16(uint16_t seed, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint16_t crc = seed;
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>(Table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8));
    return crc;
}

} // namespace platform

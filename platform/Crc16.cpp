// CRC-16 with the reflected polynomial 0xA001 (the MODBUS and ARC family):
// a byte-at-a-time step and a sliced table that folds eight bytes at once.
// The tables are built at compile time; any thread, no locks.

#include "Crc16.h"

#include <array>

namespace platform {

namespace {

// Table j advances a byte through j further zero bytes, so eight bytes are
// folded in at once (slicing by 8).
using TCrcTables = std::array<std::array<uint16_t, 256>, 8>;

constexpr TCrcTables MakeTables() {
    TCrcTables tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
        tables[0][i] = static_cast<uint16_t>(crc);
    }
    for (size_t j = 1; j < tables.size(); ++j)
        for (uint32_t i = 0; i < 256; ++i) {
            uint16_t prev = tables[j - 1][i];
            tables[j][i] = static_cast<uint16_t>(tables[0][prev & 0xFF] ^ (prev >> 8));
        }
    return tables;
}

constexpr TCrcTables Tables = MakeTables();

} // namespace

uint16_t Crc16Step(uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>(Tables[0][(crc ^ byte) & 0xFF] ^ (crc >> 8));
}

uint16_t Crc16(uint16_t seed, const void* data, size_t length) {
    const auto* buf = static_cast<const uint8_t*>(data);
    const auto& t = Tables;
    uint32_t crc = seed;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        const uint8_t* p = buf + i;
        crc = t[7][(crc ^ p[0]) & 0xFF] ^ t[6][(crc >> 8) ^ p[1]] ^ t[5][p[2]] ^ t[4][p[3]] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; i < length; ++i)
        crc = t[0][(crc ^ buf[i]) & 0xFF] ^ (crc >> 8);
    return static_cast<uint16_t>(crc);
}

} // namespace platform

// Small helpers of the engine: the program's file version, the CRC-32 and
// CRC-16 checksums, fixed-length buffers to text and elapsed-time text.
// Pure functions: any thread, no shared state, no locks.

#include "utils.h"

#include "Crc16.h"
#include "Folders.h"
#include "Format.h"

#include <array>
#include <cstring>

namespace {

template <typename T> constexpr std::array<T, 256> ReflectedTable(T polynomial) {
    std::array<T, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        T crc = static_cast<T>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<T>((crc & 1) ? (crc >> 1) ^ polynomial : crc >> 1);
        table[i] = crc;
    }
    return table;
}

constexpr auto Crc32Table = ReflectedTable<uint32_t>(0xEDB88320u);

} // namespace

std::string GetFileVersionStr(const std::string& fileName) {
    if (!platform::FileExists(fileName)) return {};
    return platform::BuildVersion();
}

uint32_t CalcCrc32(const void* buf, size_t len) {
    auto p = static_cast<const uint8_t*>(buf);
    uint32_t crc = 0x55AA;
    for (size_t i = 0; i < len; ++i)
        crc = Crc32Table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint16_t CalcCrc16(uint16_t seed, const void* buf, size_t len) {
    return platform::Crc16(seed, buf, len);
}

std::string BufToStr(const void* buf, size_t len) {
    if (len == 0) return {};
    auto p = static_cast<const char*>(buf);
    auto zero = static_cast<const char*>(std::memchr(p, 0, len));
    return std::string(p, zero ? static_cast<size_t>(zero - p) : len);
}

std::string MsToTimeStr(uint32_t ms) {
    uint32_t seconds = ms / 1000;
    return platform::Format("%.2d:%.2d:%.2d", {seconds / 3600, seconds / 60 % 60, seconds % 60});
}

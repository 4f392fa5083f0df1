/*
 * Tests the engine's utility functions. The table-driven CRC-32 and CRC-16 are checked against
 * bit-by-bit forms, on fixed check values and on random data. The CRC-16 is also checked for
 * continuing from a seed. The remaining tests cover BufToStr stopping at a zero byte or the
 * length, millisecond-to-clock formatting, and file version lookup.
 */
#include "utils.h"

#include "Folders.h"
#include "MStruct.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

// Bit-by-bit forms of the two CRCs, to check the tables against.
uint32_t BitwiseCrc32(const std::vector<uint8_t>& data) {
    // The start value is 0x55AA and no final XOR is applied, so an empty or null input returns
    // 0x55AA.
    uint32_t crc = 0x55AA;
    for (uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

// The caller's seed is the running value, so one call can continue from another's result.
uint16_t BitwiseCrc16(uint16_t crc, const std::vector<uint8_t>& data) {
    for (uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001u : crc >> 1);
    }
    return crc;
}

TEST(UtilsCrc, CheckValues) {
    EXPECT_EQ(CalcCrc32("", 0), 0x55AAu);
    EXPECT_EQ(CalcCrc32(nullptr, 0), 0x55AAu);
    EXPECT_EQ(CalcCrc32("abc", 3), 0xD946E977u);
    EXPECT_EQ(CalcCrc16(0, "abc", 3), 0x9738);
    EXPECT_EQ(CalcCrc16(0, "123456789", 9), 0xBB3D);
    EXPECT_EQ(CalcCrc16(0xEA54, nullptr, 0), 0xEA54);
}

TEST(UtilsCrc, TablesMatchTheBitwiseForm) {
    std::mt19937 random(7);
    // The fixed seed 7 gives the same data on every run, so a failure repeats, and each failure
    // reports its length.
    for (size_t len : {1u, 2u, 255u, 256u, 1000u, 32768u}) {
        std::vector<uint8_t> data(len);
        for (auto& b : data)
            b = static_cast<uint8_t>(random());
        EXPECT_EQ(CalcCrc32(data.data(), len), BitwiseCrc32(data)) << len;
        EXPECT_EQ(CalcCrc16(0xEA54, data.data(), len), BitwiseCrc16(0xEA54, data)) << len;
    }
}

TEST(UtilsCrc, Crc16ContinuesFromSeedAndMatchesSteps) {
    const std::string text = "Telvoran event filter";
    uint16_t whole = CalcCrc16(0xFAEF, text.data(), text.size());
    // The 5-byte prefix's CRC, used as the seed for the rest, must equal the whole-text CRC, and
    // so must the byte-by-byte Crc16Update result.
    uint16_t split = CalcCrc16(CalcCrc16(0xFAEF, text.data(), 5), text.data() + 5, text.size() - 5);
    uint16_t stepped = 0xFAEF;
    for (char c : text)
        stepped = Crc16Update(stepped, static_cast<uint8_t>(c));
    EXPECT_EQ(split, whole);
    EXPECT_EQ(stepped, whole);
}

TEST(UtilsBufToStr, StopsAtZeroOrLength) {
    const char withZero[] = {'a', 'b', '\0', 'c', 'd'};
    const char full[] = {'a', 'b', 'c'};
    const uint8_t high[] = {0xC3, 0xBC, 0x00};
    EXPECT_EQ(BufToStr(withZero, sizeof withZero), "ab");
    EXPECT_EQ(BufToStr(full, sizeof full), "abc");
    EXPECT_EQ(BufToStr(full, 2), "ab");
    // Starting at the zero byte yields an empty string even though 3 bytes are allowed.
    EXPECT_EQ(BufToStr(withZero + 2, 3), "");
    EXPECT_EQ(BufToStr(nullptr, 0), "");
    EXPECT_EQ(BufToStr(high, sizeof high), "\xC3\xBC");
}

TEST(UtilsMsToTimeStr, HoursAreNotWrapped) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "00:00:00"},          {999, "00:00:00"},           {59999, "00:00:59"},
        {3600000, "01:00:00"},    {90061000, "25:01:01"},      {359999999, "99:59:59"},
        {360000000, "100:00:00"}, {4294967295u, "1193:02:47"},
    };
    // 4294967295 ms is 1193 h, 167295 ms left over, which is 2 min 47 s. The 295 ms are dropped,
    // and hours past 99 simply take more digits.
    for (const auto& [ms, text] : cases)
        EXPECT_EQ(MsToTimeStr(ms), text) << ms;
}

TEST(UtilsFileVersion, ExistingFilesCarryTheBuildVersion) {
    std::string self = platform::ProgramDir() + "engine_utils_test";
    ASSERT_TRUE(platform::FileExists(self));
    EXPECT_EQ(GetFileVersionStr(self), platform::BuildVersion());
    // A missing file and a folder both give an empty string.
    EXPECT_EQ(GetFileVersionStr(self + ".missing"), "");
    EXPECT_EQ(GetFileVersionStr(platform::ProgramDir()), "");
}

} // namespace

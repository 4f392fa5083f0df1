#pragma once

#include "ByteOrder.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The answers of an element manager's own commands at port 7, and the same
// records as rack units answer them to the line managers. Multi-byte values
// are little-endian. The library writes these layouts itself; the monitor
// has its own reader.
namespace vessik {

using platform::GetLE16;
using platform::GetLE32;
using platform::PutLE16;
using platform::PutLE32;

// 'O' page 0: 0 unit address, 1 firmware name char[12], 13 firmware date,
// 15 hardware date, 17 hardware name char[24], 41 serial number, 45
// firmware checksum. Bytes 1..46 are a unit's inventory fields.
constexpr size_t IdentityRecordLength = 47;
constexpr size_t IdentityFieldsLength = IdentityRecordLength - 1;
// A rack unit's answer to 'O' may leave out the last four bytes.
constexpr size_t IdentityShortLength = 43;

struct IdentityRecord {
    uint8_t Unit = 0;
    std::array<uint8_t, 12> FwName{};
    uint16_t FwDate = 0;
    uint16_t HwDate = 0;
    std::array<uint8_t, 24> HwName{};
    uint32_t SerNo = 0;
    uint16_t FwChk = 0;
};

void WriteIdentityRecord(const IdentityRecord& record, uint8_t* out);

// 'O' page 1: 0 status word, 4 configuration length, 8 configuration
// address, 12 configuration size, 16 uptime, 20 clock, 28 time offset, 32
// UTC clock flag, 36 ring size, 40 write pointer, 44 longest answer.
constexpr size_t RingInfoRecordLength = 46;
// Shorter answers are not a valid record.
constexpr size_t RingInfoMinLength = 44;

struct RingInfoRecord {
    uint16_t Status = 0;
    uint32_t ConfigLength = 0;
    uint32_t ConfigAddress = 0;
    uint32_t ConfigSize = 0;
    uint32_t Uptime = 0;
    uint32_t Clock = 0;
    uint32_t TimeOffset = 0;
    uint32_t UtcClock = 0;
    uint32_t RingSize = 0;
    uint32_t WritePointer = 0;
    uint8_t MaxAnswer = 0;
};

void WriteRingInfoRecord(const RingInfoRecord& record, uint8_t* out);
// The fields a line manager reads from a unit's answer; nothing when the
// answer is too short. MaxAnswer is 0 when the answer stops before it.
std::optional<RingInfoRecord> ReadRingInfoRecord(std::span<const uint8_t> answer);

// 'A': 0 status word, 2 zero, 4 end pointer, 8 start pointer, 12 ring bytes.
constexpr size_t EventReadHeaderLength = 12;
constexpr size_t EventReadMaxBytes = 243;

// Writes the header and count ring bytes; returns the answer's length.
size_t WriteEventReadAnswer(uint16_t status, uint32_t end, uint32_t start, const uint8_t* bytes,
                            size_t count, uint8_t* out);

// 'E' [0][0]: uint32 0x80000048, the 46 identity fields, 26 zero bytes, 0xFF.
constexpr size_t InventoryAnswerLength = 77;
void WriteInventoryAnswer(std::span<const uint8_t, IdentityFieldsLength> fields, uint8_t* out);

// A line's status word per unit: entry 14 r + s - 1 for rack r, slot s;
// 0xFFFF means no unit there.
constexpr size_t StatusTableEntries = 224;
constexpr size_t StatusTableHalfEntries = 112;
constexpr uint16_t NoUnitStatus = 0xFFFF;

constexpr size_t StatusEntryIndex(uint8_t rack, uint8_t slot) {
    return static_cast<size_t>(rack) * 14 + slot - 1;
}

// Text of a zero-padded field up to its first zero.
std::string_view FieldText(std::span<const uint8_t> field);
// Writes text cut to the field, zero-padded.
void SetFieldText(std::span<uint8_t> field, std::string_view text);

} // namespace vessik

// Byte layouts of the element manager's answer records: identity, ring
// information, event read and inventory, and the fixed text fields in them.
//
// Threads: any; the routines only read and write the buffers they are given.

#include "ManagerRecords.h"

#include <algorithm>
#include <cstring>

namespace vessik {

void WriteIdentityRecord(const IdentityRecord& record, uint8_t* out) {
    out[0] = record.Unit;
    std::memcpy(out + 1, record.FwName.data(), record.FwName.size());
    PutLE16(out + 13, record.FwDate);
    PutLE16(out + 15, record.HwDate);
    std::memcpy(out + 17, record.HwName.data(), record.HwName.size());
    PutLE32(out + 41, record.SerNo);
    PutLE16(out + 45, record.FwChk);
}

void WriteRingInfoRecord(const RingInfoRecord& record, uint8_t* out) {
    // Clearing all 46 bytes first makes the unused bytes 2..3, 24..27 and 45 go out as zero.
    std::memset(out, 0, RingInfoRecordLength);
    PutLE16(out + 0, record.Status);
    PutLE32(out + 4, record.ConfigLength);
    PutLE32(out + 8, record.ConfigAddress);
    PutLE32(out + 12, record.ConfigSize);
    PutLE32(out + 16, record.Uptime);
    PutLE32(out + 20, record.Clock);
    PutLE32(out + 28, record.TimeOffset);
    PutLE32(out + 32, record.UtcClock);
    PutLE32(out + 36, record.RingSize);
    PutLE32(out + 40, record.WritePointer);
    out[44] = record.MaxAnswer;
}

// A 44-byte answer passes and gets MaxAnswer 0, and a 45-byte one carries it. Bytes in the gaps
// are never read.
std::optional<RingInfoRecord> ReadRingInfoRecord(std::span<const uint8_t> answer) {
    if (answer.size() < RingInfoMinLength) return std::nullopt;
    const uint8_t* in = answer.data();
    RingInfoRecord record;
    record.Status = GetLE16(in + 0);
    record.ConfigLength = GetLE32(in + 4);
    record.ConfigAddress = GetLE32(in + 8);
    record.ConfigSize = GetLE32(in + 12);
    record.Uptime = GetLE32(in + 16);
    record.Clock = GetLE32(in + 20);
    record.TimeOffset = GetLE32(in + 28);
    record.UtcClock = GetLE32(in + 32);
    record.RingSize = GetLE32(in + 36);
    record.WritePointer = GetLE32(in + 40);
    record.MaxAnswer = answer.size() > 44 ? in[44] : 0;
    return record;
}

size_t WriteEventReadAnswer(uint16_t status, uint32_t end, uint32_t start, const uint8_t* bytes,
                            size_t count, uint8_t* out) {
    // The cap keeps the header plus data within 255 bytes, the data limit of an answer; for
    // example, 300 ring bytes return 12 + 243 = 255.
    count = std::min(count, EventReadMaxBytes);
    PutLE16(out + 0, status);
    PutLE16(out + 2, 0);
    PutLE32(out + 4, end);
    PutLE32(out + 8, start);
    if (count > 0) std::memcpy(out + EventReadHeaderLength, bytes, count);
    return EventReadHeaderLength + count;
}

void WriteInventoryAnswer(std::span<const uint8_t, IdentityFieldsLength> fields, uint8_t* out) {
    // After the zeroing, bytes 50..75 stay zero, which gives the 26 zero bytes, and the last one,
    // byte 76, is set to 0xFF.
    std::memset(out, 0, InventoryAnswerLength);
    PutLE32(out, 0x80000048);
    std::memcpy(out + 4, fields.data(), fields.size());
    out[InventoryAnswerLength - 1] = 0xFF;
}

// Because strnlen stops at the field's size, a field with no zero byte returns all of its bytes.
std::string_view FieldText(std::span<const uint8_t> field) {
    const auto* text = reinterpret_cast<const char*>(field.data());
    return std::string_view(text, strnlen(text, field.size()));
}

// Longer text is cut with no terminator; for example, 14 characters into a 12-byte field keep 12,
// which FieldText reads back whole.
void SetFieldText(std::span<uint8_t> field, std::string_view text) {
    std::fill(field.begin(), field.end(), 0);
    std::memcpy(field.data(), text.data(), std::min(text.size(), field.size()));
}

} // namespace vessik

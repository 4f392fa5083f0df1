// The scripted unit's answers and the record builders of the tests. Entered
// by the thread of whichever site or rack holds the unit, under its lock.

#include "ScriptedUnit.h"

#include <algorithm>

namespace fakeem {

namespace {

// Layout: the reported address (Reports if set, else addr), the name in 12 bytes, firmware and
// hardware dates, the hardware name in 24 bytes, a 32-bit serial number and the firmware checksum,
// 47 bytes in all.
Bytes Identity(const Unit& unit, uint8_t addr) {
    Bytes r;
    r.push_back(unit.Reports.value_or(addr));
    PutText(r, unit.Name, 12);
    PutLe16(r, unit.FwDate);
    PutLe16(r, unit.HwDate);
    PutText(r, unit.HwName, 24);
    PutLe32(r, unit.SerNo);
    PutLe16(r, unit.FwChk);
    return r;
}

Bytes RingInfo(const Unit& unit) {
    Bytes r;
    PutLe16(r, unit.Status);
    PutLe16(r, 0);
    PutLe32(r, unit.ConfigLength);
    PutLe32(r, unit.ConfigAddress);
    PutLe32(r, unit.ConfigSize);
    PutLe32(r, unit.Uptime);
    PutLe32(r, 0); // clock
    PutLe32(r, 0);
    PutLe32(r, unit.TimeOffset);
    PutLe32(r, unit.UtcClock);
    PutLe32(r, unit.RingSize);
    // Records lie back to back, so the write pointer is the byte count of Events, not a record
    // count.
    PutLe32(r, static_cast<uint32_t>(unit.Events.size())); // write pointer
    r.push_back(unit.MaxRun);
    r.push_back(0);
    return r;
}

// The records from the asked offset on, as many as one answer holds.
Answer Events(const Unit& unit, const uint8_t* data, size_t len) {
    // The data is the 4-byte start pointer. Clamping start to size first keeps size - start from
    // wrapping. The 12 header bytes come out of MaxRun, and the rest is capped at 243. Example:
    // MaxRun 200, 500 event bytes, start 100 gives room 188, count 188, and an end pointer of 288.
    if (len != 4) return UnknownCommandAnswer();
    const uint32_t size = static_cast<uint32_t>(unit.Events.size());
    uint32_t start = std::min(Le32(data), size);
    const uint32_t room = unit.MaxRun > 12 ? std::min(243u, unit.MaxRun - 12u) : 0;
    uint32_t count = std::min(size - start, room);
    // A restarted ring reports start and end 0 and sends no record bytes, whatever was asked.
    if (unit.RingRestarted) start = count = 0;
    Bytes r;
    PutLe16(r, unit.Status);
    PutLe16(r, 0);
    PutLe32(r, start + count);
    PutLe32(r, start);
    r.insert(r.end(), unit.Events.begin() + start, unit.Events.begin() + start + count);
    return DataAnswer(std::move(r));
}

Answer Inventory(const Unit& unit, const uint8_t* data, size_t len) {
    if (len != 2) return UnknownCommandAnswer();
    if (unit.InventoryNoProgress) return DataAnswer(Bytes(10, 0xEE));
    // The page is data[0]; data[1] is not read.
    const size_t page = data[0];
    if (!unit.InventoryAnswers.empty())
        return DataAnswer(page < unit.InventoryAnswers.size() ? unit.InventoryAnswers[page]
                                                              : Bytes{});
    if (page >= unit.Inventory.size()) return DataAnswer({});
    Bytes r(unit.Inventory[page].begin(), unit.Inventory[page].end());
    // A 0xFF byte follows each served record. A page past the end gets an empty answer.
    r.push_back(0xFF);
    return DataAnswer(std::move(r));
}

Answer ImageRead(const Unit& unit, const uint8_t* data, size_t len) {
    // The offset is data[0..1] and the count is data[2]; a fourth byte is accepted but not read.
    // Example: a 64-byte image asked at 60 for 10 answers 4 bytes.
    if (len != 3 && len != 4) return UnknownCommandAnswer();
    const size_t offset = Le16(data);
    const size_t end = std::min(offset + data[2], unit.Image.size());
    if (offset >= end) return DataAnswer({});
    return DataAnswer(Bytes(unit.Image.begin() + offset, unit.Image.begin() + end));
}

Answer MemoryRead(Unit& unit, const uint8_t* data, size_t len) {
    if (len != 6) return UnknownCommandAnswer();
    const uint32_t address = Le32(data);
    // The access is logged before the answer is built. data[4], the selector, is not read.
    unit.MemoryAccesses.push_back({'L', address, data[5], Bytes(data, data + len)});
    const size_t count = unit.ReadAnswerLength.value_or(data[5]);
    Bytes r;
    for (size_t i = 0; i < count; ++i) {
        // The subtraction is in uint32_t, so an address below ConfigAddress wraps to a huge
        // offset. Like any offset past the memory, it answers 0xEE.
        const size_t at = address - unit.ConfigAddress + i;
        r.push_back(at < unit.ConfigMemory.size() ? unit.ConfigMemory[at] : 0xEE);
    }
    return DataAnswer(std::move(r));
}

Answer MemoryByteRead(const Unit& unit) {
    if (unit.FailMemory) return Answer{2, 0, {}, {}};
    if (unit.MemoryByte) return DataAnswer({*unit.MemoryByte});
    // These two zero bytes are the answer the header calls not usable.
    return DataAnswer({0, 0});
}

Answer MemoryWrite(Unit& unit, const uint8_t* data, size_t len) {
    // Five bytes are the minimum: four of address and one selector. The rest is the data written.
    if (!unit.HasConfigMemory || len < 5) return UnknownCommandAnswer();
    const uint32_t address = Le32(data);
    unit.MemoryAccesses.push_back({'l', address, len - 5, Bytes(data, data + len)});
    // A non-zero WriteNibble rejects the write and leaves the memory untouched. The access is
    // still logged.
    if (unit.WriteNibble != 0) return Answer{0, unit.WriteNibble, {}, {}};
    for (size_t i = 5; i < len; ++i) {
        const size_t at = address - unit.ConfigAddress + i - 5;
        // Bytes that fall outside ConfigMemory are dropped silently.
        if (at < unit.ConfigMemory.size()) unit.ConfigMemory[at] = data[i];
    }
    return Answer{};
}

Answer Session(Unit& unit, const uint8_t* data, size_t len) {
    // Every request is logged, even those then answered as unknown.
    unit.Sessions.emplace_back(data, data + len);
    const std::optional<uint8_t> reply = len > 2 ? unit.SessionReply : unit.KeepAliveReply;
    if (!reply) return UnknownCommandAnswer();
    return DataAnswer({*reply, 0});
}

Answer Apply(Unit& unit, const uint8_t* data, size_t len) {
    // SetCommands records the request even on a unit without configuration memory.
    unit.SetCommands.emplace_back(data, data + len);
    if (!unit.HasConfigMemory) return UnknownCommandAnswer();
    unit.MemoryAccesses.push_back({'s', 0, len, Bytes(data, data + len)});
    // Applies counts only accepted applies.
    if (unit.ApplyNibble == 0) ++unit.Applies;
    return Answer{0, unit.ApplyNibble, {}, {}};
}

Answer Dispatch(Unit& unit, uint8_t addr, uint8_t cmd, const uint8_t* data, size_t len) {
    // FixedAnswer comes before any command handling, so nothing is logged and no fault flag
    // applies.
    if (unit.FixedAnswer) return DataAnswer(*unit.FixedAnswer);
    switch (cmd) {
    case 'O':
        if (unit.FailIdentity) return Answer{2, 0, {}, {}};
        // 'O' with first data byte 1 asks for ring information; anything else, including no data,
        // asks for identity.
        if (len >= 1 && data[0] == 1) return DataAnswer(RingInfo(unit));
        return DataAnswer(Identity(unit, addr));
    case 't':
        return Answer{};
    case 'A':
        return Events(unit, data, len);
    case 'E':
        return Inventory(unit, data, len);
    case 'P':
        return ImageRead(unit, data, len);
    case 'L':
        return unit.HasConfigMemory ? MemoryRead(unit, data, len) : MemoryByteRead(unit);
    case 'l':
        return MemoryWrite(unit, data, len);
    case 'S':
        return Session(unit, data, len);
    case 's':
        return Apply(unit, data, len);
    default:
        return UnknownCommandAnswer();
    }
}

} // namespace

void PutText(Bytes& out, const std::string& text, size_t width) {
    // Longer text is cut to width.
    for (size_t i = 0; i < width; ++i)
        out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

uint16_t ModbusCrc(const uint8_t* p, size_t n) {
    // Initial value 0xFFFF with reflected polynomial 0xA001. Crc16Arc in RackEmulator.h uses the
    // same polynomial with initial value 0.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : (crc >> 1);
    }
    return crc;
}

Bytes MakeEventFrame(uint32_t time, uint16_t position, uint16_t code, const Bytes& data,
                     const std::string& identity) {
    Bytes f;
    // The length counts the whole frame: this byte, 26 header bytes, the data and the 2-byte CRC.
    // The CRC covers everything before it.
    f.push_back(static_cast<uint8_t>(29 + data.size()));
    PutLe32(f, time);
    PutLe32(f, 0x7F000001);
    PutLe16(f, position);
    PutText(f, identity, 12);
    PutLe16(f, 0);
    PutLe16(f, code);
    f.insert(f.end(), data.begin(), data.end());
    PutLe16(f, ModbusCrc(f.data(), f.size()));
    return f;
}

Bytes UnitEventRecord(uint32_t time, uint16_t code, const Bytes& data) {
    // The length counts the whole record, 1 + 4 + 2 + data + 2 CRC bytes, as in MakeEventFrame.
    Bytes r{static_cast<uint8_t>(9 + data.size())};
    PutLe32(r, time);
    PutLe16(r, code);
    r.insert(r.end(), data.begin(), data.end());
    PutLe16(r, ModbusCrc(r.data(), r.size()));
    return r;
}

InventoryRecord MakeInventoryRecord(uint8_t kind, const std::string& fwName, uint16_t fwDate,
                                    const std::string& hwName, uint32_t serNo, uint16_t fwChk,
                                    bool counted) {
    Bytes r;
    // Bit 31 marks a counted record, and kind fills bits 16 to 23.
    PutLe32(r, (counted ? 0x80000000u : 0u) | static_cast<uint32_t>(kind) << 16);
    PutText(r, fwName, 12);
    PutLe16(r, fwDate);
    // The hardware date is always 0x1A21, whatever fwDate is.
    PutLe16(r, 0x1A21);
    PutText(r, hwName, 24);
    PutLe32(r, serNo);
    PutLe16(r, fwChk);
    PutLe16(r, 0);
    PutText(r, "extra", 24);
    // The fields add up to exactly 76 bytes, so the copy fills the whole record.
    InventoryRecord out{};
    std::copy(r.begin(), r.end(), out.begin());
    return out;
}

Answer DataAnswer(Bytes data) {
    return Answer{0, 0, std::move(data), {}, false};
}

Answer UnknownCommandAnswer() {
    return Answer{0, 0xA, {}, {}, false};
}

Answer UnitAnswer(Unit& unit, uint8_t addr, uint8_t cmd, const uint8_t* data, size_t len) {
    Answer a = Dispatch(unit, addr, cmd, data, len);
    // The override follows Dispatch, so it also applies to FixedAnswer and unknown-command
    // answers.
    if (unit.ReplyCommand) a.Command = unit.ReplyCommand;
    return a;
}

} // namespace fakeem

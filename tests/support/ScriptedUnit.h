#pragma once

// One scripted RR unit for tests and benchmarks: what it answers to identity
// and ring information ('O'), its clock ('t'), its own event ring ('A'),
// inventory pages ('E'), its configuration image ('P') and memory ('L', 'l',
// 's'), and configuration sessions ('S'). The element manager's UDP site
// (FakeElementManager.h) and the serial rack (UnitRack.h) both answer from
// it; each frames the answer its own way. The byte layouts are written here
// independently of the engine's and the library's code, so the tests check
// that code against a second reading of the formats. Not thread-safe: the
// site or rack that holds a unit answers under its own lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fakeem {

using Bytes = std::vector<uint8_t>;

inline void PutLe16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutLe32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
// text in a field of width bytes, padded with zeros.
void PutText(Bytes& out, const std::string& text, size_t width);

// CRC-16/MODBUS, bitwise.
uint16_t ModbusCrc(const uint8_t* p, size_t n);

// An element manager's event frame: length, time, source, position,
// identity, code, data, CRC.
Bytes MakeEventFrame(uint32_t time, uint16_t position, uint16_t code, const Bytes& data,
                     const std::string& identity = "Zelk-TEST");

// A unit's own event record: length, time, code, data, CRC-16/MODBUS.
Bytes UnitEventRecord(uint32_t time, uint16_t code, const Bytes& data);

using InventoryRecord = std::array<uint8_t, 76>;

// An inventory record of 76 bytes.
InventoryRecord MakeInventoryRecord(uint8_t kind, const std::string& fwName, uint16_t fwDate,
                                    const std::string& hwName, uint32_t serNo, uint16_t fwChk,
                                    bool counted = true);

// One request of the configuration-memory commands as the unit saw it:
// the address, the count asked ('L') or the data written ('l'), and the
// whole command data.
struct MemoryAccess {
    uint8_t Cmd = 0;
    uint32_t Address = 0;
    size_t Count = 0;
    Bytes Data;
};

struct Unit {
    // Identity: the address it reports (unset: the one it was asked at).
    std::optional<uint8_t> Reports;
    std::string Name = "UNIT";
    uint16_t FwDate = 0x1A21;
    uint16_t HwDate = 0;
    uint16_t FwChk = 0x1234;
    std::string HwName = "HW";
    uint32_t SerNo = 1;
    // Ring information.
    uint16_t Status = 0x0003;
    uint32_t ConfigLength = 64;
    uint32_t ConfigAddress = 0x2000;
    uint32_t ConfigSize = 128;
    uint32_t Uptime = 77;
    uint32_t TimeOffset = 0;
    uint32_t UtcClock = 0;
    uint32_t RingSize = 0x8000;
    // The longest answer it gives; bounds its event answers too.
    uint8_t MaxRun = 200;
    // Its own event records back to back; a pointer is an offset into them.
    Bytes Events;
    // Answers every event read with start and end pointer 0.
    bool RingRestarted = false;
    // One record per page of 'E'.
    std::vector<InventoryRecord> Inventory;
    // One byte answered to a memory read; empty: two bytes (not usable).
    std::optional<uint8_t> MemoryByte;
    // Every request to the unit: "does not answer" (status 1).
    bool Silent = false;
    // Identity, inventory or memory requests answered with status 2.
    bool FailIdentity = false;
    bool FailMemory = false;
    // Inventory answers that bring no record but ask for more.
    bool InventoryNoProgress = false;
    // Whole 'E' answers by page, sent as they stand instead of Inventory;
    // pages beyond them are answered empty.
    std::vector<Bytes> InventoryAnswers;
    // The configuration image that 'P' reads answer from; bytes past its
    // end are not answered.
    Bytes Image;
    // A configuration memory from ConfigAddress on: 'L' [address][selector]
    // [count] reads it, 'l' [address][selector][data] writes it, 's'
    // applies. Without it 'L' answers MemoryByte and 'l', 's' are unknown.
    bool HasConfigMemory = false;
    Bytes ConfigMemory;
    // Status nibbles of the answers to 'l' and 's' (0: accepted).
    uint8_t WriteNibble = 0;
    uint8_t ApplyNibble = 0;
    // Every 'L' answered with this many bytes, whatever it asked.
    std::optional<size_t> ReadAnswerLength;
    std::vector<MemoryAccess> MemoryAccesses;
    int Applies = 0;
    // Configuration session 'S': the reply byte to an open or close (data
    // longer than two bytes) and to a keep-alive (two bytes), answered as
    // two data bytes [reply, 0]; unset: not answered (unknown command).
    std::optional<uint8_t> SessionReply;
    std::optional<uint8_t> KeepAliveReply;
    // The data of every 'S' and every 's' request, in order.
    std::vector<Bytes> Sessions;
    std::vector<Bytes> SetCommands;
    // Every request answered with these data bytes, whatever it asked.
    std::optional<Bytes> FixedAnswer;
    // The command byte of the answers (unset: the request's).
    std::optional<uint8_t> ReplyCommand;
};

// The reply to one RR request: the element manager's record status, and the
// unit's answer frame: status nibble, command and data.
struct Answer {
    uint8_t Status = 0; // 0 answer, 1 no answer from the unit, 2, 3, 63 ...
    uint8_t Nibble = 0; // status nibble of the reply frame
    Bytes Data;
    std::optional<uint8_t> Command; // unset: the request's
    bool Held = false;              // kept back until the server releases it
};

// An answer that carries data, and the answer to a command the unit does not
// know (status nibble A).
Answer DataAnswer(Bytes data);
Answer UnknownCommandAnswer();

// The answer of unit, asked at address addr, to command cmd with data.
Answer UnitAnswer(Unit& unit, uint8_t addr, uint8_t cmd, const uint8_t* data, size_t len);

} // namespace fakeem

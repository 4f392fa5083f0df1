#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

class LogSurface;

// The library's event frames and the element manager's event ring.
//
// A frame (TEventFrame on the wire, little-endian):
//   0 Length (29 + data length)   1 Time   5 Source   9 Position
//   11 Identity (14 bytes)   25 Code (bit 15: data zero-suppressed)
//   27 Data   Length-2 CRC-16/MODBUS of bytes 0..Length-3, low byte first
//
// The monitor reads these frames with its own reader; this side builds them,
// keeps them in the ring and hands out raw ring bytes.
namespace vessik {

constexpr size_t FrameHeaderLength = 27;
constexpr size_t FrameMinLength = 29;
constexpr size_t FrameMaxLength = 255;
constexpr size_t FrameMaxData = FrameMaxLength - FrameMinLength;
constexpr uint16_t CodePackedFlag = 0x8000;
// The source address the library writes into every frame (127.0.0.1).
constexpr uint32_t LocalSource = 0x7F000001;
// Unix seconds of 2007-01-01 00:00 UTC: smaller times count from power-up.
constexpr uint32_t EventEpoch = 1167609600;

// A rack unit's own event record: 0 length L (9 + data), 1 time, 5 code,
// 7 data, L-2 CRC-16/MODBUS. It fits a frame only up to L = 235.
constexpr size_t UnitRecordMinLength = 9;
constexpr size_t UnitRecordMaxLength = FrameMaxLength - 20;

using FrameIdentity = std::array<uint8_t, 14>;

// One frame, decoded. Data holds Length - 29 bytes as stored (packed when
// bit 15 of Code is set).
struct TEventFrame {
    uint8_t Length = FrameMinLength;
    uint32_t Time = 0;
    uint32_t Source = 0;
    uint16_t Position = 0;
    FrameIdentity Identity{};
    uint16_t Code = 0;
    std::array<uint8_t, FrameMaxData> Data{};
    uint16_t Crc = 0;

    size_t DataLength() const { return Length - FrameMinLength; }
};

// CRC-16/MODBUS: reflected polynomial 0xA001, initial 0xFFFF, no final xor.
uint16_t Crc16Modbus(const uint8_t* data, size_t length);

// Zero suppression: each group of 8 plain bytes becomes a bitmap byte (bit k
// set when byte k is non-zero) and the group's non-zero bytes. Returns the
// packed size, or nothing when the packed form does not fit in capacity.
std::optional<size_t> ZeroSuppress(const uint8_t* plain, size_t length, uint8_t* out,
                                   size_t capacity);
// Expands packed data until they are used up or capacity is reached; returns
// the plain size. Zero bytes after the last non-zero byte are not restored:
// the packed form does not record them.
size_t ZeroExpand(const uint8_t* packed, size_t length, uint8_t* out, size_t capacity);

// Writes frame.Length bytes with a fresh CRC (frame.Crc is ignored). False
// when Length is below 29 or out is too small.
bool BuildEventFrame(const TEventFrame& frame, std::span<uint8_t> out);
// True when data begins with a whole frame: Length at least 29 and within
// the bytes given, CRC correct.
bool CheckEventFrame(const uint8_t* data, size_t length);
// Decodes the frame at data after CheckEventFrame; false when it fails.
bool ParseEventFrame(const uint8_t* data, size_t length, TEventFrame& frame);

// EventPointer: bits 0-23 the ring offset, bits 24-31 the lap. Laps run
// 0, 1, ..., 255 and then 128, 129, ..., 255, 128, ... (0 never returns).
constexpr uint32_t RingSize = 0x200000;
constexpr uint32_t PointerOffsetMask = 0xFFFFFF;

constexpr uint32_t PointerOffset(uint32_t pointer) {
    return pointer & PointerOffsetMask;
}
constexpr uint8_t PointerLap(uint32_t pointer) {
    return static_cast<uint8_t>(pointer >> 24);
}
constexpr uint32_t MakePointer(uint8_t lap, uint32_t offset) {
    return (static_cast<uint32_t>(lap) << 24) | (offset & PointerOffsetMask);
}
constexpr uint8_t NextLap(uint8_t lap) {
    return lap == 255 ? 128 : static_cast<uint8_t>(lap + 1);
}
// Moves a pointer with an in-range offset forward by count <= RingSize bytes.
uint32_t AdvancePointer(uint32_t pointer, uint32_t count);

// Ring bytes are handed out in chunks of at most this many bytes.
constexpr size_t EventChunkSize = 243;

// The answer part of one ring read: Count bytes from Start; End is the
// pointer to ask for next. End equal to Start: nothing at the asked pointer.
struct EventChunk {
    uint32_t Start = 0;
    uint32_t End = 0;
    uint32_t Count = 0;
    std::array<uint8_t, EventChunkSize> Bytes{};
};

// Unix seconds (UTC) now, the low 32 bits.
uint32_t UnixTimeNow();

// The element manager's 2 MB event ring. Frames are appended back to back
// at WritePointer; one that reaches the end continues at offset 0. Every
// writer and reader of the ring takes the store lock, so readers never see
// half a frame. All members may be called from any thread.
class EventRing {
public:
    // ownUnit and ownIdentity describe the element manager itself: they fill
    // Position (0x0700 + ownUnit) and Identity of the frames that AddEvent
    // writes. logger (may be null, not owned) receives refusals.
    EventRing(uint8_t ownUnit, const FrameIdentity& ownIdentity, LogSurface* logger);
    EventRing(const EventRing&) = delete;
    EventRing& operator=(const EventRing&) = delete;

    // The element manager's clock in unix seconds; it stamps the frames the
    // library raises itself. Starts at UnixTimeNow().
    uint32_t Clock() const { return ClockValue.load(); }
    void SetClock(uint32_t unixSeconds) { ClockValue.store(unixSeconds); }

    // Where the next frame begins (lap 0, offset 0 after construction).
    uint32_t WritePointer() const;

    // The element manager's own event: up to 226 data bytes (more are
    // refused and logged). With pack set, the data are stored zero-suppressed
    // (Code | 0x8000) when that makes them shorter. False when not stored.
    bool AddEvent(const uint8_t* data, uint16_t code, size_t length, bool pack);
    // A rack unit's event record (its CRC already checked by the caller):
    // record[0] is its length L, at most available bytes and 9..235 (others
    // are refused and logged). Times below EventEpoch get the rack's offset.
    bool AddUnitEvent(const FrameIdentity& rackIdentity, uint32_t rackTimeOffset, uint16_t position,
                      const uint8_t* record, size_t available);
    // A frame without data stamped with Clock (code 2 found, 3 lost).
    bool AddUnitStateEvent(const FrameIdentity& rackIdentity, uint16_t position, uint16_t code);

    // Appends a frame whose byte 0 (Length) and bytes 1..Length-3 are filled;
    // writes its CRC first. False (and nothing stored) when Length is below
    // 29 or passes frame.size(), or when the lock cannot be taken.
    bool StoreFrame(std::span<uint8_t> frame);

    // Up to 243 ring bytes from asked. A pointer that is not within the last
    // RingSize bytes written (an offset past the ring included) restarts at
    // the oldest byte still held.
    EventChunk ReadEvents(uint32_t asked) const;

private:
    uint8_t OwnUnit;
    FrameIdentity OwnIdentity;
    LogSurface* Logger;
    std::atomic<uint32_t> ClockValue;

    mutable std::mutex StoreLock;
    std::vector<uint8_t> Ring;
    uint32_t WritePointerValue = 0;

    static bool TakeLock(std::unique_lock<std::mutex>& guard);
    bool BuildAndStore(uint8_t* frame, size_t length);
    void Refuse(const char* format, size_t value) const;
};

} // namespace vessik

// Event frames (build, check, parse, zero suppression) and the element
// manager's 2 MB ring that holds them back to back.
//
// Threads: any. The request thread reads the ring ('A') and writes the
// manager's own events, each line manager's thread writes its units' events,
// the server's thread writes session events. StoreLock guards the ring bytes
// and WritePointerValue, so a reader never sees half a frame; the clock is
// an atomic written by the request thread. The frame routines share nothing.

#include "EventRing.h"

#include "Log.h"

#include "ByteOrder.h"
#include "Crc16.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vessik {

namespace {

using platform::GetLE16;
using platform::GetLE32;
using platform::PutLE16;
using platform::PutLE32;

// Fills bytes 1..26 of a frame: everything between Length and Data.
void PutFrameHeader(uint8_t* frame, uint32_t time, uint16_t position, const FrameIdentity& identity,
                    uint16_t code) {
    // Byte 0 and the CRC are left to BuildAndStore and StoreFrame; every frame built here carries
    // LocalSource as its Source.
    PutLE32(frame + 1, time);
    PutLE32(frame + 5, LocalSource);
    PutLE16(frame + 9, position);
    std::memcpy(frame + 11, identity.data(), identity.size());
    PutLE16(frame + 25, code);
}

} // namespace

// Seeds the shared CRC routine with 0xFFFF; both the frame CRCs and the unit record CRCs checked
// by the line manager come from here.
uint16_t Crc16Modbus(const uint8_t* data, size_t length) {
    return platform::Crc16(0xFFFF, data, length);
}

std::optional<size_t> ZeroSuppress(const uint8_t* plain, size_t length, uint8_t* out,
                                   size_t capacity) {
    // Example: plain 05 00 00 07 00 00 00 00 09 gives 09 05 07 for the first group (bits 0 and 3)
    // and 01 09 for the second, 5 bytes in all. A group of only zeros still costs its bitmap byte.
    size_t used = 0;
    for (size_t group = 0; group < length; group += 8) {
        // Capacity is checked before the bitmap slot and before each data byte, so out is never
        // written past capacity.
        if (used >= capacity) return std::nullopt;
        size_t bitmapAt = used++;
        uint8_t bitmap = 0;
        size_t end = std::min(length, group + 8);
        for (size_t i = group; i < end; ++i) {
            if (plain[i] == 0) continue;
            if (used >= capacity) return std::nullopt;
            bitmap |= static_cast<uint8_t>(1u << (i - group));
            out[used++] = plain[i];
        }
        out[bitmapAt] = bitmap;
    }
    return used;
}

// Expanding 09 05 07 01 09 gives back the 9 plain bytes above. Each group stops as soon as the
// packed bytes run out, whatever its bitmap says.
size_t ZeroExpand(const uint8_t* packed, size_t length, uint8_t* out, size_t capacity) {
    size_t in = 0;
    size_t produced = 0;
    while (in < length) {
        uint8_t bitmap = packed[in++];
        for (int bit = 0; bit < 8 && in < length; ++bit) {
            if (produced >= capacity) return produced;
            out[produced++] = (bitmap & (1u << bit)) ? packed[in++] : 0;
        }
    }
    return produced;
}

bool BuildEventFrame(const TEventFrame& frame, std::span<uint8_t> out) {
    size_t length = frame.Length;
    // Length is one byte, so DataLength is at most 226 and always fits Data.
    if (length < FrameMinLength || out.size() < length) return false;
    uint8_t* p = out.data();
    p[0] = frame.Length;
    PutLE32(p + 1, frame.Time);
    PutLE32(p + 5, frame.Source);
    PutLE16(p + 9, frame.Position);
    std::memcpy(p + 11, frame.Identity.data(), frame.Identity.size());
    PutLE16(p + 25, frame.Code);
    std::memcpy(p + FrameHeaderLength, frame.Data.data(), frame.DataLength());
    PutLE16(p + length - 2, Crc16Modbus(p, length - 2));
    return true;
}

bool CheckEventFrame(const uint8_t* data, size_t length) {
    if (length < FrameMinLength) return false;
    size_t frameLength = data[0];
    // Bytes past frameLength are ignored, so data may hold further frames after this one.
    if (frameLength < FrameMinLength || frameLength > length) return false;
    return Crc16Modbus(data, frameLength - 2) == GetLE16(data + frameLength - 2);
}

bool ParseEventFrame(const uint8_t* data, size_t length, TEventFrame& frame) {
    if (!CheckEventFrame(data, length)) return false;
    frame.Length = data[0];
    frame.Time = GetLE32(data + 1);
    frame.Source = GetLE32(data + 5);
    frame.Position = GetLE16(data + 9);
    std::memcpy(frame.Identity.data(), data + 11, frame.Identity.size());
    frame.Code = GetLE16(data + 25);
    // Clearing first keeps bytes past DataLength from an earlier frame out of this one.
    frame.Data.fill(0);
    std::memcpy(frame.Data.data(), data + FrameHeaderLength, frame.DataLength());
    frame.Crc = GetLE16(data + frame.Length - 2);
    return true;
}

uint32_t AdvancePointer(uint32_t pointer, uint32_t count) {
    // One subtraction is enough because the offset is below RingSize and count is at most
    // RingSize. Example: lap 255 at offset 0x1FFFF0, plus 0x20, gives lap 128 at offset 0x10.
    uint32_t offset = PointerOffset(pointer) + count;
    uint8_t lap = PointerLap(pointer);
    if (offset >= RingSize) {
        offset -= RingSize;
        lap = NextLap(lap);
    }
    return MakePointer(lap, offset);
}

uint32_t UnixTimeNow() {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<uint32_t>(static_cast<uint64_t>(seconds.count()));
}

EventRing::EventRing(uint8_t ownUnit, const FrameIdentity& ownIdentity, LogSurface* logger)
    : OwnUnit(ownUnit), OwnIdentity(ownIdentity), Logger(logger), ClockValue(UnixTimeNow()),
      Ring(RingSize, 0) {}

uint32_t EventRing::WritePointer() const {
    std::unique_lock<std::mutex> guard(StoreLock, std::defer_lock);
    // A failed lock reports 0, the same pointer as an empty ring.
    if (!TakeLock(guard)) return 0;
    return WritePointerValue;
}

bool EventRing::AddEvent(const uint8_t* data, uint16_t code, size_t length, bool pack) {
    if (length > FrameMaxData) {
        Refuse("\nAddEvent refused: %d data bytes", length);
        return false;
    }
    uint8_t frame[FrameMaxLength];
    size_t dataLength = length;
    if (pack && length > 0) {
        // The data are packed straight into the frame's data area. The packed form is dropped when
        // it does not fit 226 bytes or is not shorter. Example: 16 bytes with one non-zero byte in
        // the first group pack to 3 bytes, so Code gets 0x8000.
        auto packed = ZeroSuppress(data, length, frame + FrameHeaderLength, FrameMaxData);
        if (packed && *packed < length) {
            dataLength = *packed;
            code |= CodePackedFlag;
        }
    }
    // Without packing, or when packing did not pay, the plain bytes overwrite whatever
    // ZeroSuppress left there.
    if (dataLength == length && length > 0) std::memcpy(frame + FrameHeaderLength, data, length);
    PutFrameHeader(frame, Clock(), static_cast<uint16_t>(0x0700 + OwnUnit), OwnIdentity, code);
    return BuildAndStore(frame, FrameMinLength + dataLength);
}

bool EventRing::AddUnitEvent(const FrameIdentity& rackIdentity, uint32_t rackTimeOffset,
                             uint16_t position, const uint8_t* record, size_t available) {
    // With no bytes available the length reads as 0 and is refused.
    size_t recordLength = available > 0 ? record[0] : 0;
    if (recordLength < UnitRecordMinLength || recordLength > available ||
        recordLength > UnitRecordMaxLength) {
        Refuse("\nUnit event refused: record length %d", recordLength);
        return false;
    }
    uint32_t time = GetLE32(record + 1);
    // Example: a unit time of 100 (seconds since power-up) with offset 1200000000 becomes
    // 1200000100. Times at or above EventEpoch pass unchanged.
    if (time < EventEpoch) time += rackTimeOffset;
    uint8_t frame[FrameMaxLength];
    PutFrameHeader(frame, time, position, rackIdentity, GetLE16(record + 5));
    // The frame keeps the record's data but drops its 7 header bytes and its CRC, so the frame is
    // L + 20 bytes long. For example, L = 20 gives 11 data bytes and a 40-byte frame with a fresh
    // CRC.
    size_t dataLength = recordLength - UnitRecordMinLength;
    std::memcpy(frame + FrameHeaderLength, record + 7, dataLength);
    return BuildAndStore(frame, FrameMinLength + dataLength);
}

bool EventRing::AddUnitStateEvent(const FrameIdentity& rackIdentity, uint16_t position,
                                  uint16_t code) {
    uint8_t frame[FrameMinLength];
    PutFrameHeader(frame, Clock(), position, rackIdentity, code);
    return BuildAndStore(frame, FrameMinLength);
}

bool EventRing::BuildAndStore(uint8_t* frame, size_t length) {
    frame[0] = static_cast<uint8_t>(length);
    return StoreFrame(std::span<uint8_t>(frame, length));
}

bool EventRing::StoreFrame(std::span<uint8_t> frame) {
    if (frame.empty()) return false;
    size_t length = frame[0];
    if (length < FrameMinLength || length > frame.size()) return false;
    // The CRC is written into the caller's buffer before the lock is taken.
    PutLE16(frame.data() + length - 2, Crc16Modbus(frame.data(), length - 2));

    std::unique_lock<std::mutex> guard(StoreLock, std::defer_lock);
    if (!TakeLock(guard)) return false;
    uint32_t offset = PointerOffset(WritePointerValue);
    // A frame that reaches the end is split. At offset RingSize - 16, a 40-byte frame puts 16
    // bytes at the end and 24 at offset 0, and the pointer moves to the next lap at offset 24.
    // Older bytes are overwritten regardless of readers.
    size_t first = std::min<size_t>(length, RingSize - offset);
    std::memcpy(Ring.data() + offset, frame.data(), first);
    std::memcpy(Ring.data(), frame.data() + first, length - first);
    WritePointerValue = AdvancePointer(WritePointerValue, static_cast<uint32_t>(length));
    return true;
}

EventChunk EventRing::ReadEvents(uint32_t asked) const {
    EventChunk chunk;
    chunk.Start = chunk.End = asked;
    std::unique_lock<std::mutex> guard(StoreLock, std::defer_lock);
    if (!TakeLock(guard)) return chunk;
    const uint32_t write = WritePointerValue;
    uint32_t read = asked;
    // Caught up: Count stays 0 and End equals Start.
    if (read == write) return chunk;

    // Laps after 255 restart at 128, so a negative lap difference from a
    // writer at lap 128 or above means one more turn of 128.
    int64_t laps = static_cast<int64_t>(PointerLap(write)) - PointerLap(read);
    // Example: writer at lap 128 offset 100, reader at lap 255 offset 200. laps is -127, corrected
    // to 1, and the distance RingSize - 100 stays valid.
    if (PointerLap(write) >= 128 && laps < 0) laps += 128;
    int64_t distance = laps * RingSize + PointerOffset(write) - PointerOffset(read);
    // The read restarts when the reader is ahead of the writer or more than one ring behind it.
    // Before the first wrap (writer at lap 0) the oldest byte is at offset 0. After that the whole
    // ring is held, starting from the writer's offset one lap back.
    if (PointerOffset(read) >= RingSize || distance < 0 || distance > RingSize) {
        uint8_t lap = PointerLap(write);
        if (lap == 0) {
            read = MakePointer(0, 0);
            distance = PointerOffset(write);
        } else {
            read =
                MakePointer(lap == 128 ? 255 : static_cast<uint8_t>(lap - 1), PointerOffset(write));
            distance = RingSize;
        }
    }

    // A chunk holds at most 243 bytes and may begin or end inside a frame. It wraps at the ring's
    // end the same way StoreFrame does.
    uint32_t count = static_cast<uint32_t>(std::min<int64_t>(distance, EventChunkSize));
    uint32_t offset = PointerOffset(read);
    size_t first = std::min<size_t>(count, RingSize - offset);
    std::memcpy(chunk.Bytes.data(), Ring.data() + offset, first);
    std::memcpy(chunk.Bytes.data() + first, Ring.data(), count - first);
    chunk.Start = read;
    chunk.End = AdvancePointer(read, count);
    chunk.Count = count;
    return chunk;
}

// The lock is a plain mutex; should taking it ever fail, the caller drops
// its work quietly instead of throwing into a worker thread.
bool EventRing::TakeLock(std::unique_lock<std::mutex>& guard) {
    try {
        guard.lock();
        return true;
    } catch (...) {
        return false;
    }
}

void EventRing::Refuse(const char* format, size_t value) const {
    if (Logger) Logger->Write(format, static_cast<uint64_t>(value));
}

} // namespace vessik

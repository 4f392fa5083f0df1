// RR frames: SetRequest fills a request record's frame fields, and the
// protocol object builds request frames and parses the unit's reply frame
// (read through a ByteReader, so a short frame is never read past its end).
//
// Threads: SetRequest runs on the requester's thread on a record it owns;
// BuildRequest and ParseReply on the Connection thread, which owns the
// sequence byte. No locks.

#include "RRProtocol.h"

#include "ByteReader.h"

#include <algorithm>

namespace {

constexpr size_t DirectHeader = 4;
constexpr size_t RoutedHeader = 6;
// Byte 0 of a reply frame: the sequence in the high nibble, the unit's
// status in the low one.
constexpr uint8_t SequenceMask = 0xF0;
constexpr uint8_t StatusMask = 0x0F;
// The routed form's second byte: the sequence or'ed with this.
constexpr uint8_t RoutedMarker = 9;

void ClearReply(TRRRequest& rr) {
    rr.RStatus = 0;
    rr.RCmd = 0;
    rr.RLen = 0;
    rr.RData.fill(0);
}

} // namespace

void SetRequestAddress(TRRRequest& rr, uint8_t routed, uint8_t addr) {
    rr.Routed = routed;
    rr.Addr = addr;
}

void SetRequestCommand(TRRRequest& rr, uint8_t cmd, std::span<const uint8_t> data) {
    const size_t len = std::min(data.size(), rr.Data.size());
    rr.Cmd = cmd;
    rr.Len = static_cast<uint8_t>(len);
    std::copy_n(data.begin(), len, rr.Data.begin());
}

void SetRequest(TRRRequest& rr, uint8_t cmd, uint8_t addr, std::span<const uint8_t> data) {
    SetRequestAddress(rr, 0, addr);
    SetRequestCommand(rr, cmd, data);
}

size_t RRFrameLength(const TRRRequest& rr) {
    return (rr.Routed ? RoutedHeader : DirectHeader) + rr.Len;
}

size_t TRRProcotol::BuildRequest(uint8_t& sequenceByte, TRRRequest& rr, std::span<uint8_t> buffer,
                                 uint32_t nowTick) const {
    const size_t length = RRFrameLength(rr);
    if (buffer.size() < length) return 0;

    sequenceByte = static_cast<uint8_t>((sequenceByte + 16) & SequenceMask);
    rr.Ctl = sequenceByte;

    size_t p = 0;
    buffer[p++] = rr.Addr;
    if (rr.Routed) {
        buffer[p++] = static_cast<uint8_t>(rr.Ctl | RoutedMarker);
        buffer[p++] = rr.SubAddr;
    }
    buffer[p++] = rr.Ctl;
    buffer[p++] = rr.Cmd;
    buffer[p++] = rr.Len;
    std::copy_n(rr.Data.begin(), rr.Len, buffer.begin() + static_cast<std::ptrdiff_t>(p));

    rr.Time = nowTick;
    rr.Done = 0;
    return length;
}

TRequestResult TRRProcotol::ParseReply(TRRRequest& rr, std::span<const uint8_t> frame,
                                       uint32_t nowTick) const {
    rr.Time = nowTick - rr.Time;
    rr.Done = 1;
    rr.SeqBad = 1;
    platform::ByteReader r(frame);
    uint8_t first = 0;
    if (!r.ReadU8(first)) {
        ClearReply(rr);
        return rrPacketTooShort;
    }
    if ((first & SequenceMask) != (rr.Ctl & SequenceMask)) return rrSerialMismatch;

    rr.SeqBad = 0;
    uint8_t cmd = 0;
    uint8_t length = 0;
    std::span<const uint8_t> data;
    r.ReadU8(cmd);
    r.ReadU8(length);
    if (!r.Take(length, data)) {
        ClearReply(rr);
        return rrPacketTooShort;
    }
    rr.RStatus = first & StatusMask;
    rr.RCmd = cmd;
    rr.RLen = length;
    std::copy(data.begin(), data.end(), rr.RData.begin());
    std::fill(rr.RData.begin() + rr.RLen, rr.RData.end(), 0);
    return rrOk;
}

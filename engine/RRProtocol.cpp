#include "RRProtocol.h"

#include <algorithm>

namespace {

constexpr size_t DirectHeader = 4;
constexpr size_t RoutedHeader = 6;
constexpr size_t ReplyHeader = 3;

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

    sequenceByte = static_cast<uint8_t>((sequenceByte + 16) & 0xF0);
    rr.Ctl = sequenceByte;

    size_t p = 0;
    buffer[p++] = rr.Addr;
    if (rr.Routed) {
        buffer[p++] = static_cast<uint8_t>(rr.Ctl | 9);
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
    if (frame.empty()) {
        ClearReply(rr);
        return rrPacketTooShort;
    }
    if ((frame[0] & 0xF0) != (rr.Ctl & 0xF0)) return rrSerialMismatch;

    rr.SeqBad = 0;
    if (frame.size() < ReplyHeader || frame.size() < ReplyHeader + frame[2]) {
        ClearReply(rr);
        return rrPacketTooShort;
    }
    rr.RStatus = frame[0] & 0x0F;
    rr.RCmd = frame[1];
    rr.RLen = frame[2];
    const auto data = frame.subspan(ReplyHeader, rr.RLen);
    std::copy(data.begin(), data.end(), rr.RData.begin());
    std::fill(rr.RData.begin() + rr.RLen, rr.RData.end(), 0);
    return rrOk;
}

#pragma once

// The request record that every requester posts to the Connection thread,
// its results and the RR frames it carries. A record belongs to its
// requester until posted and to the Connection thread until completed.

#include "Clock.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace platform {
class Event;
}
class TThreadBase;

// Outcome of one request, stored in TRequestRecord::Result.
enum TRequestResult : uint8_t {
    rrOk = 0,
    rrTransferBreak = 1,
    rrSocketError = 2,
    rrTimeout = 3,
    rrPacketTooShort = 4,
    rrSubprotocolMismatch = 5,
    rrSerialMismatch = 6,
    rrNoDeviceAnswer = 7,
    rrBufferTooShort = 8,
    rrCrcError = 9,
    rrManagerError = 63,
};

inline constexpr std::array<std::string_view, 10> RequestResultTexts{
    "Ok",
    "Transfer break",
    "Socket error",
    "Receiving finished with timeout",
    "Received packet is too short for used protocol",
    "Subprotocol is mismatched in received packet",
    "RR packet serial does not match with sent serial",
    "Device did not respond to rr question",
    "Received rr buffer is too short",
    "Received rr packet has crc error",
};

// UDP port of every element manager (TRequestRecord::PortBE, network order
// there).
inline constexpr uint16_t ElementManagerUdpPort = 7777;
// RR port of the element manager itself (TRequestRecord::Port); shelves
// are 1 to 4.
inline constexpr uint8_t ElementManagerRRPort = 7;

// Kinds of request record.
inline constexpr uint8_t RequestKindControl = 0;
inline constexpr uint8_t RequestKindRR = 1;

// Body of a control request (login, logout, password change).
struct TControlBody {
    uint8_t Len = 0;
    std::array<uint8_t, 255> Data{};
    uint8_t RLen = 0;
    std::array<uint8_t, 268> RData{};
};

// Body of an RR request: one frame for one unit and the unit's reply.
struct TRRRequest {
    uint8_t Ctl = 0;
    uint32_t Time = 0;
    uint8_t Done = 0;
    uint8_t SeqBad = 0;
    uint8_t Routed = 0;
    uint8_t Addr = 0;
    uint8_t SubAddr = 0;
    uint8_t Cmd = 0;
    uint8_t Len = 0;
    std::array<uint8_t, 255> Data{};
    uint8_t RStatus = 0;
    uint8_t RCmd = 0;
    uint8_t RLen = 0;
    std::array<uint8_t, 255> RData{};
};

// One request to an element manager and its reply. It lives on the
// requester's side and never goes on the wire as a whole; while Posted it
// belongs to the Connection thread.
struct TRequestRecord {
    uint16_t Family = 0;
    uint16_t PortBE = 0;  // UDP port, network order
    uint32_t Address = 0; // IPv4 address, network order
    uint32_t Reserved = 0;
    uint8_t Posted = 0;
    uint32_t Timeout = 0; // ms
    TThreadBase* Owner = nullptr;
    uint8_t Result = 0;
    uint8_t Port = 0; // RR port: shelf 1..4, or 7 for the element manager
    uint32_t SendTick = 0;
    uint32_t DoneTick = 0;
    platform::Event* Event = nullptr; // manual-reset; set on completion when there is no Owner
    uint8_t Kind = RequestKindControl;
    TControlBody Control;
    TRRRequest RR;
};

// How long a requester that waits for its record watches the completion
// event before it sleeps: a reply from an element manager on this machine
// comes back sooner than a sleeping thread is woken.
inline constexpr uint32_t CompletionSpinUs = 100;

// Largest RR request frame (routed form with 255 data bytes).
inline constexpr size_t RRFrameMax = 261;
// Size of the buffer a frame is built into.
inline constexpr size_t RRFrameBufferSize = 300;

void SetRequestAddress(TRRRequest& rr, uint8_t routed, uint8_t addr);
// Len is the number of bytes given, at most 255 (the rest is not taken).
void SetRequestCommand(TRRRequest& rr, uint8_t cmd, std::span<const uint8_t> data);
// A direct frame with the command, address and data.
void SetRequest(TRRRequest& rr, uint8_t cmd, uint8_t addr, std::span<const uint8_t> data);

// Length of the frame BuildRequest writes for the request.
size_t RRFrameLength(const TRRRequest& rr);

class TRRProcotol {
public:
    // Writes the request frame into buffer with the next sequence value and
    // returns its length; 0 (nothing written, sequence unchanged) when the
    // buffer cannot hold it.
    size_t BuildRequest(uint8_t& sequenceByte, TRRRequest& rr, std::span<uint8_t> buffer,
                        uint32_t nowTick = platform::TickCount()) const;
    // Takes the unit's reply frame into the request. Returns rrOk when the
    // sequence matched, rrSerialMismatch when it did not (the reply fields
    // stay untouched), rrPacketTooShort when the frame ends before its own
    // length byte says (the reply fields are cleared).
    TRequestResult ParseReply(TRRRequest& rr, std::span<const uint8_t> frame,
                              uint32_t nowTick = platform::TickCount()) const;
};

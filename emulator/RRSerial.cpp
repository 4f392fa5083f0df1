// One RS-485 line of racks: the line's byte rules (stuffing, CRC, the
// answer reader) and CRRSerial, whose port thread carries one transaction
// at a time over the serial device (set up through platform/SerialLine).
//
// Threads: Open, Close, Start and Stop run on the library's control thread;
// Transact and its kin on the line manager's thread, which waits for its
// item; the port thread alone touches the device, the Tx and Rx buffers and
// the sequence. The port handler's queue lock guards the queues (see
// PortHandler); nothing else is shared.

#include "RRSerial.h"

#include "Clock.h"
#include "Crc16.h"
#include "SerialLine.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace RRLine {

namespace {

constexpr uint8_t StuffMarker = 0xAF;

// Appends one byte as it goes on the line, stuffed when it must be, and runs
// the CRC over what was sent when asked.
size_t PutStuffed(uint8_t b, uint8_t* out, size_t pos, uint16_t* crc) {
    if (IsSpecial(b)) {
        out[pos++] = StuffMarker;
        if (crc) *crc = Crc16Update(*crc, StuffMarker);
        b &= 0x7F;
    }
    out[pos++] = b;
    if (crc) *crc = Crc16Update(*crc, b);
    return pos;
}

} // namespace

uint16_t Crc16Update(uint16_t crc, uint8_t b) {
    return platform::Crc16Step(crc, b);
}

uint16_t CalcCrc16(uint16_t seed, const uint8_t* data, size_t n) {
    return platform::Crc16(seed, data, n);
}

size_t EncodeRequest(const uint8_t* frame, size_t n, uint8_t* out) {
    n = std::min<size_t>(n, RRItem::DataSize);
    size_t pos = 0;
    out[pos++] = 0xAC;
    out[pos++] = 0xAC;
    out[pos++] = 0xAD;
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i)
        pos = PutStuffed(frame[i], out, pos, &crc);
    pos = PutStuffed(static_cast<uint8_t>(crc & 0xFF), out, pos, nullptr);
    return PutStuffed(static_cast<uint8_t>(crc >> 8), out, pos, nullptr);
}

bool ExpectsAnswer(const uint8_t* frame, size_t n) {
    if (n < 3 || frame[0] != 0) return true;
    if ((frame[1] & 0x0F) != 0) return true;
    return (frame[2] & 0x80) == 0;
}

void AnswerReader::Reset() {
    Current = WaitAC;
    Marker = false;
    Crc = 0;
    ReceivedCrc = 0;
    Remaining = 0;
    Count = 0;
}

AnswerReader::Step AnswerReader::Feed(uint8_t b) {
    switch (Current) {
    case WaitAC:
        if (b == 0xAC) Current = WaitAE;
        return Step::More;
    case WaitAE:
        if (b == 0xAE) {
            Current = FirstByte;
            Crc = 0;
            Marker = false;
        } else if (b != 0xAC) {
            Current = WaitAC;
        }
        return Step::More;
    case FirstByte:
    case SecondByte:
    case Length:
    case Payload:
    case CrcLow:
    case CrcHigh: {
        // The CRC covers the frame as received, markers included, up to the
        // last data byte.
        const bool counted = Current < CrcLow;
        if (!Marker && IsSpecial(b)) {
            Marker = true;
            if (counted) Crc = Crc16Update(Crc, b);
            return Step::More;
        }
        const uint8_t value = Marker ? static_cast<uint8_t>(b | 0x80) : b;
        Marker = false;
        if (counted) Crc = Crc16Update(Crc, b);
        return Accept(value);
    }
    case Finished:
        return Step::Done;
    default:
        return Step::BadState;
    }
}

AnswerReader::Step AnswerReader::Accept(uint8_t value) {
    switch (Current) {
    case FirstByte:
        Store(value);
        Current = SecondByte;
        break;
    case SecondByte:
        Store(value);
        Current = Length;
        break;
    case Length:
        Store(value);
        Remaining = value;
        Current = value == 0 ? CrcLow : Payload;
        break;
    case Payload:
        Store(value);
        if (--Remaining == 0) Current = CrcLow;
        break;
    case CrcLow:
        ReceivedCrc = value;
        Current = CrcHigh;
        break;
    case CrcHigh:
        ReceivedCrc = static_cast<uint16_t>(ReceivedCrc | (value << 8));
        Current = Finished;
        return Step::Done;
    default:
        return Step::BadState;
    }
    return Step::More;
}

void AnswerReader::Store(uint8_t value) {
    if (Count < MaxAnswer) Stored[Count++] = value;
}

} // namespace RRLine

namespace {

uint64_t ElapsedSince(uint64_t start) {
    return platform::MonotonicMs() - start;
}

// Bound for writing n bytes: twice their time on the wire at the line's rate
// (11 bits a byte at most), plus slack for the driver.
uint64_t WriteLimitMs(size_t n, uint32_t baudRate) {
    return static_cast<uint64_t>(n) * 11 * 1000 * 2 / std::max<uint32_t>(baudRate, 1) + 100;
}

} // namespace

CRRSerial::CRRSerial(LogSurface* logger, uint32_t baudRate, RRLine::AnswerTiming timing)
    : CPortHandler(logger), BaudRateValue(baudRate), Timing(timing) {
    AddQueue(1);
    AddQueue(1);
}

CRRSerial::~CRRSerial() {
    // The port thread uses this object's fields: it must end before they go.
    StopThread("\t");
    if (Port >= 0) platform::CloseSerialLine(Port);
}

int CRRSerial::Start(std::string name) {
    return Open(name);
}

int CRRSerial::Stop() {
    Close();
    return 1;
}

int CRRSerial::Open(const std::string& name) {
    Name = name;
    if (!OpenPort()) return 0;
    PortThreadEnded.Reset();
    if (StartThread([this](CPortHandler&) { return ThreadProc(); }, "\t")) return 1;
    // A line without its thread would take requests and never answer them.
    PortThreadEnded.Set();
    return 0;
}

int CRRSerial::OpenPort() {
    Log("\n\tOpen port %s ", Name);
    int fd = -1;
    const int error =
        Port >= 0 ? EBUSY
                  : platform::OpenSerialLine(platform::SerialDevicePath(Name), BaudRateValue, fd);
    if (error != 0) {
        Log("Error: %d", error);
        return 0;
    }
    Port = fd;
    RxPos = RxLength = 0;
    HangUpLogged = false;
    Log("SUCCESS");
    return 1;
}

void CRRSerial::Close() {
    Log("\n\t%s", Name);
    StopThread("\t");
    Log("\n\t\tClose port ");
    if (Port < 0) {
        Log("Error: %d", EBADF);
        return;
    }
    const int result = platform::CloseSerialLine(Port);
    const int error = errno;
    Port = -1;
    if (result == 0)
        Log("SUCCESS");
    else
        Log("Error: %d", error);
}

int CRRSerial::ThreadProc() {
    struct EndMark {
        platform::Event& Ended;
        ~EndMark() { Ended.Set(); }
    } endMark{PortThreadEnded};
    for (;;) {
        if (platform::WaitAny({&QuitEvent(), &QueueEvent()}, platform::Infinite) == 0) return 0;
        // Every queued item per wake-up, in the queues' weighted turn.
        while (RRItem* item = Pop()) {
            Serve(*item);
            CPortHandler* owner = item->ReplyTo;
            if (owner) owner->Push(item, 0);
            if (QuitEvent().IsSet()) return 0;
        }
    }
}

void CRRSerial::Serve(RRItem& item) {
    try {
        item.Status = 1;
        if (SendPacket(item)) ReceiveAnswer(item);
    } catch (...) {
        // Whatever went wrong, the item goes back as not answered.
        item.Status = 1;
    }
}

int CRRSerial::SendPacket(RRItem& item) {
    DrainInput();
    const size_t count = std::min<size_t>(item.Count, RRItem::DataSize);
    TxLength = static_cast<uint32_t>(RRLine::EncodeRequest(item.Data, count, TxBuffer));
    if (!WritePacket()) {
        ClearLineError();
        return 0;
    }
    if (!RRLine::ExpectsAnswer(item.Data, count)) {
        Pause(item.Timeout);
        return 0;
    }
    Pause(1);
    return 1;
}

void CRRSerial::ReceiveAnswer(RRItem& item) {
    const uint64_t t0 = platform::MonotonicMs();
    item.Status = 1;
    std::memset(item.Data, 0, sizeof item.Data);
    item.Count = 0;
    RRLine::AnswerReader reader;
    reader.Reset();
    uint8_t b = 0;
    bool have = ReadByte(Timing.FirstByteMs, b);
    if (!have) return;
    item.Status = 2;
    for (;;) {
        if (have) {
            const RRLine::AnswerReader::Step step = reader.Feed(b);
            if (step == RRLine::AnswerReader::Step::Done) {
                item.Status = reader.CrcMatches() ? 0 : 3;
                break;
            }
            if (step == RRLine::AnswerReader::Step::BadState) Log("\r\nUnknow rece state");
        }
        const uint64_t elapsed = ElapsedSince(t0);
        if (elapsed >= Timing.AnswerMs) break;
        const uint64_t left = Timing.AnswerMs - elapsed;
        have = ReadByte(static_cast<uint32_t>(std::min<uint64_t>(Timing.NextByteMs, left)), b);
    }
    std::memcpy(item.Data, reader.Data(), reader.Size());
    item.Count = static_cast<uint32_t>(reader.Size());
}

bool CRRSerial::ReadByte(uint32_t timeoutMs, uint8_t& b) {
    const uint64_t start = platform::MonotonicMs();
    for (;;) {
        if (RxPos < RxLength) {
            b = RxBuffer[RxPos++];
            return true;
        }
        const uint64_t elapsed = ElapsedSince(start);
        if (elapsed >= timeoutMs) return false;
        const uint32_t wait =
            static_cast<uint32_t>(std::min<uint64_t>(ReadTimeoutMs, timeoutMs - elapsed));
        const int got = FillRx(wait);
        if (got < 0) {
            ClearLineError();
            // A broken or hung-up line answers at once; waiting out the
            // time-out keeps the callers' pace instead of spinning. A stop
            // ends the wait.
            const uint64_t spent = ElapsedSince(start);
            if (spent < timeoutMs) Pause(static_cast<uint32_t>(timeoutMs - spent));
            return false;
        }
    }
}

// Waits up to waitMs for input and reads what is there: 1 bytes read, 0
// nothing, -1 the line failed or hung up.
int CRRSerial::FillRx(uint32_t waitMs) {
    RxPos = RxLength = 0;
    if (Port < 0) return -1;
    pollfd p{Port, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(waitMs));
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    const bool hungUp = (p.revents & (POLLHUP | POLLERR)) != 0;
    if ((p.revents & POLLIN) == 0) return hungUp ? LineHungUp() : -1;
    const ssize_t n = ::read(Port, RxBuffer, sizeof RxBuffer);
    if (n > 0) {
        RxLength = static_cast<size_t>(n);
        return 1;
    }
    // A line whose far end went away reads as the end of the file.
    if (n == 0 || hungUp) return LineHungUp();
    if (errno == EAGAIN || errno == EINTR) return 0;
    return -1;
}

// Said once per open: the line stays as it is until the server restarts.
int CRRSerial::LineHungUp() {
    if (!HangUpLogged) {
        HangUpLogged = true;
        Log("\n\tPort %s hung up", Name);
    }
    return -1;
}

// Throws away whatever the line holds before a request goes out. A line that
// never falls silent is given up on after one answer time.
void CRRSerial::DrainInput() {
    RxPos = RxLength = 0;
    const uint64_t start = platform::MonotonicMs();
    uint8_t b = 0;
    while (ReadByte(ReadTimeoutMs, b)) {
        RxPos = RxLength;
        if (ElapsedSince(start) >= Timing.AnswerMs) return;
    }
}

// Writes the packet in pieces of at most 32 bytes, yielding between them.
// The whole packet must be out within its time on the wire plus slack: a
// peer that stopped taking bytes must not hold the line.
bool CRRSerial::WritePacket() {
    const uint64_t deadline = platform::MonotonicMs() + WriteLimitMs(TxLength, BaudRateValue);
    for (uint32_t offset = 0; offset < TxLength; offset += 32) {
        const size_t piece = std::min<size_t>(32, TxLength - offset);
        if (!WriteBounded(TxBuffer + offset, piece, deadline)) return false;
        std::this_thread::yield();
    }
    return true;
}

bool CRRSerial::WriteBounded(const uint8_t* data, size_t n, uint64_t deadline) {
    if (Port < 0) return false;
    size_t done = 0;
    while (done < n) {
        const ssize_t written = ::write(Port, data + done, n - done);
        if (written > 0) {
            done += static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno != EAGAIN) return false;
        const uint64_t now = platform::MonotonicMs();
        if (now >= deadline) return false;
        pollfd p{Port, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(deadline - now));
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    }
    return true;
}

// What a failed write left queued would run into the next packet: drop it.
void CRRSerial::ClearLineError() {
    platform::DiscardSerialOutput(Port);
}

// A pause that ends early when the line is being stopped.
void CRRSerial::Pause(uint32_t ms) {
    if (QuitEvent().Wait(ms)) QuitEvent().Set();
}

void CRRSerial::BuildDirect(RRItem& buffer, uint8_t address, uint8_t command,
                            const uint8_t* payload, uint8_t length) {
    if (!payload) length = 0;
    const uint8_t head[] = {address, SequenceValue, command, length};
    buffer.AppendBytes(head, sizeof head, 1);
    buffer.AppendBytes(payload, length, 0);
}

void CRRSerial::BuildTwoHop(RRItem& buffer, uint8_t address, uint8_t subAddress, uint8_t command,
                            const uint8_t* payload, uint8_t length) {
    if (!payload) length = 0;
    const uint8_t head[] = {address,    static_cast<uint8_t>(SequenceValue | 9),
                            subAddress, SequenceValue,
                            command,    length};
    buffer.AppendBytes(head, sizeof head, 1);
    buffer.AppendBytes(payload, length, 0);
}

void CRRSerial::BuildRoute(RRItem& buffer, const uint8_t* addresses, size_t count, uint8_t command,
                           const uint8_t* payload, uint8_t length) {
    if (!payload) length = 0;
    if (!addresses) count = 0;
    buffer.AppendBytes(nullptr, 0, 1);
    for (size_t i = 0; i < count; ++i) {
        buffer.AppendByte(addresses[i]);
        const bool last = i + 1 == count;
        buffer.AppendByte(last ? SequenceValue : static_cast<uint8_t>(SequenceValue | 8));
    }
    buffer.AppendByte(command);
    buffer.AppendByte(length);
    buffer.AppendBytes(payload, length, 0);
}

int CRRSerial::Transact(uint8_t queue, RRItem& item, uint8_t address, uint8_t command,
                        const uint8_t* payload, uint8_t length) {
    BuildDirect(item, address, command, payload, length);
    return Exchange(queue, item);
}

int CRRSerial::TransactTwoHop(uint8_t queue, RRItem& item, uint8_t address, uint8_t subAddress,
                              uint8_t command, const uint8_t* payload, uint8_t length) {
    BuildTwoHop(item, address, subAddress, command, payload, length);
    return Exchange(queue, item);
}

int CRRSerial::TransactRoute(uint8_t queue, RRItem& item, const uint8_t* addresses, size_t count,
                             uint8_t command, const uint8_t* payload, uint8_t length) {
    BuildRoute(item, addresses, count, command, payload, length);
    return Exchange(queue, item);
}

int CRRSerial::Exchange(uint8_t queue, RRItem& item) {
    const uint8_t used = SequenceValue;
    if (!item.ReplyTo || !Push(&item, queue)) {
        std::fputs("\nRR WaitAnswer failed", stdout);
        std::fflush(stdout);
        return 1;
    }
    if (!AwaitAnswer(item)) return 1;
    SequenceValue = static_cast<uint8_t>(SequenceValue + 16);
    if (item.Status != 0) return item.Status;
    if (item.Count < 1 || (item.Data[0] & 0xF0) != used) return 1;
    return 0;
}

// Waits for the item on its owner's queue. The port thread serves every item
// in bounded time; should it have ended, the wait ends too.
bool CRRSerial::AwaitAnswer(RRItem& item) {
    CPortHandler& owner = *item.ReplyTo;
    for (;;) {
        const int which =
            platform::WaitAny({&owner.QueueEvent(), &PortThreadEnded}, platform::Infinite);
        if (which == 0) {
            // Anything else there is an answer to a transaction given up on.
            if (owner.Pop() == &item) return true;
            continue;
        }
        while (RRItem* back = owner.Pop())
            if (back == &item) return true;
        return false;
    }
}

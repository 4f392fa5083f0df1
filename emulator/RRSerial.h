#pragma once

#include "Event.h"
#include "PortHandler.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Byte-level rules of the RS-485 line, shared by the port thread and its
// callers.
namespace RRLine {

// Largest packet a frame of RRItem::DataSize bytes can need: the preamble,
// every frame byte stuffed and both CRC bytes stuffed.
constexpr size_t MaxPacket = 3 + 2 * RRItem::DataSize + 2 * 2;
// Largest answer kept: b0, b1, length and up to 255 data bytes.
constexpr size_t MaxAnswer = 3 + 255;

// One CRC-16/ARC step (reflected polynomial 0xA001, no final xor).
uint16_t Crc16Update(uint16_t crc, uint8_t b);
// CRC-16/ARC over n bytes, continued from seed.
uint16_t CalcCrc16(uint16_t seed, const uint8_t* data, size_t n);

// True for AC..AF, the bytes that frame the line and so travel stuffed.
inline bool IsSpecial(uint8_t b) {
    return (b & 0xFC) == 0xAC;
}

// Writes the line packet of a request frame into out (MaxPacket bytes):
// preamble, stuffed frame, stuffed CRC of the frame as sent. n is at most
// RRItem::DataSize. Returns the packet length.
size_t EncodeRequest(const uint8_t* frame, size_t n, uint8_t* out);

// Whether the unit(s) addressed by a request frame answer it; a direct frame
// to address 0 with bit 7 of its command set is a broadcast nobody answers.
bool ExpectsAnswer(const uint8_t* frame, size_t n);

// Reads a rack's answer byte by byte: AC.. AE, then b0, b1, length, data and
// the CRC, all stuffed.
class AnswerReader {
public:
    enum class Step { More, Done, BadState };

    void Reset();
    Step Feed(uint8_t b);

    // After Done: whether the received CRC matched the frame.
    bool CrcMatches() const { return ReceivedCrc == Crc; }
    const uint8_t* Data() const { return Stored; }
    size_t Size() const { return Count; }

private:
    enum State : uint8_t {
        WaitAC,
        WaitAE,
        FirstByte,
        SecondByte,
        Length,
        Payload,
        CrcLow,
        CrcHigh,
        Finished
    };

    Step Accept(uint8_t value);
    void Store(uint8_t value);

    State Current = WaitAC;
    bool Marker = false;
    uint16_t Crc = 0;
    uint16_t ReceivedCrc = 0;
    uint8_t Remaining = 0;
    uint8_t Stored[MaxAnswer] = {};
    size_t Count = 0;
};

// How long a transaction listens for a rack's answer: the first byte, each
// further read, and the whole answer.
struct AnswerTiming {
    uint32_t FirstByteMs = 50;
    uint32_t NextByteMs = 30;
    uint32_t AnswerMs = 500;
};

} // namespace RRLine

// One RS-485 line of racks on a serial device. Its port thread serves the
// requests relayed by the UDP server (queue 0) and the line manager's own
// (queue 1) in turn, one transaction at a time, and hands each item back to
// queue 0 of its ReplyTo.
class CRRSerial : public CPortHandler {
public:
    static constexpr uint32_t DefaultBaudRate = 57600;

    // timing: the answer limits of the line; the defaults are the racks'.
    explicit CRRSerial(LogSurface* logger, uint32_t baudRate = DefaultBaudRate,
                       RRLine::AnswerTiming timing = {});
    ~CRRSerial() override;

    // Start opens the line on name; Stop closes it.
    int Start(std::string name) override;
    int Stop() override;

    // Opens the port named name and starts the port thread; 1 or 0.
    virtual int Open(const std::string& name);
    virtual void Close();
    // The line manager's blocking transactions: build, queue, wait for the
    // answer. Result: the item's Status when non-zero, 1 when the answer's
    // sequence is not the one sent, else 0.
    virtual int Transact(uint8_t queue, RRItem& item, uint8_t address, uint8_t command,
                         const uint8_t* payload, uint8_t length);
    // Frames in the item: hops of [address][flags], then [command][length]
    // [payload]. They throw RRItemError when the frame passes the buffer.
    virtual void BuildRoute(RRItem& buffer, const uint8_t* addresses, size_t count, uint8_t command,
                            const uint8_t* payload, uint8_t length);
    virtual void BuildTwoHop(RRItem& buffer, uint8_t address, uint8_t subAddress, uint8_t command,
                             const uint8_t* payload, uint8_t length);
    virtual void BuildDirect(RRItem& buffer, uint8_t address, uint8_t command,
                             const uint8_t* payload, uint8_t length);
    virtual int TransactTwoHop(uint8_t queue, RRItem& item, uint8_t address, uint8_t subAddress,
                               uint8_t command, const uint8_t* payload, uint8_t length);
    virtual int TransactRoute(uint8_t queue, RRItem& item, const uint8_t* addresses, size_t count,
                              uint8_t command, const uint8_t* payload, uint8_t length);

    // Sequence of the next frame: high nibble, low nibble 0.
    uint8_t Sequence() const { return SequenceValue; }
    uint32_t BaudRate() const { return BaudRateValue; }

private:
    // Longest wait of one read of the port.
    static constexpr uint32_t ReadTimeoutMs = 50;

    uint32_t BaudRateValue;
    RRLine::AnswerTiming Timing;
    uint8_t TxBuffer[RRLine::MaxPacket] = {};
    uint32_t TxLength = 0;
    int Port = -1;
    uint8_t SequenceValue = 0;
    // Bytes read from the port and not yet taken.
    uint8_t RxBuffer[64] = {};
    size_t RxPos = 0;
    size_t RxLength = 0;
    // Whether the log has said that the line hung up; port thread only,
    // after the open.
    bool HangUpLogged = false;
    // Set while no port thread runs, so that a transaction never waits for
    // a thread that will not answer.
    platform::Event PortThreadEnded{true, true};

    int OpenPort();
    int ThreadProc();
    void Serve(RRItem& item);
    int SendPacket(RRItem& item);
    void ReceiveAnswer(RRItem& item);
    bool ReadByte(uint32_t timeoutMs, uint8_t& b);
    int FillRx(uint32_t waitMs);
    int LineHungUp();
    void DrainInput();
    bool WritePacket();
    bool WriteBounded(const uint8_t* data, size_t n, uint64_t deadline);
    void ClearLineError();
    void Pause(uint32_t ms);
    int Exchange(uint8_t queue, RRItem& item);
    bool AwaitAnswer(RRItem& item);
};

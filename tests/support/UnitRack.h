#pragma once

// A rack of scripted RR units (ScriptedUnit.h) on the far end of a
// pseudo-terminal, for tests of the serial line and of the line manager. It
// reads request packets (AC AC AD, stuffed frame, stuffed CRC-16/ARC of the
// frame as sent), answers the units of its table with answer packets
// (AC.. AE, stuffed b0 b1 length data, stuffed CRC of the bytes as sent),
// and can misbehave on request. Its framing code is its own, so that the
// line is checked against an independent reading of the rules.
//
// Threads: the rack's own thread reads and answers; the tests' calls and that
// thread share the table and the record of requests under one mutex.

#include "ScriptedUnit.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fakeem {

uint16_t Crc16Arc(const Bytes& bytes);

inline bool IsSpecial(uint8_t b) {
    return b >= 0xAC && b <= 0xAF;
}

// One request as the rack read it off the line.
struct Request {
    Bytes Line;  // every byte from the preamble to the last CRC byte
    Bytes Frame; // the frame, unstuffed
    bool CrcOk = false;
    Bytes Addresses; // the hops' addresses in order
    uint8_t Sequence = 0;
    uint8_t Command = 0;
    Bytes Payload;
};

// A broadcast request: address 0, no hop, command with bit 7 set.
bool IsBroadcast(const Request& r);

// Reads request packets byte by byte.
class RequestDecoder {
public:
    // True when b completed a request, which is then in Last.
    bool Feed(uint8_t b);

    Request Last;

private:
    enum Phase { Hunt, HopAddress, HopFlags, Command, Length, Payload, CrcLow, CrcHigh };

    bool Hunting(uint8_t b);
    bool Take(uint8_t value);

    Phase State = Hunt;
    Bytes Seen;
    Bytes Crc;
    bool Marker = false;
    uint8_t Remaining = 0;
    uint16_t ReceivedCrc = 0;
    Request Current;
};

// The answer packet a rack sends for the answer bytes b0 b1 length data.
// marker is the stuffing byte it uses (any of AC..AF), acCount the number of
// AC before the AE.
Bytes EncodeAnswer(const Bytes& answer, uint8_t marker = 0xAF, size_t acCount = 1);

enum class Fault {
    None,
    Silent,        // reads the request, answers nothing
    Cut,           // stops half-way through the answer
    SpoilCrc,      // sends a wrong CRC
    WrongSequence, // answers with the next sequence nibble
    Garbage,       // sends bytes that never start a frame, for GarbageMs
};

// The rack's end of a pseudo-terminal: both ends raw, the rack's side
// non-blocking, and a wake-up descriptor that ends the rack's wait at once.
class PtyLine {
public:
    PtyLine();
    ~PtyLine();
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    // The device the line under test opens.
    const std::string& Path() const { return SlavePath; }
    // The rack's own descriptor of the line's end, kept open so the line
    // never sees a hang-up.
    int SlaveFd() const { return Slave; }

    void Wake();
    // Closes the rack's end, as a pulled adapter does: the line hangs up.
    void CloseMaster();
    // Waits up to 20 ms for bytes from the line; the count read, 0 for none.
    ssize_t Read(uint8_t* buffer, size_t size);
    // Writes every byte unless stop is set or the line fails.
    void WriteAll(const Bytes& bytes, const std::atomic<bool>& stop);

private:
    int Master = -1;
    int Slave = -1;
    int WakeFd = -1;
    std::string SlavePath;
};

class UnitRack {
public:
    static constexpr int GarbageMs = 700;

    UnitRack();
    ~UnitRack();
    UnitRack(const UnitRack&) = delete;
    UnitRack& operator=(const UnitRack&) = delete;

    const std::string& Path() const { return Line.Path(); }
    int SlaveFd() const { return Line.SlaveFd(); }

    // The unit that answers requests over route (the hops' addresses). A
    // two-hop request without a unit of its own, the rack probe, is answered
    // by the unit of its first address.
    void AddUnit(const Bytes& route, Unit unit);
    void AddUnit(uint8_t address, Unit unit) { AddUnit(Bytes{address}, std::move(unit)); }
    // The unit falls silent.
    void RemoveUnit(uint8_t address);
    // Changes the unit at address under the rack's lock.
    void WithUnit(uint8_t address, const std::function<void(Unit&)>& change);
    void AddEvent(uint8_t address, const Bytes& record);
    void SetRingRestarted(uint8_t address, bool restarted);

    void SetFault(Fault fault);
    void SetDelayMs(int ms);
    void SetMarker(uint8_t marker, size_t acCount);
    // A unit at address 0 that wrongly answers broadcasts too.
    void AnswerBroadcasts(bool answer);
    // The rack goes away for good and its end of the line closes: the line
    // sees a hang-up.
    void HangUp();
    // A rack that stops reading lets the line's output back up. Once this
    // has returned false, the rack reads nothing more until told to.
    void SetReading(bool reading);

    // Every request read so far, handled or not.
    std::vector<Request> Requests() const;
    bool WaitForRequests(size_t count, int timeoutMs);
    // Waits until the rack is through with count requests: answered, cut,
    // spoilt or ignored, whatever it was told to do.
    bool WaitForHandled(size_t count, int timeoutMs);
    // Waits until a request that test accepts has been handled.
    bool WaitFor(const std::function<bool(const Request&)>& test, int timeoutMs);
    size_t Count(const std::function<bool(const Request&)>& test) const;
    // Handled requests that test accepts and that no unit answered.
    size_t CountUnanswered(const std::function<bool(const Request&)>& test) const;

    static bool IsBroadcast(const Request& r) { return fakeem::IsBroadcast(r); }

private:
    void Run();
    bool KeepReading();
    void Handle(const Request& request);
    std::optional<Bytes> AnswerOf(const Request& request, Fault fault);
    Unit* UnitFor(const Bytes& route);
    void Send(Fault fault, Bytes line);
    void SendGarbage();
    void WriteAll(const Bytes& bytes) { Line.WriteAll(bytes, Stopping); }

    PtyLine Line;
    std::atomic<bool> Stopping{false};
    mutable std::mutex Mutex;
    std::condition_variable Arrived;
    bool Reading = true;
    bool Paused = false;
    // Routes compared hop by hop (g++ 12 warns wrongly on the inlined
    // memcmp of the default order).
    struct RouteLess {
        bool operator()(const Bytes& a, const Bytes& b) const;
    };
    std::map<Bytes, Unit, RouteLess> Units;
    Fault CurrentFault = Fault::None;
    int DelayMs = 0;
    uint8_t Marker = 0xAF;
    size_t AcCount = 1;
    bool BroadcastAnswered = false;
    std::vector<Request> Received;
    // Whether each handled request was answered, in order of arrival.
    std::vector<bool> Answered;
    std::thread Worker;
};

} // namespace fakeem

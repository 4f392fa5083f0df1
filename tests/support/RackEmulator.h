#pragma once

// A rack of RR units on the far end of a pseudo-terminal, for tests of the
// serial line. It reads request packets (AC AC AD, stuffed frame, stuffed
// CRC-16/ARC of the frame as sent), answers the units of its table with
// answer packets (AC.. AE, stuffed b0 b1 length data, stuffed CRC of the
// bytes as sent), and can misbehave on request. Its framing code is its own,
// so that the line is checked against an independent reading of the rules.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace rack {

using Bytes = std::vector<uint8_t>;

inline uint16_t Crc16Arc(const Bytes& bytes) {
    uint16_t crc = 0;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : (crc >> 1);
    }
    return crc;
}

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

// Reads request packets byte by byte.
class RequestDecoder {
public:
    // True when b completed a request, which is then in Last.
    bool Feed(uint8_t b) {
        if (State == Hunt) return Hunting(b);
        Current.Line.push_back(b);
        const bool counted = State != CrcLow && State != CrcHigh;
        if (!Marker && IsSpecial(b)) {
            Marker = true;
            if (counted) Crc.push_back(b);
            return false;
        }
        const uint8_t value = Marker ? static_cast<uint8_t>(b | 0x80) : b;
        Marker = false;
        if (counted) Crc.push_back(b);
        return Take(value);
    }

    Request Last;

private:
    enum Phase { Hunt, HopAddress, HopFlags, Command, Length, Payload, CrcLow, CrcHigh };

    bool Hunting(uint8_t b) {
        const bool start = b == 0xAD && Seen.size() == 2 && Seen[0] == 0xAC && Seen[1] == 0xAC;
        Seen.push_back(b);
        if (Seen.size() > 2) Seen.erase(Seen.begin());
        if (!start) return false;
        Current = Request{};
        Current.Line = {0xAC, 0xAC, 0xAD};
        Crc.clear();
        Seen.clear();
        Marker = false;
        State = HopAddress;
        return false;
    }

    bool Take(uint8_t value) {
        if (State != CrcLow && State != CrcHigh) Current.Frame.push_back(value);
        switch (State) {
        case HopAddress:
            Current.Addresses.push_back(value);
            State = HopFlags;
            return false;
        case HopFlags:
            Current.Sequence = static_cast<uint8_t>(value & 0xF0);
            State = (value & 0x08) ? HopAddress : Command;
            return false;
        case Command:
            Current.Command = value;
            State = Length;
            return false;
        case Length:
            Remaining = value;
            State = value == 0 ? CrcLow : Payload;
            return false;
        case Payload:
            Current.Payload.push_back(value);
            if (--Remaining == 0) State = CrcLow;
            return false;
        case CrcLow:
            ReceivedCrc = value;
            State = CrcHigh;
            return false;
        case CrcHigh:
            ReceivedCrc = static_cast<uint16_t>(ReceivedCrc | (value << 8));
            Current.CrcOk = ReceivedCrc == Crc16Arc(Crc);
            Last = Current;
            State = Hunt;
            return true;
        default:
            return false;
        }
    }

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
inline Bytes EncodeAnswer(const Bytes& answer, uint8_t marker = 0xAF, size_t acCount = 1) {
    Bytes line(acCount, 0xAC);
    line.push_back(0xAE);
    Bytes sent;
    auto put = [&](uint8_t b, bool counted) {
        Bytes bytes = IsSpecial(b) ? Bytes{marker, static_cast<uint8_t>(b & 0x7F)} : Bytes{b};
        for (uint8_t x : bytes) {
            line.push_back(x);
            if (counted) sent.push_back(x);
        }
    };
    for (uint8_t b : answer)
        put(b, true);
    const uint16_t crc = Crc16Arc(sent);
    put(static_cast<uint8_t>(crc & 0xFF), false);
    put(static_cast<uint8_t>(crc >> 8), false);
    return line;
}

// What a unit answers: [sequence | Status][command][length][Data]. The reply
// command is the request's unless ReplyCommand is set.
struct Unit {
    uint8_t Status = 0;
    int ReplyCommand = -1;
    Bytes Data;
};

enum class Fault {
    None,
    Silent,        // reads the request, answers nothing
    Cut,           // stops half-way through the answer
    SpoilCrc,      // sends a wrong CRC
    WrongSequence, // answers with the next sequence nibble
    Garbage,       // sends bytes that never start a frame, for GarbageMs
};

// A broadcast request: address 0, no hop, command with bit 7 set.
inline bool IsBroadcast(const Request& r) {
    return r.Frame.size() >= 3 && r.Frame[0] == 0 && (r.Frame[1] & 0x0F) == 0 &&
           (r.Frame[2] & 0x80) != 0;
}

// The rack's end of a pseudo-terminal: both ends raw, the rack's side
// non-blocking, and a wake-up descriptor that ends the rack's wait at once.
class PtyLine {
public:
    PtyLine() {
        char name[256] = {};
        if (openpty(&Master, &Slave, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        SlavePath = name;
        MakeRaw(Master);
        MakeRaw(Slave);
        fcntl(Master, F_SETFL, fcntl(Master, F_GETFL) | O_NONBLOCK);
        WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    ~PtyLine() {
        close(WakeFd);
        close(Master);
        close(Slave);
    }
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    // The device the line under test opens.
    const std::string& Path() const { return SlavePath; }
    // The rack's own descriptor of the line's end, kept open so the line
    // never sees a hang-up.
    int SlaveFd() const { return Slave; }

    void Wake() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(WakeFd, &one, sizeof one);
    }

    // Waits up to 20 ms for bytes from the line; the count read, 0 for none.
    ssize_t Read(uint8_t* buffer, size_t size) {
        pollfd fds[2] = {{Master, POLLIN, 0}, {WakeFd, POLLIN, 0}};
        if (poll(fds, 2, 20) <= 0 || (fds[0].revents & POLLIN) == 0) return 0;
        return read(Master, buffer, size);
    }

    // Writes every byte unless stop is set or the line fails.
    void WriteAll(const Bytes& bytes, const std::atomic<bool>& stop) {
        size_t done = 0;
        while (done < bytes.size() && !stop) {
            const ssize_t n = write(Master, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;
            pollfd p{Master, POLLOUT, 0};
            poll(&p, 1, 20);
        }
    }

private:
    static void MakeRaw(int fd) {
        termios t{};
        if (tcgetattr(fd, &t) != 0) return;
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }

    int Master = -1;
    int Slave = -1;
    int WakeFd = -1;
    std::string SlavePath;
};

class RackEmulator {
public:
    static constexpr int GarbageMs = 700;

    RackEmulator() {
        Worker = std::thread([this] { Run(); });
    }

    ~RackEmulator() {
        Stopping = true;
        Line.Wake();
        Worker.join();
    }

    RackEmulator(const RackEmulator&) = delete;
    RackEmulator& operator=(const RackEmulator&) = delete;

    const std::string& Path() const { return Line.Path(); }
    int SlaveFd() const { return Line.SlaveFd(); }

    void AddUnit(const Bytes& route, Unit unit) {
        std::lock_guard lock(Mutex);
        Units[route] = std::move(unit);
    }
    void SetFault(Fault fault) {
        std::lock_guard lock(Mutex);
        CurrentFault = fault;
    }
    void SetDelayMs(int ms) {
        std::lock_guard lock(Mutex);
        DelayMs = ms;
    }
    void SetMarker(uint8_t marker, size_t acCount) {
        std::lock_guard lock(Mutex);
        Marker = marker;
        AcCount = acCount;
    }
    // A unit at address 0 that wrongly answers broadcasts too.
    void AnswerBroadcasts(bool answer) {
        std::lock_guard lock(Mutex);
        BroadcastAnswered = answer;
    }
    // A rack that stops reading lets the line's output back up. Once this
    // has returned false, the rack reads nothing more until told to.
    void SetReading(bool reading) {
        std::unique_lock lock(Mutex);
        Reading = reading;
        Paused = false;
        if (!reading) Arrived.wait_for(lock, std::chrono::seconds(10), [&] { return Paused; });
    }

    std::vector<Request> Requests() const {
        std::lock_guard lock(Mutex);
        return Received;
    }
    bool WaitForRequests(size_t count, int timeoutMs) {
        std::unique_lock lock(Mutex);
        return Arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return Received.size() >= count; });
    }
    // Waits until the rack is through with count requests: answered, cut,
    // spoilt or ignored, whatever it was told to do.
    bool WaitForHandled(size_t count, int timeoutMs) {
        std::unique_lock lock(Mutex);
        return Arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return Handled >= count; });
    }

private:
    void Run() {
        RequestDecoder decoder;
        while (!Stopping) {
            if (!KeepReading()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            uint8_t buffer[256];
            const ssize_t n = Line.Read(buffer, sizeof buffer);
            for (ssize_t i = 0; i < n; ++i)
                if (decoder.Feed(buffer[i])) HandleAndCount(decoder.Last);
        }
    }

    // Whether to read on; a rack told to stop says that it has.
    bool KeepReading() {
        std::lock_guard lock(Mutex);
        if (Reading) return true;
        Paused = true;
        Arrived.notify_all();
        return false;
    }

    void HandleAndCount(const Request& request) {
        Handle(request);
        std::lock_guard lock(Mutex);
        ++Handled;
        Arrived.notify_all();
    }

    void Handle(const Request& request) {
        std::unique_lock lock(Mutex);
        Received.push_back(request);
        Arrived.notify_all();
        if (!request.CrcOk) return;
        if (IsBroadcast(request) && !BroadcastAnswered) return;
        auto unit = Units.find(request.Addresses);
        if (unit == Units.end() || CurrentFault == Fault::Silent) return;
        const Fault fault = CurrentFault;
        const int delay = DelayMs;
        Bytes answer = AnswerOf(request, unit->second, fault);
        Bytes line = EncodeAnswer(answer, Marker, AcCount);
        lock.unlock();
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        Send(fault, line);
    }

    static Bytes AnswerOf(const Request& request, const Unit& unit, Fault fault) {
        uint8_t sequence = request.Sequence;
        if (fault == Fault::WrongSequence) sequence = static_cast<uint8_t>(sequence + 0x10);
        const uint8_t command =
            unit.ReplyCommand >= 0 ? static_cast<uint8_t>(unit.ReplyCommand) : request.Command;
        Bytes answer{static_cast<uint8_t>(sequence | unit.Status), command,
                     static_cast<uint8_t>(unit.Data.size())};
        answer.insert(answer.end(), unit.Data.begin(), unit.Data.end());
        return answer;
    }

    void Send(Fault fault, Bytes line) {
        switch (fault) {
        case Fault::Cut:
            line.resize(line.size() / 2);
            break;
        case Fault::SpoilCrc:
            // The last byte is never a marker, and flipping bit 0 of a plain
            // byte never makes it one.
            line.back() ^= 0x01;
            break;
        case Fault::Garbage:
            SendGarbage();
            return;
        default:
            break;
        }
        WriteAll(line);
    }

    void SendGarbage() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(GarbageMs);
        while (!Stopping && std::chrono::steady_clock::now() < end) {
            WriteAll({0x11, 0xAC, 0x22, 0xAD});
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void WriteAll(const Bytes& bytes) { Line.WriteAll(bytes, Stopping); }

    PtyLine Line;
    std::atomic<bool> Stopping{false};
    bool Reading = true;
    bool Paused = false;
    mutable std::mutex Mutex;
    std::condition_variable Arrived;
    std::map<Bytes, Unit> Units;
    Fault CurrentFault = Fault::None;
    int DelayMs = 0;
    uint8_t Marker = 0xAF;
    size_t AcCount = 1;
    bool BroadcastAnswered = false;
    std::vector<Request> Received;
    size_t Handled = 0;
    std::thread Worker;
};

} // namespace rack

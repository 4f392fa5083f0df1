// The serial rack: request decoding, answer encoding, the pseudo-terminal and
// the rack's thread. Entered by the rack's thread (Run and what it calls)
// and by the test's thread (the public calls); Mutex guards the unit table,
// the faults and the record of requests. Answers are written without it.

#include "UnitRack.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace fakeem {

namespace {

// Bounds each poll in Read and WriteAll, so the rack's thread looks at Stopping and Reading again
// at least every 20 ms.
constexpr int ReadWaitMs = 20;

// Raw mode stops the terminal layer from echoing, translating or buffering lines, so bytes such as
// 0xAC pass through unchanged; if tcgetattr fails, the descriptor is left as it is.
void MakeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

} // namespace

// Reflected CRC-16 with polynomial 0xA001, initial value 0 and no final xor, taking each byte low
// bit first; empty input gives 0.
uint16_t Crc16Arc(const Bytes& bytes) {
    uint16_t crc = 0;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : (crc >> 1);
    }
    return crc;
}

// Needs three frame bytes: address 0, a flags byte whose low nibble, including the more-hops bit
// 0x08, is clear, and then the command with bit 7 set.
bool IsBroadcast(const Request& r) {
    return r.Frame.size() >= 3 && r.Frame[0] == 0 && (r.Frame[1] & 0x0F) == 0 &&
           (r.Frame[2] & 0x80) != 0;
}

// Once out of Hunt, every raw byte goes to Line, and bytes before the CRC go to Crc still stuffed,
// so the CRC is checked over the bytes as sent. Any of AC..AF acts as a marker and yields no
// value; the next byte gets bit 7 set, so AF 2C decodes to 0xAC.
bool RequestDecoder::Feed(uint8_t b) {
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

// Only the last two bytes are kept, so a longer run such as AC AC AC AD also starts a request.
bool RequestDecoder::Hunting(uint8_t b) {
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

// In HopFlags the high nibble is the sequence (the last hop's wins), and bit 3 means another hop
// address follows. A length of 0 goes straight to the CRC, which arrives low byte first. A
// finished request is copied to Last and the decoder hunts again.
bool RequestDecoder::Take(uint8_t value) {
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

// With marker AF, the answer byte 0xAD goes out as AF 2D. The CRC covers only the stuffed answer
// bytes in sent, not the AC..AE preamble; the CRC's own two bytes are stuffed as well, low byte
// first, but are not counted.
Bytes EncodeAnswer(const Bytes& answer, uint8_t marker, size_t acCount) {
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

// Only the rack's side is made non-blocking; the eventfd exists only to cut short the poll in
// Read.
PtyLine::PtyLine() {
    char name[256] = {};
    if (openpty(&Master, &Slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    SlavePath = name;
    MakeRaw(Master);
    MakeRaw(Slave);
    fcntl(Master, F_SETFL, fcntl(Master, F_GETFL) | O_NONBLOCK);
    WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

PtyLine::~PtyLine() {
    close(WakeFd);
    CloseMaster();
    close(Slave);
}

// Setting -1 lets the destructor call this again after HangUp without closing a descriptor twice.
void PtyLine::CloseMaster() {
    if (Master >= 0) close(Master);
    Master = -1;
}

// Makes WakeFd readable, so a thread waiting in Read returns at once instead of after up to 20 ms.
void PtyLine::Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(WakeFd, &one, sizeof one);
}

// Returns 0 on a time-out, on a wake-up, or when only WakeFd is ready; a read error gives -1,
// which Run's loop treats as no bytes.
ssize_t PtyLine::Read(uint8_t* buffer, size_t size) {
    pollfd fds[2] = {{Master, POLLIN, 0}, {WakeFd, POLLIN, 0}};
    if (poll(fds, 2, ReadWaitMs) <= 0 || (fds[0].revents & POLLIN) == 0) return 0;
    return read(Master, buffer, size);
}

// Partial writes continue from where they stopped. EAGAIN, EINTR or a zero count waits up to 20 ms
// for room; any other error abandons the rest. Checking stop on each round keeps a backed-up line
// from holding the thread at shutdown.
void PtyLine::WriteAll(const Bytes& bytes, const std::atomic<bool>& stop) {
    size_t done = 0;
    while (done < bytes.size() && !stop) {
        const ssize_t n = write(Master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        pollfd p{Master, POLLOUT, 0};
        poll(&p, 1, ReadWaitMs);
    }
}

UnitRack::UnitRack() {
    // The thread starts in the body, once every member, Line and Mutex included, is built.
    Worker = std::thread([this] { Run(); });
}

UnitRack::~UnitRack() {
    // Stopping is set before Wake, so the woken thread sees it on its next check.
    Stopping = true;
    Line.Wake();
    if (Worker.joinable()) Worker.join();
}

void UnitRack::HangUp() {
    Stopping = true;
    Line.Wake();
    // The thread is joined before the master closes, so Run never reads a closed descriptor; the
    // destructor's later join is skipped because the thread is no longer joinable.
    if (Worker.joinable()) Worker.join();
    Line.CloseMaster();
}

// Compares byte by byte and puts a prefix first: {5} < {5,1} < {6}.
bool UnitRack::RouteLess::operator()(const Bytes& a, const Bytes& b) const {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) return a[i] < b[i];
    return a.size() < b.size();
}

void UnitRack::AddUnit(const Bytes& route, Unit unit) {
    std::lock_guard lock(Mutex);
    Units[route] = std::move(unit);
}

void UnitRack::RemoveUnit(uint8_t address) {
    std::lock_guard lock(Mutex);
    Units.erase(Bytes{address});
}

// at throws std::out_of_range when no single-address unit exists. change runs under Mutex, so it
// must not call back into the rack.
void UnitRack::WithUnit(uint8_t address, const std::function<void(Unit&)>& change) {
    std::lock_guard lock(Mutex);
    change(Units.at(Bytes{address}));
}

void UnitRack::AddEvent(uint8_t address, const Bytes& record) {
    WithUnit(address, [&](Unit& unit) {
        unit.Events.insert(unit.Events.end(), record.begin(), record.end());
    });
}

void UnitRack::SetRingRestarted(uint8_t address, bool restarted) {
    WithUnit(address, [&](Unit& unit) { unit.RingRestarted = restarted; });
}

void UnitRack::SetFault(Fault fault) {
    std::lock_guard lock(Mutex);
    CurrentFault = fault;
}

void UnitRack::SetDelayMs(int ms) {
    std::lock_guard lock(Mutex);
    DelayMs = ms;
}

void UnitRack::SetMarker(uint8_t marker, size_t acCount) {
    std::lock_guard lock(Mutex);
    Marker = marker;
    AcCount = acCount;
}

void UnitRack::AnswerBroadcasts(bool answer) {
    std::lock_guard lock(Mutex);
    BroadcastAnswered = answer;
}

void UnitRack::SetReading(bool reading) {
    std::unique_lock lock(Mutex);
    Reading = reading;
    Paused = false;
    // Paused is cleared first, so an older pause is not mistaken for this one. The wait lasts at
    // most 10 s, until KeepReading reports that the thread has stopped reading.
    if (!reading) Arrived.wait_for(lock, std::chrono::seconds(10), [&] { return Paused; });
}

std::vector<Request> UnitRack::Requests() const {
    std::lock_guard lock(Mutex);
    return Received;
}

bool UnitRack::WaitForRequests(size_t count, int timeoutMs) {
    std::unique_lock lock(Mutex);
    return Arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return Received.size() >= count; });
}

bool UnitRack::WaitForHandled(size_t count, int timeoutMs) {
    std::unique_lock lock(Mutex);
    return Arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return Answered.size() >= count; });
}

bool UnitRack::WaitFor(const std::function<bool(const Request&)>& test, int timeoutMs) {
    std::unique_lock lock(Mutex);
    return Arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        // Only the first Answered.size() requests count: those fully handled. A request that is
        // still being answered is already in Received but not yet in Answered.
        return std::any_of(Received.begin(), Received.begin() + Answered.size(), test);
    });
}

size_t UnitRack::Count(const std::function<bool(const Request&)>& test) const {
    std::lock_guard lock(Mutex);
    return static_cast<size_t>(
        std::count_if(Received.begin(), Received.begin() + Answered.size(), test));
}

size_t UnitRack::CountUnanswered(const std::function<bool(const Request&)>& test) const {
    std::lock_guard lock(Mutex);
    size_t n = 0;
    // Answered and Received match index by index, and Answered is never longer than Received.
    for (size_t i = 0; i < Answered.size(); ++i)
        if (!Answered[i] && test(Received[i])) ++n;
    return n;
}

void UnitRack::Run() {
    // The decoder lives as long as the thread, so a packet split across two reads still decodes.
    // Each request is handled before the next byte is fed, so answers go out in order.
    RequestDecoder decoder;
    while (!Stopping) {
        if (!KeepReading()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        uint8_t buffer[256];
        const ssize_t n = Line.Read(buffer, sizeof buffer);
        for (ssize_t i = 0; i < n; ++i)
            if (decoder.Feed(buffer[i])) Handle(decoder.Last);
    }
}

// Whether to read on; a rack told to stop says that it has.
bool UnitRack::KeepReading() {
    std::lock_guard lock(Mutex);
    if (Reading) return true;
    Paused = true;
    Arrived.notify_all();
    return false;
}

void UnitRack::Handle(const Request& request) {
    std::unique_lock lock(Mutex);
    // Notifying before answering wakes WaitForRequests without waiting for a delay or a write.
    Received.push_back(request);
    Arrived.notify_all();
    const Fault fault = CurrentFault;
    const int delay = DelayMs;
    const std::optional<Bytes> answer = AnswerOf(request, fault);
    const Bytes line = answer ? EncodeAnswer(*answer, Marker, AcCount) : Bytes{};
    // The lock is released for the delay and the write, so the test's calls are not held up by a
    // slow or backed-up line.
    lock.unlock();
    if (answer) {
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        Send(fault, line);
    }
    lock.lock();
    // Recorded only after Send, so WaitForHandled sees a request once its answer was written or
    // given up.
    Answered.push_back(answer.has_value());
    Arrived.notify_all();
}

Unit* UnitRack::UnitFor(const Bytes& route) {
    auto unit = Units.find(route);
    if (unit != Units.end()) return &unit->second;
    // Only a two-hop route falls back to its first address: {3,9} uses the unit at {3}, while
    // longer routes get nothing.
    if (route.size() != 2) return nullptr;
    unit = Units.find(Bytes{route[0]});
    return unit == Units.end() ? nullptr : &unit->second;
}

// The answer bytes [sequence | nibble][command][length][data] of the unit
// the request reaches; nothing where no unit answers.
std::optional<Bytes> UnitRack::AnswerOf(const Request& request, Fault fault) {
    // The checks run in this order: bad CRC or a Silent fault, an unanswered broadcast, no unit or
    // a silent unit, then a nonzero status from the unit.
    if (!request.CrcOk || fault == Fault::Silent) return std::nullopt;
    if (IsBroadcast(request) && !BroadcastAnswered) return std::nullopt;
    Unit* unit = UnitFor(request.Addresses);
    if (!unit || unit->Silent) return std::nullopt;
    const Answer a = UnitAnswer(*unit, request.Addresses[0], request.Command,
                                request.Payload.data(), request.Payload.size());
    if (a.Status != 0) return std::nullopt;
    uint8_t sequence = request.Sequence;
    // The sequence sits in the high nibble: 0x30 becomes 0x40, and 0xF0 wraps to 0x00.
    if (fault == Fault::WrongSequence) sequence = static_cast<uint8_t>(sequence + 0x10);
    Bytes answer{static_cast<uint8_t>(sequence | a.Nibble), a.Command.value_or(request.Command),
                 static_cast<uint8_t>(a.Data.size())};
    answer.insert(answer.end(), a.Data.begin(), a.Data.end());
    return answer;
}

void UnitRack::Send(Fault fault, Bytes line) {
    switch (fault) {
    case Fault::Cut:
        // Half of the stuffed line, preamble included: a line of 9 bytes sends 4.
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

// The answer itself is never sent; the 4-byte group repeats until GarbageMs has passed or the rack
// stops.
void UnitRack::SendGarbage() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(GarbageMs);
    while (!Stopping && std::chrono::steady_clock::now() < end) {
        WriteAll({0x11, 0xAC, 0x22, 0xAD});
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace fakeem

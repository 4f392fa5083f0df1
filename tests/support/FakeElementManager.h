#pragma once

// Scripted element managers for tests and benchmarks of host polling. A
// Site answers the element manager's own commands (identity, ring
// information, set time, unit scan, event-ring reads) and relays unit
// commands (identity, inventory, memory read) to its scripted units; a
// Server serves any number of sites on 127.0.0.N:7777 from one thread. The
// byte layouts are written here independently of the engine's code, so the
// tests check the engine against a second reading of the formats.

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <span>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fakeem {

using Bytes = std::vector<uint8_t>;

inline void PutLe16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutLe32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void PutText(Bytes& out, const std::string& text, size_t width) {
    for (size_t i = 0; i < width; ++i)
        out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

// CRC-16/MODBUS, bitwise.
inline uint16_t ModbusCrc(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : (crc >> 1);
    }
    return crc;
}

// An event frame: length, time, source, position, identity, code, data, CRC.
inline Bytes MakeEventFrame(uint32_t time, uint16_t position, uint16_t code, const Bytes& data,
                            const std::string& identity = "Zelk-TEST") {
    Bytes f;
    f.push_back(static_cast<uint8_t>(29 + data.size()));
    PutLe32(f, time);
    PutLe32(f, 0x7F000001);
    PutLe16(f, position);
    PutText(f, identity, 12);
    PutLe16(f, 0);
    PutLe16(f, code);
    f.insert(f.end(), data.begin(), data.end());
    const uint16_t crc = ModbusCrc(f.data(), f.size());
    PutLe16(f, crc);
    return f;
}

// An inventory record of 76 bytes.
inline std::array<uint8_t, 76> MakeInventoryRecord(uint8_t kind, const std::string& fwName,
                                                   uint16_t fwDate, const std::string& hwName,
                                                   uint32_t serNo, uint16_t fwChk,
                                                   bool counted = true) {
    Bytes r;
    PutLe32(r, (counted ? 0x80000000u : 0u) | static_cast<uint32_t>(kind) << 16);
    PutText(r, fwName, 12);
    PutLe16(r, fwDate);
    PutLe16(r, 0x1A21);
    PutText(r, hwName, 24);
    PutLe32(r, serNo);
    PutLe16(r, fwChk);
    PutLe16(r, 0);
    PutText(r, "extra", 24);
    std::array<uint8_t, 76> out{};
    std::copy(r.begin(), r.end(), out.begin());
    return out;
}

// One request of the configuration-memory commands as the unit saw it:
// the address, the count asked ('L') or the data written ('l'), and the
// whole command data.
struct MemoryAccess {
    uint8_t Cmd = 0;
    uint32_t Address = 0;
    size_t Count = 0;
    Bytes Data;
};

struct Unit {
    uint16_t Status = 0x0003;
    std::string Name = "UNIT";
    uint16_t FwDate = 0x1A21;
    uint16_t FwChk = 0x1234;
    std::string HwName = "HW";
    uint32_t SerNo = 1;
    uint32_t ConfigLength = 64;
    uint32_t ConfigAddress = 0x2000;
    uint32_t ConfigSize = 128;
    uint8_t MaxRun = 200;
    std::vector<std::array<uint8_t, 76>> Inventory;
    // One byte answered to a memory read; empty: two bytes (not usable).
    std::optional<uint8_t> MemoryByte;
    // Every request to the unit: "does not answer" (status 1).
    bool Silent = false;
    // Identity, inventory or memory requests answered with status 2.
    bool FailIdentity = false;
    bool FailMemory = false;
    // Inventory answers that bring no record but ask for more.
    bool InventoryNoProgress = false;
    // Whole 'E' answers by page, sent as they stand instead of Inventory;
    // pages beyond them are answered empty.
    std::vector<Bytes> InventoryAnswers;
    // The configuration image that 'P' reads answer from; bytes past its
    // end are not answered.
    Bytes Image;
    // A configuration memory from ConfigAddress on: 'L' [address][selector]
    // [count] reads it, 'l' [address][selector][data] writes it, 's'
    // applies. Without it 'L' answers MemoryByte and 'l', 's' are unknown.
    bool HasConfigMemory = false;
    Bytes ConfigMemory;
    // Status nibbles of the answers to 'l' and 's' (0: accepted).
    uint8_t WriteNibble = 0;
    uint8_t ApplyNibble = 0;
    // Every 'L' answered with this many bytes, whatever it asked.
    std::optional<size_t> ReadAnswerLength;
    std::vector<MemoryAccess> MemoryAccesses;
    int Applies = 0;
    // Configuration session 'S': the reply byte to an open or close (data
    // longer than two bytes) and to a keep-alive (two bytes), answered as
    // two data bytes [reply, 0]; unset: not answered (unknown command).
    std::optional<uint8_t> SessionReply;
    std::optional<uint8_t> KeepAliveReply;
    // The data of every 'S' and every 's' request, in order.
    std::vector<Bytes> Sessions;
    std::vector<Bytes> SetCommands;
};

// One 'P' read as the element manager received it.
struct ImageRead {
    uint8_t Port = 0;
    uint8_t Addr = 0;
    Bytes Data;
};

// The reply to one RR request: the element manager's record status and the
// unit's answer data.
struct Answer {
    uint8_t Status = 0; // 0 answer, 1 no answer from the unit, 2, 3, 63 ...
    uint8_t Nibble = 0; // status nibble of the reply frame
    Bytes Data;
};

class Site {
public:
    static constexpr uint32_t DefaultRingSize = 0x200000;

    explicit Site(uint32_t ringSize = DefaultRingSize) : Ring(ringSize, 0), RingSize(ringSize) {}

    // Configuration; change it under Lock while a server runs.
    mutable std::mutex Lock;
    std::string User = "admin";
    std::string Password = "secret";
    uint32_t Rights = 0xFFFFFFFF;
    // Answered whatever the credentials when set.
    std::optional<uint8_t> ForcedLoginResult;
    std::optional<std::array<uint8_t, 6>> Holder;
    bool Silent = false;       // no answer to anything
    bool MuteRR = false;       // no answer to RR requests
    bool MuteRunning = false;  // answers login and init, then nothing
    bool ManagerError = false; // RR requests answered with status 63
    uint8_t EmSlot = 14;
    std::string EmName = "Zelk-TEST";
    uint16_t EmFwDate = 0x1A21;
    uint16_t EmFwChk = 0x4321;
    uint16_t EmStatus = 0x0003;
    uint32_t TimeOffset = 1;
    uint32_t UtcClock = 1;
    std::map<std::pair<int, int>, Unit> Units; // (shelf, slot byte)

    // What was asked.
    int Logins = 0;
    int Logouts = 0;
    int SetTimes = 0;
    bool LoggedIn = false;
    uint64_t RRRequests = 0;
    std::map<uint8_t, int> Commands;
    std::vector<uint32_t> EventReads; // pointers asked, in order
    // When each scan began (its request for shelf 1, half 0).
    std::vector<std::chrono::steady_clock::time_point> ScanTimes;
    std::string LastUser;
    std::vector<ImageRead> Reads;
    // Called with Lock held before a 'P' read is answered; a test may hold
    // the answer back here.
    std::function<void(const ImageRead&)> OnRead;

    void AddUnit(int shelf, uint8_t slot, Unit unit) { Units[{shelf, slot}] = std::move(unit); }

    // Appends a frame to the ring, wrapping at its end.
    void StoreFrame(const Bytes& frame) {
        uint32_t o = WritePointer & 0xFFFFFF;
        const uint32_t n = static_cast<uint32_t>(frame.size());
        if (o + n < RingSize) {
            std::copy(frame.begin(), frame.end(), Ring.begin() + o);
            WritePointer += n;
            return;
        }
        const uint32_t first = RingSize - o;
        std::copy(frame.begin(), frame.begin() + first, Ring.begin() + o);
        std::copy(frame.begin() + first, frame.end(), Ring.begin());
        WritePointer = NextLap(WritePointer >> 24) << 24 | (n - first);
    }
    uint32_t WritePointerValue() const { return WritePointer; }
    void SetWritePointer(uint32_t p) { WritePointer = p; }

    // The reply data of a control request (result first); nothing: silent.
    std::optional<Bytes> Control(const uint8_t* body, size_t len) {
        if (Silent || len == 0) return std::nullopt;
        Bytes reply;
        if (body[0] == 1) {
            ++Logouts;
            LoggedIn = false;
            reply.push_back(1);
            return reply;
        }
        if (body[0] != 0) return std::nullopt;
        ++Logins;
        std::string user, password;
        size_t i = 1;
        while (i < len && body[i])
            user.push_back(static_cast<char>(body[i++]));
        ++i;
        while (i < len && body[i])
            password.push_back(static_cast<char>(body[i++]));
        LastUser = user;
        uint8_t result = user != User ? 2 : password != Password ? 3 : 0;
        if (ForcedLoginResult) result = *ForcedLoginResult;
        reply.push_back(result);
        if (result == 0) {
            LoggedIn = true;
            PutLe32(reply, Rights);
        }
        if (result == 4 && Holder) reply.insert(reply.end(), Holder->begin(), Holder->end());
        return reply;
    }

    // The answer to an RR request at port (7 or a shelf); nothing: silent.
    std::optional<Answer> RR(uint8_t port, uint8_t addr, uint8_t cmd, const uint8_t* data,
                             size_t len) {
        if (Silent || MuteRR) return std::nullopt;
        if (MuteRunning && !(port == 7 && (cmd == 'O' || cmd == 't'))) return std::nullopt;
        ++RRRequests;
        ++Commands[cmd];
        if (ManagerError) return Answer{63, 0, {}};
        if (port == 7) return Manager(cmd, data, len);
        if (cmd == 'P') Reads.push_back({port, addr, Bytes(data, data + len)});
        auto it = Units.find({port, addr});
        if (it == Units.end() || it->second.Silent) return Answer{1, 0, {}};
        if (cmd == 'P' && OnRead) OnRead(Reads.back());
        return UnitAnswer(it->second, addr, cmd, data, len);
    }

private:
    static uint32_t NextLap(uint32_t lap) { return lap == 255 ? 128 : lap + 1; }

    std::optional<Answer> Manager(uint8_t cmd, const uint8_t* data, size_t len) {
        Answer a;
        switch (cmd) {
        case 'O':
            if (len >= 1 && data[0] == 1)
                a.Data = RingInfo();
            else
                a.Data = Identity();
            return a;
        case 't':
            ++SetTimes;
            return a;
        case 'N':
            if (len != 3) return Answer{0, 0xA, {}};
            if (data[1] == 1 && data[2] == 0) ScanTimes.push_back(std::chrono::steady_clock::now());
            a.Data = Scan(data[1], data[2]);
            return a;
        case 'A':
            if (len != 4) return Answer{0, 0xA, {}};
            EventReads.push_back(Le32(data));
            a.Data = ReadEvents(Le32(data));
            return a;
        default:
            return Answer{0, 0xA, {}};
        }
    }

    Bytes Identity() const {
        Bytes r;
        r.push_back(EmSlot);
        PutText(r, EmName, 12);
        PutLe16(r, EmFwDate);
        PutLe16(r, 0);
        PutText(r, "fake manager", 24);
        PutLe32(r, 77);
        PutLe16(r, EmFwChk);
        return r;
    }

    Bytes RingInfo() const {
        Bytes r;
        PutLe16(r, EmStatus);
        PutLe16(r, 0);
        PutLe32(r, 16);
        PutLe32(r, 0);
        PutLe32(r, 0);
        PutLe32(r, 100);
        PutLe32(r, 1700000000);
        PutLe32(r, 0);
        PutLe32(r, TimeOffset);
        PutLe32(r, UtcClock);
        PutLe32(r, RingSize);
        PutLe32(r, WritePointer);
        r.push_back(255);
        r.push_back(0);
        return r;
    }

    Bytes Scan(uint8_t shelf, uint8_t half) const {
        bool any = false;
        for (const auto& [key, unit] : Units)
            if (key.first == shelf) any = true;
        if (!any) return {};
        Bytes r;
        for (int k = 0; k < 112; ++k) {
            const int slot = (k / 14) * 16 + half * 128 + k % 14 + 1;
            auto it = Units.find({shelf, slot});
            PutLe16(r, it == Units.end() ? 0xFFFF : it->second.Status);
        }
        return r;
    }

    // The bytes from the asked pointer on, at most one chunk of 243.
    Bytes ReadEvents(uint32_t r) const {
        Bytes out;
        PutLe16(out, EmStatus);
        PutLe16(out, 0);
        const uint32_t w = WritePointer;
        if (r == w) {
            PutLe32(out, w);
            PutLe32(out, w);
            return out;
        }
        int64_t d = static_cast<int64_t>(w >> 24) - static_cast<int64_t>(r >> 24);
        if ((w >> 24) >= 128 && d < 0) d += 128;
        const int64_t distance = d * RingSize + (w & 0xFFFFFF) - static_cast<int64_t>(r & 0xFFFFFF);
        if (distance < 0 || distance > RingSize) {
            const uint32_t lap = w >> 24;
            if (lap == 0)
                r = 0;
            else if (lap == 128)
                r = 255u << 24 | (w & 0xFFFFFF);
            else
                r = (lap - 1) << 24 | (w & 0xFFFFFF);
        }
        const uint32_t start = r;
        Bytes bytes;
        while (r != w && bytes.size() < 243) {
            uint32_t off = r & 0xFFFFFF;
            bytes.push_back(Ring[off]);
            ++off;
            r = off == RingSize ? NextLap(r >> 24) << 24 : (r & 0xFF000000u) | off;
        }
        PutLe32(out, r);
        PutLe32(out, start);
        out.insert(out.end(), bytes.begin(), bytes.end());
        return out;
    }

    std::optional<Answer> UnitAnswer(Unit& unit, uint8_t addr, uint8_t cmd, const uint8_t* data,
                                     size_t len) {
        Answer a;
        switch (cmd) {
        case 'O':
            if (unit.FailIdentity) return Answer{2, 0, {}};
            if (len >= 1 && data[0] == 1) {
                PutLe16(a.Data, unit.Status);
                PutLe16(a.Data, 0);
                PutLe32(a.Data, unit.ConfigLength);
                PutLe32(a.Data, unit.ConfigAddress);
                PutLe32(a.Data, unit.ConfigSize);
                a.Data.resize(44, 0);
                a.Data.push_back(unit.MaxRun);
                a.Data.push_back(0);
                return a;
            }
            a.Data.push_back(addr);
            PutText(a.Data, unit.Name, 12);
            PutLe16(a.Data, unit.FwDate);
            PutLe16(a.Data, 0);
            PutText(a.Data, unit.HwName, 24);
            PutLe32(a.Data, unit.SerNo);
            PutLe16(a.Data, unit.FwChk);
            return a;
        case 'E': {
            if (len != 2) return Answer{0, 0xA, {}};
            if (unit.InventoryNoProgress) {
                a.Data.assign(10, 0xEE);
                return a;
            }
            const size_t page = data[0];
            if (!unit.InventoryAnswers.empty()) {
                if (page < unit.InventoryAnswers.size()) a.Data = unit.InventoryAnswers[page];
                return a;
            }
            if (page < unit.Inventory.size()) {
                a.Data.assign(unit.Inventory[page].begin(), unit.Inventory[page].end());
                a.Data.push_back(0xFF);
            }
            return a;
        }
        case 'P': {
            if (len != 3 && len != 4) return Answer{0, 0xA, {}};
            const size_t offset = Le16(data);
            const size_t end = std::min(offset + data[2], unit.Image.size());
            if (offset < end) a.Data.assign(unit.Image.begin() + offset, unit.Image.begin() + end);
            return a;
        }
        case 'L':
            if (unit.HasConfigMemory) return MemoryRead(unit, data, len);
            if (unit.FailMemory) return Answer{2, 0, {}};
            if (unit.MemoryByte)
                a.Data.push_back(*unit.MemoryByte);
            else
                a.Data = {0, 0};
            return a;
        case 'l':
            if (!unit.HasConfigMemory) return Answer{0, 0xA, {}};
            return MemoryWrite(unit, data, len);
        case 'S': {
            unit.Sessions.emplace_back(data, data + len);
            const std::optional<uint8_t> reply = len > 2 ? unit.SessionReply : unit.KeepAliveReply;
            if (!reply) return Answer{0, 0xA, {}};
            a.Data = {*reply, 0};
            return a;
        }
        case 's':
            unit.SetCommands.emplace_back(data, data + len);
            if (!unit.HasConfigMemory) return Answer{0, 0xA, {}};
            unit.MemoryAccesses.push_back({cmd, 0, len, Bytes(data, data + len)});
            if (unit.ApplyNibble == 0) ++unit.Applies;
            return Answer{0, unit.ApplyNibble, {}};
        default:
            return Answer{0, 0xA, {}};
        }
    }

    static Answer MemoryRead(Unit& unit, const uint8_t* data, size_t len) {
        if (len != 6) return Answer{0, 0xA, {}};
        const uint32_t address = Le32(data);
        unit.MemoryAccesses.push_back({'L', address, data[5], Bytes(data, data + len)});
        Answer a;
        const size_t count = unit.ReadAnswerLength.value_or(data[5]);
        for (size_t i = 0; i < count; ++i) {
            const size_t at = address - unit.ConfigAddress + i;
            a.Data.push_back(at < unit.ConfigMemory.size() ? unit.ConfigMemory[at] : 0xEE);
        }
        return a;
    }

    static Answer MemoryWrite(Unit& unit, const uint8_t* data, size_t len) {
        if (len < 5) return Answer{0, 0xA, {}};
        const uint32_t address = Le32(data);
        unit.MemoryAccesses.push_back({'l', address, len - 5, Bytes(data, data + len)});
        if (unit.WriteNibble != 0) return Answer{0, unit.WriteNibble, {}};
        for (size_t i = 5; i < len; ++i) {
            const size_t at = address - unit.ConfigAddress + i - 5;
            if (at < unit.ConfigMemory.size()) unit.ConfigMemory[at] = data[i];
        }
        return Answer{};
    }

    std::vector<uint8_t> Ring;
    uint32_t RingSize;
    uint32_t WritePointer = 0;
};

// Serves sites on 127.0.0.N:7777, one thread for all of them.
class Server {
public:
    Server() = default;
    ~Server() { Stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // address: host order, for example 0x7F000005 for 127.0.0.5.
    std::shared_ptr<Site> AddSite(uint32_t address, uint32_t ringSize = Site::DefaultRingSize) {
        auto site = std::make_shared<Site>(ringSize);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket");
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(7777);
        sa.sin_addr.s_addr = htonl(address);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            throw std::runtime_error("bind 127.0.0.x:7777: " + std::string(std::strerror(errno)));
        }
        Endpoints.push_back({fd, site});
        return site;
    }

    void Start() {
        StopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        Thread = std::thread([this] { Run(); });
    }

    void Stop() {
        if (Thread.joinable()) {
            uint64_t one = 1;
            (void)!::write(StopFd, &one, sizeof one);
            Thread.join();
        }
        for (auto& e : Endpoints)
            ::close(e.Fd);
        Endpoints.clear();
        if (StopFd >= 0) ::close(StopFd);
        StopFd = -1;
    }

    uint64_t Datagrams() const { return DatagramCount.load(); }

private:
    struct Endpoint {
        int Fd;
        std::shared_ptr<Site> SiteRef;
    };

    void Run() {
        std::vector<pollfd> fds;
        for (auto& e : Endpoints)
            fds.push_back({e.Fd, POLLIN, 0});
        fds.push_back({StopFd, POLLIN, 0});
        for (;;) {
            if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return;
            if (fds.back().revents) return;
            for (size_t i = 0; i + 1 < fds.size(); ++i)
                if (fds[i].revents & POLLIN) Drain(Endpoints[i]);
        }
    }

    void Drain(Endpoint& e) {
        uint8_t buf[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n =
                ::recvfrom(e.Fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n <= 0) return;
            ++DatagramCount;
            std::vector<Bytes> replies;
            {
                std::lock_guard<std::mutex> guard(e.SiteRef->Lock);
                Handle(*e.SiteRef, buf, static_cast<size_t>(n), replies);
            }
            for (const Bytes& r : replies)
                ::sendto(e.Fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         sizeof from);
        }
    }

    static void Handle(Site& site, const uint8_t* d, size_t n, std::vector<Bytes>& replies) {
        if (n >= 6 && d[0] == 0) {
            auto reply = site.Control(d + 5, n - 5);
            if (!reply) return;
            Bytes out(d, d + 5);
            out.insert(out.end(), reply->begin(), reply->end());
            replies.push_back(std::move(out));
            return;
        }
        if (n < 5 || d[0] != 1) return;
        Bytes out{1};
        size_t off = 1;
        while (off + 4 <= n) {
            const uint16_t w0 = Le16(d + off);
            const uint16_t w1 = Le16(d + off + 2);
            const size_t len = w0 & 0x3FF;
            if (len < 8 || off + len > n) break;
            const uint8_t* frame = d + off + 4;
            const size_t frameLen = len - 4;
            off += len;
            const uint8_t flen = frame[3];
            if (4u + flen > frameLen) continue;
            auto answer =
                site.RR(static_cast<uint8_t>(w1 & 7), frame[0], frame[2], frame + 4, flen);
            if (!answer) continue;
            Bytes rec;
            if (answer->Status == 0) {
                rec.push_back(static_cast<uint8_t>((frame[1] & 0xF0) | answer->Nibble));
                rec.push_back(frame[2]);
                rec.push_back(static_cast<uint8_t>(answer->Data.size()));
                rec.insert(rec.end(), answer->Data.begin(), answer->Data.end());
            }
            if (out.size() + 4 + rec.size() > 1400) {
                replies.push_back(out);
                out.assign(1, 1);
            }
            PutLe16(out, static_cast<uint16_t>((rec.size() + 4) | answer->Status << 10));
            PutLe16(out, w1);
            out.insert(out.end(), rec.begin(), rec.end());
        }
        if (out.size() > 1) replies.push_back(std::move(out));
    }

    std::vector<Endpoint> Endpoints;
    int StopFd = -1;
    std::thread Thread;
    std::atomic<uint64_t> DatagramCount{0};
};

} // namespace fakeem

#pragma once

// Scripted element managers for tests and benchmarks of host polling. A
// Site answers the element manager's own commands (identity, ring
// information, set time, unit scan, event-ring reads) and relays unit
// commands to its scripted units (ScriptedUnit.h); a Server serves any
// number of sites on 127.0.0.N:7777 (or a leased address) from one thread.
// The byte layouts are written here independently of the engine's code, so
// the tests check the engine against a second reading of the formats.
//
// Threads: the server's thread answers under each site's Lock; a test reads
// or changes a site of a running server under that lock too.

#include "ScriptedUnit.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class LoopbackLease;

namespace fakeem {

// One 'P' read as the element manager received it.
struct ImageRead {
    uint8_t Port = 0;
    uint8_t Addr = 0;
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
    uint64_t Datagrams = 0; // every datagram, silenced or not
    std::map<uint8_t, int> Commands;
    std::vector<uint32_t> EventReads; // pointers asked, in order
    // When each scan began (its request for shelf 1, half 0).
    std::vector<std::chrono::steady_clock::time_point> ScanTimes;
    std::string LastUser;
    std::vector<ImageRead> Reads;
    // Called with Lock held before a 'P' read is answered; a test may hold
    // the answer back here.
    std::function<void(const ImageRead&)> OnRead;
    // When set, answers every RR record in place of the script, from the
    // record's port and whole frame (nothing: silence). Called with Lock held.
    std::function<std::optional<Answer>(uint8_t port, const Bytes& frame)> Responder;
    // When set, sees every datagram before it is answered, with Lock held.
    std::function<void(const Bytes& datagram)> OnDatagram;

    void AddUnit(int shelf, uint8_t slot, Unit unit) { Units[{shelf, slot}] = std::move(unit); }

    // Appends a frame to the ring, wrapping at its end.
    void StoreFrame(const Bytes& frame);
    uint32_t WritePointerValue() const { return WritePointer; }
    void SetWritePointer(uint32_t p) { WritePointer = p; }

    // The reply data of a control request (result first); nothing: silent.
    std::optional<Bytes> Control(const uint8_t* body, size_t len);
    // The answer to an RR request at port (7 or a shelf); nothing: silent.
    std::optional<Answer> RR(uint8_t port, uint8_t addr, uint8_t cmd, const uint8_t* data,
                             size_t len);

private:
    static uint32_t NextLap(uint32_t lap) { return lap == 255 ? 128 : lap + 1; }

    std::optional<Answer> Manager(uint8_t cmd, const uint8_t* data, size_t len);
    Bytes Identity() const;
    Bytes RingInfo() const;
    Bytes Scan(uint8_t shelf, uint8_t half) const;
    Bytes ReadEvents(uint32_t r) const;

    std::vector<uint8_t> Ring;
    uint32_t RingSize;
    uint32_t WritePointer = 0;
};

// Serves sites on port 7777 of loopback addresses, one thread for all.
class Server {
public:
    Server() = default;
    ~Server() { Stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // address: host order, for example 0x7F000005 for 127.0.0.5. Throws
    // when the address cannot be bound.
    std::shared_ptr<Site> AddSite(uint32_t address, uint32_t ringSize = Site::DefaultRingSize);
    // A site on the lease's address; the lease must outlive the server.
    std::shared_ptr<Site> AddSite(const LoopbackLease& lease,
                                  uint32_t ringSize = Site::DefaultRingSize);

    void Start();
    void Stop();
    // Sends the replies of the records answered as held.
    void ReleaseHeld();

    uint64_t Datagrams() const { return DatagramCount.load(); }

private:
    struct Endpoint {
        int Fd;
        std::shared_ptr<Site> SiteRef;
    };
    struct HeldReply {
        int Fd;
        sockaddr_in To;
        Bytes Datagram;
    };

    void Run();
    void Drain(Endpoint& e);

    std::vector<Endpoint> Endpoints;
    std::mutex HeldLock; // guards Held
    std::vector<HeldReply> Held;
    int StopFd = -1;
    std::thread Thread;
    std::atomic<uint64_t> DatagramCount{0};
};

} // namespace fakeem

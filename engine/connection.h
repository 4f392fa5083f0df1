#pragma once

// The Connection thread: request IDs, the pending table, packing into
// datagrams and matching replies. Requesters enter only through PostItems
// (under Lock); the rest belongs to the Connection thread.

#include "ByteReader.h"
#include "Clock.h"
#include "EmRecords.h"
#include "RRProtocol.h"
#include "ThreadBase.h"
#include "conUDP.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <poll.h>
#include <random>
#include <span>
#include <unordered_map>
#include <vector>

inline constexpr uint32_t RequestIdCount = 8191;
inline constexpr size_t RecordsPerDatagram = 8;
inline constexpr size_t HostsPerSocket = 10;

// One socket and the addresses it serves.
struct TConHandler {
    std::unique_ptr<TConUDP> Socket;
    std::vector<uint32_t> Hosts; // IPv4, host order
};

// A request that went out and waits for its reply.
struct TPendingRequest {
    uint16_t Id = 0;
    TRequestRecord* Record = nullptr;
    uint64_t Deadline = 0;    // clock ms
    uint32_t Destination = 0; // IPv4 the request went to, host order
    uint32_t HeapPos = 0;     // place in the deadline heap
};

// The one thread that carries every request to the element managers.
// Completed records go back to their requesters once per pass of the loop:
// one post per owner thread, one Set per record without an owner.
class TConnection : public TThreadBase {
public:
    // udpTimeout: how long a timed-out request ID rests before reuse.
    explicit TConnection(uint32_t udpTimeout = 2000,
                         platform::Clock& clock = platform::SystemClock());
    ~TConnection() override;

    // The requesters' only entry point, from any thread. After the thread
    // has ended, records complete at once with rrTransferBreak and the
    // result is false.
    using TThreadBase::PostItems;
    bool PostItems(std::span<void* const> items) override;

    // The routines below belong to the Connection thread (or to an object
    // whose thread was never started).

    // A free request ID drawn at random, or 0 when none is free.
    uint16_t AllocID();
    // Null when the ID is not a request ID or is already pending.
    TPendingRequest* AddPending(uint16_t id, TRequestRecord* record, uint64_t deadline,
                                uint32_t destination);
    TPendingRequest* FindPending(uint16_t id);
    // Removes the entry and gives its ID back: at once, or after resting for
    // one UdpTimeout (a late reply must not reach the ID's next holder).
    TRequestRecord* TakePending(uint16_t id, bool rest = false);
    void Complete(TRequestRecord* record, uint8_t result);
    void CompleteIDs(std::span<const uint16_t> ids, uint8_t result);
    uint32_t FreeIdCount() const { return FreeIdCount_; }

    // Whether a reply from source (host order) may answer a request sent to
    // destination.
    static bool ReplySourceAccepted(uint32_t destination, uint32_t source);

protected:
    void Execute() override;

private:
    struct TRestingId {
        uint16_t Id;
        uint64_t Until;
    };
    struct TOwnerPost {
        TThreadBase* Owner;
        std::vector<void*> Items;
    };

    void Complete(TRequestRecord* record, uint8_t result, uint64_t now);
    void HandBack();
    static void HandBackOne(TRequestRecord* record);
    bool Admit(TRequestRecord* record);
    void TakeWork();
    void PackAll();
    bool PackDatagram();
    void PackControl(TRequestRecord* record, uint64_t now);
    void PackRR(TRequestRecord* first, uint64_t now);
    static bool NextInRun(const TRequestRecord* first, const TRequestRecord* next);
    TConUDP* SocketFor(uint32_t address);
    void SendDatagram();
    void ReceiveAll();
    void HandleDatagram(const TUdpPacket& packet);
    // Whether a request was ever sent to source (host order), or to the
    // local host when source is a loopback address.
    bool SentTo(uint32_t source) const;
    // The first unknown types are logged one line each; the rest are
    // counted, and the count is logged at most once a minute.
    void NoteUnknownType(uint8_t type);
    void LogUnknownCount();
    void HandleControlReply(uint32_t source, platform::ByteReader& reply);
    void HandleRRReplies(uint32_t source, platform::ByteReader& replies);
    void HandleRRRecord(uint32_t source, platform::ByteReader& reply);
    // The result of a reply record of the given status; status 0 parses the
    // unit's frame into the record.
    uint8_t ReplyResult(TRequestRecord& record, unsigned status, std::span<const uint8_t> frame);
    void TimeOuts();
    int WaitTimeoutMs() const;
    void Wait();
    void CompleteAllAtStop();
    void ReleaseRested(uint64_t now);
    void ReturnId(uint16_t id);

    void HeapPush(uint32_t slot);
    void HeapRemove(uint32_t slot);
    void HeapSiftUp(uint32_t pos);
    void HeapSiftDown(uint32_t pos);
    void HeapPlace(uint32_t pos, uint32_t slot);

    const uint32_t UdpTimeout;
    platform::Clock& TimeSource;

    std::vector<TConHandler> Handlers;
    std::unordered_map<uint32_t, size_t> HandlerOf;
    TRRProcotol Protocol;
    std::vector<TPendingRequest> Pending; // indexed by ID / 8
    std::vector<uint32_t> DeadlineHeap;   // slots of Pending, earliest deadline first
    std::vector<uint16_t> IdPool;
    uint32_t FreeIdCount_ = 0;
    std::deque<TRestingId> Resting;
    std::mt19937 Random;

    // Connection thread state.
    uint64_t Now = 0; // clock at the start of the current pass
    TQuickQueue Own;
    uint8_t SequenceByte = 0;
    std::vector<pollfd> PollFds;
    TUdpPacket Out;
    TUdpPacket In;
    std::vector<uint16_t> DatagramIds;
    // Completed records not yet handed back; while the loop runs they are
    // handed back once per pass.
    std::vector<TRequestRecord*> Finished;
    std::vector<TOwnerPost> OwnerPosts;
    bool Batching = false;
    // Datagrams of an unknown type: lines written, datagrams counted since
    // the last count line, and when that line (or the last single line) was.
    uint32_t UnknownLines = 0;
    uint32_t UnknownUncounted = 0;
    uint64_t UnknownCountFrom = 0;

    bool Closed = false; // guarded by Lock
};

extern std::shared_ptr<TConnection> Connection;

// The connection module: creates the Connection thread, and stops and frees
// it at the end.
bool ConnectionInitialize(uint32_t udpTimeout);
void ConnectionFinalize();

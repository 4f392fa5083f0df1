// The Connection thread: every request of the monitor to the element
// managers passes here. Requesters post request records; the thread gives
// each an ID, packs the records for one address (up to 8) into a datagram,
// sends it from a pool of sockets (up to 10 addresses each), matches the
// replies by ID, times out what stays unanswered and hands every record back
// completed, once per pass of its loop: each waiting requester is woken once
// for all that a pass completed, not once per record.
//
// Threads: PostItems runs on any requester's thread and takes Lock, which
// guards only the work queue (Queue) and Closed. Everything else (Own,
// Pending, the deadline heap, the ID pool, Handlers, the sequence byte, the
// hand-back lists, the unknown-type counts) belongs to the Connection thread
// alone; tests may call the table routines on an object whose thread was
// never started. A record is the Connection thread's from PostItems until it
// is handed back; the requester may reuse or free it from then on.

#include "connection.h"

#include "ByteOrder.h"
#include "ByteReader.h"
#include "DebugOut.h"
#include "EmRecords.h"
#include "Format.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <exception>

using platform::DebugOut;
using platform::Format;

std::shared_ptr<TConnection> Connection;

namespace {

constexpr uint16_t FirstRequestId = 8;
// A control reply holds at least its result byte.
constexpr size_t ControlReplyMin = ControlHeaderLength + 1;
// A datagram: its type byte, then the control body (the Tag first) or the
// RR records.
constexpr size_t DatagramTypeAt = 0;
constexpr size_t DatagramBodyAt = 1;
constexpr size_t ControlTagLength = 4;
static_assert(ControlHeaderLength == DatagramBodyAt + ControlTagLength);
// RR records: w0 (length, status), w1 (ID, port), then the frame.
constexpr size_t RroLengthAt = 0;
constexpr size_t RroIdPortAt = 2;
constexpr size_t RroHeader = 4;
constexpr size_t RroReplyMin = DatagramBodyAt + RroHeader;
constexpr uint16_t RroLengthMask = 0x3FF;
constexpr unsigned RroStatusShift = 10;
constexpr uint16_t RroIdMask = 0xFFF8;
constexpr uint16_t RroPortMask = 7;
// Record statuses: 0 the unit's reply frame follows; 63 the element
// manager failed; any other s (1 no answer, 2 short, 3 CRC, ...) gives the
// result s + 6 (7, 8, 9, ...).
constexpr unsigned RroStatusFrame = 0;
constexpr unsigned RroStatusManagerError = 63;
constexpr unsigned StatusResultOffset = rrNoDeviceAnswer - 1;
constexpr uint8_t MaxRRPort = 7;
// PollFds: the stop event, the work event, then one entry per handler in
// Handlers order.
constexpr size_t StopPoll = 0;
constexpr size_t WorkPoll = 1;
constexpr size_t FirstSocketPoll = 2;
constexpr uint32_t Localhost = 0x7F000001;
// 127.0.0.0/8: every address of it is the local machine.
constexpr uint32_t LoopbackNetMask = 0xFF000000;
// A socket flooded with datagrams must not keep the thread from its other
// work; what is left waits for the next pass.
constexpr int MaxReceivesPerPass = 256;
// Without event descriptors the thread falls back to short polling.
constexpr int FallbackPollMs = 10;
// Distinct owners whose completion lists are kept between passes.
constexpr size_t MaxOwnerGroups = 8;
// A flood of datagrams of an unknown type must not flood the log: so many
// lines, then one count line a minute at most.
constexpr uint32_t UnknownTypeLines = 10;
constexpr uint64_t UnknownCountPeriodMs = 60000;

using platform::ByteReader;
using platform::PutLE16;
using platform::PutLE32;

uint32_t Tick(uint64_t ms) {
    return static_cast<uint32_t>(ms);
}

TRequestRecord* AsRecord(void* item) {
    return static_cast<TRequestRecord*>(item);
}

} // namespace

TConnection::TConnection(uint32_t udpTimeout, platform::Clock& clock)
    : TThreadBase("Connection"), UdpTimeout(udpTimeout), TimeSource(clock),
      Pending(RequestIdCount + 1), IdPool(RequestIdCount), FreeIdCount_(RequestIdCount),
      Random(std::random_device{}()) {
    for (uint32_t i = 0; i < RequestIdCount; ++i)
        IdPool[i] = static_cast<uint16_t>(FirstRequestId * (i + 1));
    DeadlineHeap.reserve(RequestIdCount);
    DatagramIds.reserve(RecordsPerDatagram);
}

TConnection::~TConnection() = default;

bool TConnection::PostItems(std::span<void* const> items) {
    for (void* item : items) {
        TRequestRecord* record = AsRecord(item);
        if (!record) continue;
        record->Posted = 1;
        if (!record->Owner && record->Event) record->Event->Reset();
    }
    {
        std::lock_guard<std::mutex> guard(Lock);
        if (!Closed) {
            for (void* item : items)
                if (item) Queue.Push(item);
            WorkEvent.Set();
            return true;
        }
    }
    for (void* item : items)
        if (item) Complete(AsRecord(item), rrTransferBreak);
    return false;
}

uint16_t TConnection::AllocID() {
    if (!Resting.empty()) ReleaseRested(TimeSource.NowMs());
    if (FreeIdCount_ == 0) return 0;
    std::uniform_int_distribution<uint32_t> pick(0, FreeIdCount_ - 1);
    const uint32_t i = pick(Random);
    const uint16_t id = IdPool[i];
    IdPool[i] = IdPool[--FreeIdCount_];
    return id;
}

TPendingRequest* TConnection::AddPending(uint16_t id, TRequestRecord* record, uint64_t deadline,
                                         uint32_t destination) {
    if (id == 0 || (id & ~RroIdMask) != 0 || !record) return nullptr;
    const uint32_t slot = id / FirstRequestId;
    TPendingRequest& entry = Pending[slot];
    if (entry.Record) return nullptr;
    entry.Id = id;
    entry.Record = record;
    entry.Deadline = deadline;
    entry.Destination = destination;
    HeapPush(slot);
    return &entry;
}

TPendingRequest* TConnection::FindPending(uint16_t id) {
    if (id == 0 || (id & ~RroIdMask) != 0) return nullptr;
    TPendingRequest& entry = Pending[id / FirstRequestId];
    return entry.Record ? &entry : nullptr;
}

TRequestRecord* TConnection::TakePending(uint16_t id, bool rest) {
    TPendingRequest* entry = FindPending(id);
    if (!entry) return nullptr;
    TRequestRecord* record = entry->Record;
    HeapRemove(id / FirstRequestId);
    entry->Record = nullptr;
    if (rest)
        Resting.push_back({id, TimeSource.NowMs() + UdpTimeout});
    else
        ReturnId(id);
    return record;
}

void TConnection::ReturnId(uint16_t id) {
    // A pool that is already full never takes an ID twice, whatever a
    // caller of AddPending handed in.
    if (FreeIdCount_ < IdPool.size()) IdPool[FreeIdCount_++] = id;
}

void TConnection::Complete(TRequestRecord* record, uint8_t result) {
    Complete(record, result, TimeSource.NowMs());
}

void TConnection::Complete(TRequestRecord* record, uint8_t result, uint64_t now) {
    record->Result = result;
    record->DoneTick = Tick(now);
    if (Batching)
        Finished.push_back(record);
    else
        HandBackOne(record);
}

void TConnection::HandBackOne(TRequestRecord* record) {
    // The requester may reuse or free the record from here on.
    if (TThreadBase* owner = record->Owner)
        owner->PostItems({static_cast<void*>(record)});
    else if (platform::Event* event = record->Event)
        event->Set();
}

// One wake-up per requester for everything a pass completed: records with
// an owner go back in one post per owner, in completion order.
void TConnection::HandBack() {
    for (TRequestRecord* record : Finished) {
        TThreadBase* owner = record->Owner;
        if (!owner) continue;
        auto group = std::find_if(OwnerPosts.begin(), OwnerPosts.end(),
                                  [&](const TOwnerPost& p) { return p.Owner == owner; });
        if (group == OwnerPosts.end()) group = OwnerPosts.insert(OwnerPosts.end(), {owner, {}});
        group->Items.push_back(record);
    }
    // The requester may reuse or free a record once it is signalled.
    for (TRequestRecord* record : Finished)
        if (!record->Owner && record->Event) record->Event->Set();
    Finished.clear();
    for (TOwnerPost& post : OwnerPosts) {
        if (!post.Items.empty()) post.Owner->PostItems(post.Items);
        post.Items.clear();
    }
    // Owners come and go (one per dump): the list keeps only a few.
    if (OwnerPosts.size() > MaxOwnerGroups) OwnerPosts.clear();
}

void TConnection::CompleteIDs(std::span<const uint16_t> ids, uint8_t result) {
    for (uint16_t id : ids)
        if (TRequestRecord* record = TakePending(id)) Complete(record, result);
}

bool TConnection::ReplySourceAccepted(uint32_t destination, uint32_t source) {
    if (source == destination) return true;
    return destination == Localhost && (source & LoopbackNetMask) == (Localhost & LoopbackNetMask);
}

void TConnection::ReleaseRested(uint64_t now) {
    while (!Resting.empty() && Resting.front().Until <= now) {
        ReturnId(Resting.front().Id);
        Resting.pop_front();
    }
}

// Deadline heap: a binary min-heap of Pending slots, so time-outs and the
// next wake-up are found without walking every pending request.

void TConnection::HeapPlace(uint32_t pos, uint32_t slot) {
    DeadlineHeap[pos] = slot;
    Pending[slot].HeapPos = pos;
}

void TConnection::HeapSiftUp(uint32_t pos) {
    const uint32_t slot = DeadlineHeap[pos];
    while (pos > 0) {
        const uint32_t parent = (pos - 1) / 2;
        if (Pending[DeadlineHeap[parent]].Deadline <= Pending[slot].Deadline) break;
        HeapPlace(pos, DeadlineHeap[parent]);
        pos = parent;
    }
    HeapPlace(pos, slot);
}

void TConnection::HeapSiftDown(uint32_t pos) {
    const uint32_t slot = DeadlineHeap[pos];
    const auto size = static_cast<uint32_t>(DeadlineHeap.size());
    for (;;) {
        uint32_t child = 2 * pos + 1;
        if (child >= size) break;
        if (child + 1 < size &&
            Pending[DeadlineHeap[child + 1]].Deadline < Pending[DeadlineHeap[child]].Deadline)
            ++child;
        if (Pending[slot].Deadline <= Pending[DeadlineHeap[child]].Deadline) break;
        HeapPlace(pos, DeadlineHeap[child]);
        pos = child;
    }
    HeapPlace(pos, slot);
}

void TConnection::HeapPush(uint32_t slot) {
    DeadlineHeap.push_back(slot);
    HeapSiftUp(static_cast<uint32_t>(DeadlineHeap.size() - 1));
}

void TConnection::HeapRemove(uint32_t slot) {
    const uint32_t pos = Pending[slot].HeapPos;
    const uint32_t last = DeadlineHeap.back();
    DeadlineHeap.pop_back();
    if (last == slot) return;
    HeapPlace(pos, last);
    HeapSiftDown(pos);
    HeapSiftUp(Pending[last].HeapPos);
}

void TConnection::Execute() {
    TThreadBase::Execute();
    PollFds.resize(FirstSocketPoll);
    PollFds[StopPoll] = {StopEvent.Fd(), POLLIN, 0};
    PollFds[WorkPoll] = {WorkEvent.Fd(), POLLIN, 0};
    try {
        Batching = true;
        while (!StopEvent.IsSet()) {
            Now = TimeSource.NowMs();
            TakeWork();
            PackAll();
            ReceiveAll();
            TimeOuts();
            HandBack();
            Wait();
        }
    } catch (const std::exception& e) {
        DebugOut(Format("%s failed: %s", {Name(), e.what()}));
    } catch (...) {
        DebugOut(Format("%s failed", {Name()}));
    }
    HandBack();
    Batching = false;
    LogUnknownCount();
    CompleteAllAtStop();
}

void TConnection::TakeWork() {
    if (!WorkEvent.IsSet()) return;
    std::lock_guard<std::mutex> guard(Lock);
    while (void* item = Queue.Pop())
        Own.Push(item);
    WorkEvent.Reset();
}

// A record that cannot be sent completes at once and takes no ID.
bool TConnection::Admit(TRequestRecord* record) {
    uint8_t result;
    if (record->Kind != RequestKindControl && record->Kind != RequestKindRR) {
        DebugOut(Format("Unknow protocol type %d", {record->Kind}));
        result = rrSubprotocolMismatch;
    } else if (record->Kind == RequestKindRR && record->Port > MaxRRPort) {
        result = rrSubprotocolMismatch;
    } else if (record->Address == 0) {
        result = rrSocketError;
    } else {
        return true;
    }
    Own.Pop();
    Complete(record, result, Now);
    return false;
}

void TConnection::PackAll() {
    while (Own.Count() > 0) {
        if (!Admit(AsRecord(Own.Peek()))) continue;
        if (!PackDatagram()) return;
    }
}

bool TConnection::PackDatagram() {
    const uint16_t id = AllocID();
    if (id == 0) return false;
    TRequestRecord* first = AsRecord(Own.Pop());
    Out.Address = ntohl(first->Address);
    Out.Port = ntohs(first->PortBE);
    Out.Data[DatagramTypeAt] = first->Kind;
    DatagramIds.clear();
    DatagramIds.push_back(id);
    if (first->Kind == RequestKindControl)
        PackControl(first, Now);
    else
        PackRR(first, Now);
    SendDatagram();
    return true;
}

void TConnection::PackControl(TRequestRecord* record, uint64_t now) {
    const uint16_t id = DatagramIds.front();
    AddPending(id, record, now + record->Timeout, Out.Address);
    // The ID travels as the Tag, which the element manager echoes.
    PutLE32(&Out.Data[DatagramBodyAt], id);
    const uint8_t len = record->Control.Len;
    std::copy_n(record->Control.Data.begin(), len, Out.Data.begin() + ControlHeaderLength);
    Out.Length = static_cast<uint16_t>(ControlHeaderLength + len);
}

void TConnection::PackRR(TRequestRecord* first, uint64_t now) {
    const uint32_t tick = Tick(now);
    TRequestRecord* record = first;
    size_t length = DatagramBodyAt;
    for (;;) {
        const uint16_t id = DatagramIds.back();
        // Each record keeps its own time-out, so later records may wait longer.
        AddPending(id, record, now + record->Timeout, Out.Address);
        record->SendTick = tick;
        const size_t frameLength = RRFrameLength(record->RR);
        uint8_t* header = &Out.Data[length];
        PutLE16(header + RroIdPortAt, static_cast<uint16_t>(id | record->Port));
        Protocol.BuildRequest(SequenceByte, record->RR,
                              std::span<uint8_t>(header + RroHeader, frameLength), tick);
        PutLE16(header + RroLengthAt, static_cast<uint16_t>(frameLength + RroHeader));
        length += frameLength + RroHeader;

        if (DatagramIds.size() == RecordsPerDatagram) break;
        TRequestRecord* next = AsRecord(Own.Peek());
        if (!next || !NextInRun(first, next)) break;
        if (length + RroHeader + RRFrameLength(next->RR) > UdpSendMax) break;
        const uint16_t nextId = AllocID();
        if (nextId == 0) break;
        DatagramIds.push_back(nextId);
        record = AsRecord(Own.Pop());
    }
    Out.Length = static_cast<uint16_t>(length);
}

bool TConnection::NextInRun(const TRequestRecord* first, const TRequestRecord* next) {
    return next->Kind == RequestKindRR && next->Port <= MaxRRPort &&
           next->Address == first->Address && next->PortBE == first->PortBE;
}

TConUDP* TConnection::SocketFor(uint32_t address) {
    if (auto it = HandlerOf.find(address); it != HandlerOf.end())
        return Handlers[it->second].Socket.get();
    if (!Handlers.empty() && Handlers.back().Hosts.size() < HostsPerSocket) {
        Handlers.back().Hosts.push_back(address);
        HandlerOf.emplace(address, Handlers.size() - 1);
        return Handlers.back().Socket.get();
    }
    auto socket = std::make_unique<TConUDP>(0);
    if (!socket->Valid()) return nullptr;
    PollFds.push_back({socket->Fd(), POLLIN, 0});
    Handlers.push_back({std::move(socket), {address}});
    HandlerOf.emplace(address, Handlers.size() - 1);
    return Handlers.back().Socket.get();
}

void TConnection::SendDatagram() {
    TConUDP* socket = SocketFor(Out.Address);
    if (!socket || !socket->Send(Out)) CompleteIDs(DatagramIds, rrSocketError);
}

void TConnection::ReceiveAll() {
    for (size_t i = 0; i < Handlers.size(); ++i) {
        const pollfd& p = PollFds[FirstSocketPoll + i];
        if (!(p.revents & (POLLIN | POLLERR))) continue;
        TConUDP& socket = *Handlers[i].Socket;
        for (int n = 0; n < MaxReceivesPerPass && socket.Receive(In); ++n)
            HandleDatagram(In);
    }
}

void TConnection::HandleDatagram(const TUdpPacket& packet) {
    ByteReader datagram(packet.Data.data(), packet.Length);
    uint8_t type = 0;
    datagram.ReadU8(type);
    switch (type) {
    case DatagramTypeControl:
        if (packet.Length >= ControlReplyMin) HandleControlReply(packet.Address, datagram);
        break;
    case DatagramTypeRro:
        if (packet.Length >= RroReplyMin) HandleRRReplies(packet.Address, datagram);
        break;
    default:
        // Only a peer we asked is worth a line; anything else is noise.
        if (SentTo(packet.Address)) NoteUnknownType(type);
        break;
    }
}

bool TConnection::SentTo(uint32_t source) const {
    if (HandlerOf.contains(source)) return true;
    return (source & LoopbackNetMask) == (Localhost & LoopbackNetMask) &&
           HandlerOf.contains(Localhost);
}

void TConnection::NoteUnknownType(uint8_t type) {
    if (UnknownLines < UnknownTypeLines) {
        DebugOut(Format("Unknow protocol type %d", {type}));
        ++UnknownLines;
        UnknownCountFrom = Now;
        return;
    }
    ++UnknownUncounted;
    if (Now - UnknownCountFrom >= UnknownCountPeriodMs) LogUnknownCount();
}

void TConnection::LogUnknownCount() {
    if (UnknownUncounted == 0) return;
    DebugOut(Format("Unknow protocol type: %d more datagrams in %d s",
                    {UnknownUncounted, (Now - UnknownCountFrom) / 1000}));
    UnknownUncounted = 0;
    UnknownCountFrom = Now;
}

// The reader stands after the type byte: the Tag, whose low half is the
// request ID, then the reply data.
void TConnection::HandleControlReply(uint32_t source, ByteReader& reply) {
    uint32_t tag = 0;
    if (!reply.ReadLE32(tag)) return;
    const auto id = static_cast<uint16_t>(tag);
    const TPendingRequest* entry = FindPending(id);
    if (!entry || entry->Record->Kind != RequestKindControl ||
        !ReplySourceAccepted(entry->Destination, source))
        return;
    TRequestRecord* record = TakePending(id);
    TControlBody& body = record->Control;
    const std::span<const uint8_t> data =
        reply.Rest().first(std::min<size_t>(reply.Remaining(), ControlBodyMax));
    body.RLen = static_cast<uint8_t>(data.size());
    const auto tail = std::copy(data.begin(), data.end(), body.RData.begin());
    std::fill(tail, body.RData.end(), 0);
    Complete(record, rrOk, Now);
}

// The reader stands after the type byte. A record shorter than its header
// or running past the datagram ends the walk.
void TConnection::HandleRRReplies(uint32_t source, ByteReader& replies) {
    while (replies.Remaining() >= RroHeader) {
        ByteReader peek = replies;
        uint16_t w0 = 0;
        peek.ReadLE16(w0);
        const size_t length = w0 & RroLengthMask;
        ByteReader record;
        if (length < RroHeader || !replies.Sub(length, record)) return;
        HandleRRRecord(source, record);
    }
}

void TConnection::HandleRRRecord(uint32_t source, ByteReader& reply) {
    uint16_t w0 = 0;
    uint16_t w1 = 0;
    reply.ReadLE16(w0);
    reply.ReadLE16(w1);
    const uint16_t id = w1 & RroIdMask;
    const TPendingRequest* entry = FindPending(id);
    if (!entry || entry->Record->Kind != RequestKindRR ||
        entry->Record->Port != (w1 & RroPortMask) ||
        !ReplySourceAccepted(entry->Destination, source))
        return;
    TRequestRecord* record = TakePending(id);
    Complete(record, ReplyResult(*record, w0 >> RroStatusShift, reply.Rest()), Now);
}

uint8_t TConnection::ReplyResult(TRequestRecord& record, unsigned status,
                                 std::span<const uint8_t> frame) {
    if (status == RroStatusFrame) return Protocol.ParseReply(record.RR, frame, Tick(Now));
    if (status == RroStatusManagerError) return rrManagerError;
    return static_cast<uint8_t>(status + StatusResultOffset);
}

void TConnection::TimeOuts() {
    while (!DeadlineHeap.empty()) {
        const TPendingRequest& first = Pending[DeadlineHeap.front()];
        if (first.Deadline >= Now) break;
        TRequestRecord* record = TakePending(first.Id, true);
        Complete(record, rrTimeout, Now);
    }
}

int TConnection::WaitTimeoutMs() const {
    const uint64_t now = TimeSource.NowMs();
    int64_t wait = -1;
    auto until = [&](uint64_t at) {
        const auto ms = static_cast<int64_t>(std::min<uint64_t>(at > now ? at - now : 0, INT_MAX));
        if (wait < 0 || ms < wait) wait = ms;
    };
    if (!DeadlineHeap.empty()) until(Pending[DeadlineHeap.front()].Deadline + 1);
    if (Own.Count() > 0) {
        if (FreeIdCount_ > 0)
            until(now);
        else if (!Resting.empty())
            until(Resting.front().Until);
    }
    if (PollFds[StopPoll].fd < 0 || PollFds[WorkPoll].fd < 0)
        wait = wait < 0 ? FallbackPollMs : std::min<int64_t>(wait, FallbackPollMs);
    return static_cast<int>(wait);
}

void TConnection::Wait() {
    const int timeout = WaitTimeoutMs();
    for (pollfd& p : PollFds)
        p.revents = 0;
    int n;
    do {
        n = poll(PollFds.data(), PollFds.size(), timeout);
    } while (n < 0 && errno == EINTR);
}

void TConnection::CompleteAllAtStop() {
    for (const TPendingRequest& entry : Pending)
        if (entry.Record) Complete(TakePending(entry.Id), rrTransferBreak);
    {
        std::lock_guard<std::mutex> guard(Lock);
        Closed = true;
    }
    // Closed keeps every poster away from Queue from here on.
    while (void* item = Queue.Pop())
        Complete(AsRecord(item), rrTransferBreak);
    while (void* item = Own.Pop())
        Complete(AsRecord(item), rrTransferBreak);
}

bool ConnectionInitialize(uint32_t udpTimeout) {
    if (Connection) return true;
    try {
        Connection = TThreadBase::New<TConnection>(udpTimeout);
    } catch (const std::exception& e) {
        DebugOut(Format("Connection failed: %s", {e.what()}));
        return false;
    }
    return true;
}

void ConnectionFinalize() {
    if (!Connection) return;
    Connection->Stop();
    Connection->Destroy();
    Connection.reset();
}

#include "connection.h"

#include "ByteOrder.h"
#include "DebugOut.h"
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
constexpr size_t ControlHeader = 5;
constexpr size_t ControlReplyMin = 6;
constexpr size_t RroReplyMin = 5;
constexpr size_t RroHeader = 4;
constexpr uint16_t RroLengthMask = 0x3FF;
constexpr uint16_t RroIdMask = 0xFFF8;
constexpr uint16_t RroPortMask = 7;
constexpr uint8_t RroStatusManagerError = 63;
constexpr uint8_t MaxRRPort = 7;
constexpr uint32_t Localhost = 0x7F000001;
// A socket flooded with datagrams must not keep the thread from its other
// work; what is left waits for the next pass.
constexpr int MaxReceivesPerPass = 256;
// Without event descriptors the thread falls back to short polling.
constexpr int FallbackPollMs = 10;

using platform::GetLE16;
using platform::PutLE16;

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
    // The requester may reuse or free the record from here on.
    if (TThreadBase* owner = record->Owner)
        owner->PostItems({static_cast<void*>(record)});
    else if (platform::Event* event = record->Event)
        event->Set();
}

void TConnection::CompleteIDs(std::span<const uint16_t> ids, uint8_t result) {
    for (uint16_t id : ids)
        if (TRequestRecord* record = TakePending(id)) Complete(record, result);
}

bool TConnection::ReplySourceAccepted(uint32_t destination, uint32_t source) {
    if (source == destination) return true;
    return destination == Localhost && (source >> 24) == (Localhost >> 24);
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
    PollFds.push_back({StopEvent.Fd(), POLLIN, 0});
    PollFds.push_back({WorkEvent.Fd(), POLLIN, 0});
    try {
        while (!StopEvent.IsSet()) {
            Now = TimeSource.NowMs();
            TakeWork();
            PackAll();
            ReceiveAll();
            TimeOuts();
            Wait();
        }
    } catch (const std::exception& e) {
        DebugOut(Format("%s failed: %s", {Name(), e.what()}));
    } catch (...) {
        DebugOut(Format("%s failed", {Name()}));
    }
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
    Out.Data[0] = first->Kind;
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
    PutLE16(&Out.Data[1], id);
    PutLE16(&Out.Data[3], 0);
    const uint8_t len = record->Control.Len;
    std::copy_n(record->Control.Data.begin(), len, Out.Data.begin() + ControlHeader);
    Out.Length = static_cast<uint16_t>(ControlHeader + len);
}

void TConnection::PackRR(TRequestRecord* first, uint64_t now) {
    const uint32_t tick = Tick(now);
    TRequestRecord* record = first;
    size_t length = 1;
    for (;;) {
        const uint16_t id = DatagramIds.back();
        // Each record keeps its own time-out, so later records may wait longer.
        AddPending(id, record, now + record->Timeout, Out.Address);
        record->SendTick = tick;
        const size_t frameLength = RRFrameLength(record->RR);
        uint8_t* header = &Out.Data[length];
        PutLE16(header + 2, static_cast<uint16_t>(id | record->Port));
        Protocol.BuildRequest(SequenceByte, record->RR,
                              std::span<uint8_t>(header + RroHeader, frameLength), tick);
        PutLE16(header, static_cast<uint16_t>(frameLength + RroHeader));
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
        const pollfd& p = PollFds[i + 2];
        if (!(p.revents & (POLLIN | POLLERR))) continue;
        TConUDP& socket = *Handlers[i].Socket;
        for (int n = 0; n < MaxReceivesPerPass && socket.Receive(In); ++n)
            HandleDatagram(In);
    }
}

void TConnection::HandleDatagram(const TUdpPacket& packet) {
    switch (packet.Data[0]) {
    case DatagramTypeControl:
        if (packet.Length >= ControlReplyMin) HandleControlReply(packet);
        break;
    case DatagramTypeRro:
        if (packet.Length >= RroReplyMin) HandleRRReplies(packet);
        break;
    default:
        DebugOut(Format("Unknow protocol type %d", {packet.Data[0]}));
        break;
    }
}

void TConnection::HandleControlReply(const TUdpPacket& packet) {
    const uint16_t id = GetLE16(&packet.Data[1]);
    const TPendingRequest* entry = FindPending(id);
    if (!entry || entry->Record->Kind != RequestKindControl ||
        !ReplySourceAccepted(entry->Destination, packet.Address))
        return;
    TRequestRecord* record = TakePending(id);
    TControlBody& body = record->Control;
    const size_t len = std::min<size_t>(packet.Length - ControlHeader, 255);
    body.RLen = static_cast<uint8_t>(len);
    const auto* data = packet.Data.data() + ControlHeader;
    std::copy_n(data, len, body.RData.begin());
    std::fill(body.RData.begin() + static_cast<std::ptrdiff_t>(len), body.RData.end(), 0);
    Complete(record, rrOk, Now);
}

void TConnection::HandleRRReplies(const TUdpPacket& packet) {
    size_t offset = 1;
    while (offset + RroHeader <= packet.Length) {
        const size_t length = GetLE16(&packet.Data[offset]) & RroLengthMask;
        // A record shorter than its header or running past the datagram ends the walk.
        if (length < RroHeader || offset + length > packet.Length) return;
        HandleRRRecord(packet, offset, length);
        offset += length;
    }
}

void TConnection::HandleRRRecord(const TUdpPacket& packet, size_t offset, size_t length) {
    const uint16_t w0 = GetLE16(&packet.Data[offset]);
    const uint16_t w1 = GetLE16(&packet.Data[offset + 2]);
    const uint16_t id = w1 & RroIdMask;
    const TPendingRequest* entry = FindPending(id);
    if (!entry || entry->Record->Kind != RequestKindRR ||
        entry->Record->Port != (w1 & RroPortMask) ||
        !ReplySourceAccepted(entry->Destination, packet.Address))
        return;
    TRequestRecord* record = TakePending(id);
    const uint8_t status = static_cast<uint8_t>(w0 >> 10);
    uint8_t result;
    if (status == 0) {
        const std::span<const uint8_t> frame(packet.Data.data() + offset + RroHeader,
                                             length - RroHeader);
        result = Protocol.ParseReply(record->RR, frame, Tick(Now));
    } else if (status == RroStatusManagerError) {
        result = rrManagerError;
    } else {
        result = static_cast<uint8_t>(status + 6);
    }
    Complete(record, result, Now);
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
    if (PollFds[0].fd < 0 || PollFds[1].fd < 0)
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

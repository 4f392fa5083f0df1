// The blocking senders of the device surfaces: one command, or one command
// per data block, to a unit (a sub-device through its parent's '@'), posted
// to the Connection thread and waited for.
//
// Threads: the caller's (the user-interface thread), which blocks until its
// records complete. The records and their events live on the caller's stack
// and belong to the Connection thread while posted; no lock of its own.

#include "CommandSender.h"

#include "Event.h"
#include "MStruct.h"
#include "connection.h"
#include "datatree.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <memory>
#include <sys/socket.h>

namespace {

// Frees the completion events of records that are no longer posted.
class TRequestCloser {
public:
    explicit TRequestCloser(std::span<TRequestRecord> records) : Records(records) {}
    ~TRequestCloser() {
        for (TRequestRecord& record : Records)
            CloseRequest(record);
    }
    TRequestCloser(const TRequestCloser&) = delete;
    TRequestCloser& operator=(const TRequestCloser&) = delete;

private:
    std::span<TRequestRecord> Records;
};

uint8_t SlotByte(const TDeviceNodeBase& node) {
    return static_cast<uint8_t>(node.GetSlot());
}

// The Connection thread completes every record, at the latest when its
// time-out passes or the thread stops, so the wait needs no limit of its own.
bool WaitDone(TRequestRecord& record) {
    if (!record.Event->WaitSpinning(CompletionSpinUs, platform::Infinite)) return false;
    record.Posted = 0;
    return true;
}

bool Exchange(TRequestRecord& record) {
    TRequestRecord* one[] = {&record};
    PostRequests(one);
    return WaitDone(record);
}

bool Answered(const TRequestRecord& record) {
    return record.Result == rrOk && record.RR.RLen != 0;
}

// Asks the sub-device until it answers with data or the poll runs out.
uint8_t PollSession(TRequestRecord& record, uint8_t sysNo, uint8_t slot, platform::Clock& clock) {
    const uint8_t poll[] = {sysNo};
    SetRequest(record.RR, RoutedCommand, slot, poll);
    const uint64_t start = clock.NowMs();
    for (;;) {
        if (!Exchange(record)) return 1;
        if (Answered(record)) return 0;
        if (clock.NowMs() - start > SessionPollLimitMs) return 1;
    }
}

} // namespace

void AddressRequest(const TDeviceNodeBase& node, TRequestRecord& record) {
    record.Family = AF_INET;
    record.PortBE = htons(ElementManagerUdpPort);
    const std::shared_ptr<THostNode> host = node.GetHost();
    record.Address = host ? host->IPv4.load() : 0;
    record.Port = static_cast<uint8_t>(node.GetShelf());
    record.Kind = RequestKindRR;
}

void InitRequest(const TDeviceNodeBase& node, TRequestRecord& record) {
    record = TRequestRecord{};
    AddressRequest(node, record);
    record.Timeout = Config.UdpTimeout;
    record.Event = new platform::Event(true, false);
}

void PostRequests(std::span<TRequestRecord* const> records) {
    std::vector<void*> items(records.begin(), records.end());
    if (std::shared_ptr<TConnection> connection = Connection) {
        connection->PostItems(items);
        return;
    }
    for (TRequestRecord* record : records) {
        record->Result = rrTransferBreak;
        record->Event->Set();
    }
}

void CloseRequest(TRequestRecord& record) {
    delete record.Event;
    record.Event = nullptr;
}

uint8_t SendRouted(TRequestRecord& record, const TDeviceNodeBase& node,
                   std::span<const uint8_t> data, uint8_t cmd, platform::Clock& clock) {
    // A longer command would reach the unit cut short.
    if (!record.Event || data.size() > RoutedDataMax) return 1;
    const uint8_t sysNo = node.SysNo.load();
    const uint8_t slot = SlotByte(node);
    std::array<uint8_t, RoutedDataMax + 2> routed{};
    routed[0] = sysNo;
    routed[1] = cmd;
    std::copy(data.begin(), data.end(), routed.begin() + 2);
    SetRequest(record.RR, RoutedCommand, slot, std::span(routed.data(), data.size() + 2));
    if (!Exchange(record) || record.Result != rrOk || cmd != SessionCommand) return 1;
    return PollSession(record, sysNo, slot, clock);
}

uint8_t SendCommand(uint8_t& reply, const TDeviceNodeBase& node, std::span<const uint8_t> data,
                    uint8_t cmd, platform::Clock& clock) {
    TRequestRecord record;
    InitRequest(node, record);
    TRequestCloser closer(std::span(&record, 1));
    if (node.SysNo.load() != 0) {
        if (SendRouted(record, node, data, cmd, clock) != 0) return 1;
        reply = record.RR.RData[0];
        return 0;
    }
    if (data.size() > record.RR.Data.size()) return 1;
    SetRequest(record.RR, cmd, SlotByte(node), data);
    if (!Exchange(record) || record.Result != rrOk || record.RR.RLen != 2) return 1;
    reply = record.RR.RData[0];
    return 0;
}

uint8_t SendCommands(const TDeviceNodeBase& node, uint8_t cmd,
                     const std::vector<std::vector<uint8_t>>& blocks, platform::Clock& clock) {
    if (blocks.empty()) return NoCommandBlocks;
    if (node.SysNo.load() != 0) {
        TRequestRecord record;
        InitRequest(node, record);
        TRequestCloser closer(std::span(&record, 1));
        for (const std::vector<uint8_t>& block : blocks)
            SendRouted(record, node, block, cmd, clock);
        return 0;
    }
    std::vector<TRequestRecord> records(blocks.size());
    std::vector<TRequestRecord*> posted;
    posted.reserve(blocks.size());
    TRequestCloser closer(records);
    const uint8_t slot = SlotByte(node);
    for (size_t i = 0; i < blocks.size(); ++i) {
        InitRequest(node, records[i]);
        // A longer block would reach the unit cut short.
        if (blocks[i].size() > records[i].RR.Data.size()) continue;
        SetRequest(records[i].RR, cmd, slot, blocks[i]);
        posted.push_back(&records[i]);
    }
    // One post, so that the blocks share datagrams. Each record is released
    // only after its own completion: waiting on them in turn has no limit on
    // their number.
    PostRequests(posted);
    for (TRequestRecord* record : posted)
        WaitDone(*record);
    return 0;
}

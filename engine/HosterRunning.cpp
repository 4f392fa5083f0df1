// The running phase of a host session: each pass of the "Hoster" thread
// runs one step for a running host. The query step scans the shelves and
// downloads the event ring into the host's buffer, which the event worker
// cuts into frames; the unit steps identify new units, read their inventory
// pages and a memory byte. Only the polling thread enters this file; the tree
// calls take the tree's mutex, and the node fields written here are atomics
// or guarded by their node.

#include "hoster.h"

#include "ByteOrder.h"
#include "EmRecords.h"
#include "HosterAnswers.h"
#include "MStruct.h"
#include "datatree.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

using platform::PutLE32;
using namespace hoster;

namespace {

constexpr uint32_t ConfigLengthMax = 0xFFFF;

// A short answer ends the drain test, so a chunk is exactly what one event
// answer can carry.
static_assert(EventChunkSize == EventReadMaxData);

void RemoveUnit(std::vector<TPolledUnit>& list, const TDeviceNode* device) {
    auto it = std::find_if(list.begin(), list.end(),
                           [device](const TPolledUnit& u) { return u.Device.get() == device; });
    if (it == list.end()) return;
    *it = std::move(list.back());
    list.pop_back();
}

TPolledUnit* FindUnit(std::vector<TPolledUnit>& list, const TDeviceNode* device) {
    for (TPolledUnit& u : list)
        if (u.Device.get() == device) return &u;
    return nullptr;
}

} // namespace

void THoster::DoRunning(THostNode& host, THosterData& data) {
    if (data.Requests.empty()) {
        InitRequests(host, data, ElementManagerRRPort, RunningRecords);
        data.SubState = rsQuery;
        data.EventReadsPerRound = EventReadsBacklog;
    }
    switch (data.SubState) {
    case rsQuery:
        DoQuery(host, data);
        break;
    case rsNewDevices:
        DoNewDevices(host, data);
        break;
    case rsInventory:
        DoInventory(host, data);
        break;
    case rsMemoryRead:
        DoMemoryRead(host, data);
        break;
    default:
        break;
    }
}

void THoster::DoQuery(THostNode& host, THosterData& data) {
    if (!data.Requests[0]->Record.Posted) {
        SendQuery(host, data);
        return;
    }
    if (!RequestsDone(data)) return;
    const size_t total = static_cast<size_t>(std::max(data.BatchCount, 0));
    const bool scan = data.Requests[0]->Record.RR.Cmd == CmdScan;
    const size_t first = scan ? ScanRecords : 0;
    const auto answered = [&](size_t i) { return QueryAnswerValid(host, data, i, first); };
    if (!CheckResults(host, data, answered)) return;
    if (total < first) return;
    if (scan) {
        data.LastScan = Now();
        ProcessScan(host, data);
    }
    ProcessEvents(host, data, first, total - first);
}

void THoster::SendQuery(THostNode& host, THosterData& data) {
    const uint64_t now = Now();
    const bool scanDue = !data.LastScan || now - *data.LastScan > ScanPeriodMs;
    // While the host's frames wait for a disk that refuses them, its events
    // stay in the ring: no read goes out, so its pointer stays too.
    const bool heldBack = Events && Events->HoldsBack(host.Id.load());
    if (!scanDue && (heldBack || data.EventReadsPerRound <= EventReadsDrained)) return;
    size_t s = 0;
    if (scanDue) {
        s = ScanRecords;
        for (uint8_t shelf = 1; shelf <= 4; ++shelf)
            for (uint8_t half = 0; half <= 1; ++half) {
                TRequestRecord& record = data.Requests[(shelf - 1) * 2 + half]->Record;
                PrepareRecord(record, ElementManagerRRPort, Config.UdpTimeout);
                const uint8_t payload[] = {0, shelf, half};
                SetRequest(record.RR, CmdScan, 0, payload);
            }
    }
    const size_t reads =
        heldBack ? 0 : static_cast<size_t>(std::clamp(data.EventReadsPerRound, 1, 10));
    uint32_t p = host.EventPtr.load();
    const uint32_t ringSize = host.RingSize.load();
    for (size_t j = 0; j < reads; ++j) {
        TRequestRecord& record = data.Requests[s + j]->Record;
        PrepareRecord(record, ElementManagerRRPort, Config.UdpTimeout);
        uint8_t payload[4];
        PutLE32(payload, p);
        SetRequest(record.RR, CmdEventRead, 0, payload);
        p = NextEventPtr(p, ringSize);
    }
    SendRequests(data, s + reads);
}

bool THoster::QueryAnswerValid(const THostNode& host, const THosterData& data, size_t index,
                               size_t scans) const {
    const TRequestRecord& record = data.Requests[index]->Record;
    if (index < scans) return UnitStatusOf(record).has_value();
    const auto answer = EventAnswerOf(record);
    // The data must be exactly the ring bytes from Start to End: fewer, and
    // moving on to End would skip ring bytes that never arrived.
    return answer &&
           answer->End == AdvanceEventPtr(answer->Start, static_cast<uint32_t>(answer->Data.size()),
                                          host.RingSize.load());
}

void THoster::ProcessScan(THostNode& host, THosterData& data) {
    TDataTree* tree = Tree.load();
    if (!tree) return;
    std::vector<std::shared_ptr<TDeviceNode>> unseen;
    tree->GetHostDevices(&host, unseen);
    data.NewDevices.clear();
    data.ChangedDevices.clear();
    data.MemReadDevices.clear();
    data.InventoryPages.fill(0);
    std::unordered_set<const TDeviceNode*> seen;
    for (uint8_t shelf = 1; shelf <= 4; ++shelf)
        for (uint8_t half = 0; half <= 1; ++half) {
            // An empty answer reads as no unit fitted.
            const auto words = UnitStatusOf(data.Requests[(shelf - 1) * 2 + half]->Record);
            if (!words) continue;
            for (size_t k = 0; k < words->size(); ++k) {
                const uint16_t word = (*words)[k];
                if (word == UnitNotFitted) continue;
                std::shared_ptr<TDeviceNode> dev =
                    tree->FindOrAddDevice(&host, shelf, UnitStatusSlot(half, k));
                if (!dev) continue;
                dev->SetStatusGeneration(word);
                if (dev->InventoryStale.load() != 0) data.ChangedDevices.push_back({dev, 0});
                const std::string name = dev->Name();
                if (!name.empty() && name != QueryingName && dev->NeedIdentity.load() == 0) {
                    dev->SetStatus(word);
                    seen.insert(dev.get());
                    continue;
                }
                dev->SetName(QueryingName);
                data.NewDevices.push_back({dev, 0});
            }
        }
    for (const auto& dev : unseen)
        if (!seen.count(dev.get())) dev->SetState(StateDisconnected);
    if (!data.NewDevices.empty())
        data.SubState = rsNewDevices;
    else if (!data.ChangedDevices.empty())
        data.SubState = rsInventory;
}

void THoster::ProcessEvents(THostNode& host, THosterData& data, size_t first, size_t count) {
    const uint32_t ringSize = host.RingSize.load();
    uint32_t p = host.EventPtr.load();
    if (data.EventBufCount == 0) data.EventBufPtr = p;
    size_t held = data.EventBufCount;
    bool drained = false;
    bool fullChunk = false;
    for (size_t j = 0; j < count; ++j) {
        const auto answer = EventAnswerOf(data.Requests[first + j]->Record);
        if (!answer) break;
        if (answer->End == answer->Start) {
            p = answer->End;
            drained = true;
            break;
        }
        if (answer->Start != p) {
            // The ring overran the reader: the rest of a frame begun before
            // is gone, so its start can never complete.
            p = answer->End;
            data.EventBufCount = 0;
            data.EventBufPtr = p;
            held = 0;
            break;
        }
        p = answer->End;
        const size_t n = answer->Data.size();
        if (n == 0) {
            drained = true;
            break;
        }
        AppendEventBytes(data.EventBufCount, data.EventBuf, answer->Data);
        held += n;
        if (n < EventChunkSize) {
            drained = true;
            break;
        }
        fullChunk = true;
    }
    if (drained) {
        data.EventReadsPerRound = EventReadsDrained;
        host.SetEventWritePtr(0);
    } else if (fullChunk) {
        // A burst after the ring ran dry is read at the full rate again.
        data.EventReadsPerRound = EventReadsBacklog;
    }
    host.SetEventPtr(p);
    if (!Events) return;
    // Bytes taken from the front (frames, dropped garbage) move the pointer
    // of the buffer's first byte. It is queued with the frames cut before
    // it, so the pass that puts them on disk saves it.
    const auto markAfter = [&](uint32_t kept) {
        return MarkAfterParse(data, held, kept, ringSize);
    };
    Events->ParseEventBuffer(data.EventBufCount, data.EventBuf, host, markAfter);
}

std::optional<uint32_t> THoster::MarkAfterParse(THosterData& data, size_t held, uint32_t kept,
                                                uint32_t ringSize) {
    const size_t consumed = held - std::min<size_t>(held, kept);
    data.EventBufPtr = AdvanceEventPtr(data.EventBufPtr, static_cast<uint32_t>(consumed), ringSize);
    if (data.MarkedEventPtr == data.EventBufPtr) return std::nullopt;
    data.MarkedEventPtr = data.EventBufPtr;
    return data.EventBufPtr;
}

// ---------------------------------------------------------------------------
// Unit steps: identification, inventory and memory read share one skeleton.
// A batch asks the first units of the step's list; the answers are taken in
// the next pass that finds the batch complete.

struct THoster::TUnitStep {
    std::vector<TPolledUnit> THosterData::*Units;
    size_t UnitsPerBatch;
    size_t RecordsPerUnit;
    const char* Note; // nullptr: the host's note stays
    void (THoster::*Prepare)(THosterData& data, size_t unit, TDeviceNode& dev) const;
    void (THoster::*Take)(THostNode& host, THosterData& data, size_t units);
    // The sub-state when the list is empty at the send phase.
    uint8_t (*NextWhenEmpty)(const THosterData& data);
};

void THoster::RunUnitStep(THostNode& host, THosterData& data, const TUnitStep& step) {
    std::vector<TPolledUnit>& units = data.*step.Units;
    if (!data.Requests[0]->Record.Posted) {
        const size_t n = std::min(units.size(), step.UnitsPerBatch);
        if (n == 0) {
            data.SubState = step.NextWhenEmpty(data);
            return;
        }
        if (step.Note) host.SetNote(step.Note);
        data.BatchUnits.clear();
        for (size_t i = 0; i < n; ++i) {
            data.BatchUnits.push_back(units[i].Device);
            (this->*step.Prepare)(data, i, *units[i].Device);
        }
        SendRequests(data, n * step.RecordsPerUnit);
        return;
    }
    if (!RequestsDone(data)) return;
    const size_t sent =
        std::min(static_cast<size_t>(std::max(data.BatchCount, 0)) / step.RecordsPerUnit,
                 data.BatchUnits.size());
    // Units that never answer make a lost host here too.
    CheckResults(host, data);
    if (data.State != ssRunning) return;
    (this->*step.Take)(host, data, sent);
    data.BatchUnits.clear();
}

void THoster::DoNewDevices(THostNode& host, THosterData& data) {
    static const TUnitStep step{&THosterData::NewDevices,
                                NewDevicesPerBatch,
                                2,
                                "New devs",
                                &THoster::PrepareIdentity,
                                &THoster::TakeIdentities,
                                [](const THosterData& d) {
                                    return static_cast<uint8_t>(
                                        d.ChangedDevices.empty() ? rsQuery : rsInventory);
                                }};
    RunUnitStep(host, data, step);
}

void THoster::DoInventory(THostNode& host, THosterData& data) {
    static const TUnitStep step{&THosterData::ChangedDevices,
                                UnitsPerBatch,
                                1,
                                "Inventory",
                                &THoster::PrepareInventory,
                                &THoster::TakeInventory,
                                [](const THosterData& d) {
                                    return static_cast<uint8_t>(
                                        d.MemReadDevices.empty() ? rsQuery : rsMemoryRead);
                                }};
    RunUnitStep(host, data, step);
}

void THoster::DoMemoryRead(THostNode& host, THosterData& data) {
    static const TUnitStep step{&THosterData::MemReadDevices,
                                UnitsPerBatch,
                                1,
                                nullptr,
                                &THoster::PrepareMemoryRead,
                                &THoster::TakeMemoryReads,
                                [](const THosterData&) { return static_cast<uint8_t>(rsQuery); }};
    if (!data.Requests[0]->Record.Posted) DropUnitsWithoutAddress(data);
    RunUnitStep(host, data, step);
}

// Page 0 and page 1 of the unit's identity.
void THoster::PrepareIdentity(THosterData& data, size_t unit, TDeviceNode& dev) const {
    for (uint8_t page = 0; page <= 1; ++page) {
        const size_t i = 2 * unit + page;
        const uint8_t payload[] = {page};
        PrepareUnitRequest(data.Requests[i]->Record, dev, i, CmdIdentity, payload);
    }
}

void THoster::PrepareInventory(THosterData& data, size_t unit, TDeviceNode& dev) const {
    const uint8_t payload[] = {data.InventoryPages[unit], 0};
    PrepareUnitRequest(data.Requests[unit]->Record, dev, unit, CmdInventory, payload);
}

// One byte at the unit's memory-read address.
void THoster::PrepareMemoryRead(THosterData& data, size_t unit, TDeviceNode& dev) const {
    uint8_t payload[6] = {0, 0, 0, 0, 0, 1};
    PutLE32(payload, dev.GetMemoryReadAddress());
    PrepareUnitRequest(data.Requests[unit]->Record, dev, unit, CmdMemoryRead, payload);
}

// A unit whose address went away has nothing to read.
void THoster::DropUnitsWithoutAddress(THosterData& data) {
    auto& list = data.MemReadDevices;
    for (size_t i = 0; i < list.size();) {
        if (list[i].Device->GetMemoryReadAddress() != 0) {
            ++i;
            continue;
        }
        list[i].Device->SetInventoryStale(0);
        list[i] = std::move(list.back());
        list.pop_back();
    }
}

void THoster::TakeIdentities(THostNode&, THosterData& data, size_t units) {
    for (size_t j = 0; j < units; ++j)
        TakeIdentity(data, j);
    if (data.NewDevices.empty())
        data.SubState = data.ChangedDevices.empty() ? rsQuery : rsInventory;
}

void THoster::TakeIdentity(THosterData& data, size_t unit) {
    const std::shared_ptr<TDeviceNode> dev = data.BatchUnits[unit];
    const TRequestRecord& page0 = data.Requests[2 * unit]->Record;
    const TRequestRecord& page1 = data.Requests[2 * unit + 1]->Record;
    const auto identity = page0.Result == rrOk ? IdentityOf(page0) : std::nullopt;
    bool answered = false;
    if (identity) {
        dev->SetName(FieldText(identity->FwName));
        dev->FwChk = identity->FwChk;
        dev->FwDate = identity->FwDate;
        dev->SaveToDb();
        answered = true;
    } else if (page0.Result == rrNoDeviceAnswer) {
        dev->SetState(StateDisconnected);
        answered = true;
    }
    if (answered) {
        RemoveUnit(data.NewDevices, dev.get());
    } else if (TPolledUnit* u = FindUnit(data.NewDevices, dev.get())) {
        if (++u->Tries >= UnitTriesMax) RemoveUnit(data.NewDevices, dev.get());
    }
    const auto ring = page1.Result == rrOk ? RingInfoOf(page1) : std::nullopt;
    if (ring) {
        dev->ConfigLength = static_cast<uint16_t>(std::min(ring->ConfigLength, ConfigLengthMax));
        dev->ConfigAddress = ring->ConfigAddress;
        dev->SetConfigSize(ring->ConfigSize);
        if (ring->MaxRun) dev->MaxRun = *ring->MaxRun;
        dev->NeedIdentity = 0;
    } else if (page1.Result == rrNoDeviceAnswer) {
        dev->SetState(StateDisconnected);
    }
}

void THoster::TakeInventory(THostNode& host, THosterData& data, size_t n) {
    std::vector<TPolledUnit> kept;
    std::array<uint8_t, UnitsPerBatch> pages{};
    n = std::min(n, data.ChangedDevices.size());
    for (size_t i = 0; i < n; ++i) {
        TPolledUnit unit = data.ChangedDevices[i];
        TDeviceNode& dev = *unit.Device;
        const TRequestRecord& record = data.Requests[i]->Record;
        if (record.Result != rrOk && record.Result != rrNoDeviceAnswer) continue;
        bool more = false;
        if (record.Result == rrOk) {
            // A length that is not a whole number of records leaves a byte
            // after the last one: more pages follow.
            more = record.RR.RLen % InventoryRecordLength != 0;
            size_t taken = 0;
            for (const InventoryRecord& r :
                 ParseInventoryAnswer(record.RR.RData.data(), record.RR.RLen)) {
                if (data.InventoryPages[i] >= InventoryRecordsMax) break;
                ++data.InventoryPages[i];
                ++taken;
                if (r.InUse()) AddInventory(dev, r);
            }
            if (data.InventoryPages[i] >= InventoryRecordsMax) more = false;
            // An answer that asks for more but brings no record makes no
            // progress: a failed try.
            if (more && taken == 0 && ++unit.Tries >= UnitTriesMax) continue;
        }
        if (more) {
            pages[kept.size()] = data.InventoryPages[i];
            kept.push_back(std::move(unit));
            continue;
        }
        if (dev.EuKind.load() == 0 && dev.GetMemoryReadAddress() != 0)
            data.MemReadDevices.push_back({unit.Device, 0});
        else
            dev.SetInventoryStale(0);
    }
    for (size_t i = n; i < data.ChangedDevices.size(); ++i)
        kept.push_back(std::move(data.ChangedDevices[i]));
    data.ChangedDevices = std::move(kept);
    data.InventoryPages = pages;
    if (!data.ChangedDevices.empty()) return;
    if (!data.MemReadDevices.empty()) {
        data.SubState = rsMemoryRead;
        return;
    }
    data.SubState = rsQuery;
    host.InventoryChanged = 1;
}

void THoster::TakeMemoryReads(THostNode& host, THosterData& data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const std::shared_ptr<TDeviceNode> dev = data.BatchUnits[i];
        const TRequestRecord& record = data.Requests[i]->Record;
        bool done = false;
        if (record.Result == rrOk) {
            dev->EuKind = 2;
            if (record.RR.RLen == 1) {
                dev->EuKind = (record.RR.RData[0] & 0x02) ? 4 : 3;
                dev->SetInventoryStale(0);
                done = true;
            }
        } else if (record.Result == rrNoDeviceAnswer) {
            dev->SetInventoryStale(0);
            done = true;
        }
        if (done) {
            RemoveUnit(data.MemReadDevices, dev.get());
            continue;
        }
        TPolledUnit* unit = FindUnit(data.MemReadDevices, dev.get());
        if (!unit || ++unit->Tries < UnitTriesMax) continue;
        // Given up: the unknown kind and the stale inventory make the next
        // scan read the unit again.
        dev->EuKind = 0;
        RemoveUnit(data.MemReadDevices, dev.get());
    }
    if (!data.MemReadDevices.empty()) return;
    data.SubState = rsQuery;
    host.InventoryChanged = 1;
}

// The device monitor: the poll list of read runs and the "Monitoring"
// thread that reads them in rotation, six at a time, and copies the answers
// into the device nodes' configuration images.
//
// Threads: the GUI thread calls AddItems and RemoveItems; the tree calls
// RemoveDevice from a node's Free, holding the tree's mutex; the monitor
// thread fills its slots, posts them to the Connection thread and copies the
// answers. ListLock guards PollList only; it is held while the runs are
// taken and answers copied, never while the answers are awaited, and never
// while the tree's mutex is taken or a node may be destroyed (the tree takes
// ListLock under its mutex). A slot's record belongs to the Connection
// thread from its post until its completion event is set.

#include "DeviceMonitor.h"

#include "CommandSender.h"
#include "Event.h"
#include "MStruct.h"
#include "datatree.h"

#include <algorithm>
#include <array>

std::shared_ptr<TDeviceMonitor> DeviceMonitor;

// One reusable read: the run it was filled from and the request carrying it.
struct TMonitorSlot {
    TMonitorQuery Query;
    TRequestRecord Record;
    platform::Event Done{true, false};
};

struct TMonitorSlots {
    std::array<TMonitorSlot, TDeviceMonitor::SlotCount> Items;
};

namespace {

constexpr uint8_t ReadCommand = 'P';
constexpr uint32_t PassPauseMs = 10;
constexpr uint32_t MaxShelf = 255;

bool SameRun(const TMonitorQuery& entry, const TDeviceNodeBase* node, uint16_t offset,
             uint8_t length) {
    return entry.Node.get() == node && entry.Offset == offset && entry.Length == length;
}

// Slot sets whose records were still with the Connection thread when the
// monitor stopped. The Connection thread writes into a record and sets its
// event until it completes it, so such a set must never be freed; the list
// keeps it reachable.
std::mutex ParkedLock;
std::vector<std::unique_ptr<TMonitorSlots>>* Parked = nullptr;

void Park(std::unique_ptr<TMonitorSlots> slots) {
    for (TMonitorSlot& slot : slots->Items)
        slot.Query.Node.reset();
    std::lock_guard<std::mutex> guard(ParkedLock);
    if (!Parked) Parked = new std::vector<std::unique_ptr<TMonitorSlots>>;
    Parked->push_back(std::move(slots));
}

void Post(std::span<TMonitorSlot> slots) {
    std::vector<TRequestRecord*> records;
    records.reserve(slots.size());
    for (TMonitorSlot& slot : slots) {
        slot.Done.Reset();
        records.push_back(&slot.Record);
    }
    PostRequests(records);
}

bool AllDone(TMonitorSlots& slots, size_t n) {
    return std::all_of(slots.Items.begin(), slots.Items.begin() + n,
                       [](const TMonitorSlot& slot) { return slot.Done.IsSet(); });
}

} // namespace

TDeviceMonitor::TDeviceMonitor() : TThreadBase("Monitoring") {}

TDeviceMonitor::~TDeviceMonitor() {
    Destroy();
}

void TDeviceMonitor::AddItems(const TTabRanges& ranges,
                              const std::shared_ptr<TDeviceNodeBase>& node) {
    if (!node) return;
    std::lock_guard<std::mutex> guard(ListLock);
    for (const TTabRange& range : ranges)
        PollList.push_back({node, range.Start, range.Length});
}

void TDeviceMonitor::RemoveItems(const TTabRanges& ranges, const TDeviceNodeBase& node) {
    // Let go after the lock: the last reference frees the node.
    TMonitorQueryArray removed;
    std::lock_guard<std::mutex> guard(ListLock);
    for (const TTabRange& range : ranges) {
        auto it = std::find_if(PollList.begin(), PollList.end(), [&](const TMonitorQuery& e) {
            return SameRun(e, &node, range.Start, range.Length);
        });
        if (it == PollList.end()) continue;
        removed.push_back(std::move(*it));
        *it = std::move(PollList.back());
        PollList.pop_back();
    }
}

void TDeviceMonitor::RemoveDevice(const TDeviceNodeBase& node) {
    TMonitorQueryArray removed;
    std::lock_guard<std::mutex> guard(ListLock);
    for (size_t i = 0; i < PollList.size();) {
        if (PollList[i].Node.get() != &node) {
            ++i;
            continue;
        }
        removed.push_back(std::move(PollList[i]));
        PollList[i] = std::move(PollList.back());
        PollList.pop_back();
    }
}

void TDeviceMonitor::WatchTree(TTreeContext& tree) {
    std::weak_ptr<TDeviceMonitor> monitor =
        std::static_pointer_cast<TDeviceMonitor>(shared_from_this());
    std::lock_guard<std::recursive_mutex> guard(tree.Mutex);
    tree.RemoveFromMonitor = [monitor](TDeviceNodeBase& node) {
        if (auto alive = monitor.lock()) alive->RemoveDevice(node);
    };
}

bool TDeviceMonitor::Contains(const TDeviceNodeBase& node) const {
    std::lock_guard<std::mutex> guard(ListLock);
    return std::any_of(PollList.begin(), PollList.end(),
                       [&](const TMonitorQuery& e) { return e.Node.get() == &node; });
}

TMonitorQueryArray TDeviceMonitor::Snapshot() const {
    std::lock_guard<std::mutex> guard(ListLock);
    return PollList;
}

void TDeviceMonitor::InitRequest(TRequestRecord& record, platform::Event& done) {
    record = TRequestRecord{};
    record.Event = &done;
}

bool TDeviceMonitor::BuildReadRequest(const TMonitorQuery& query, TRequestRecord& record) {
    const TDeviceNodeBase& node = *query.Node;
    const uint32_t shelf = node.GetShelf();
    AddressRequest(node, record);
    record.Timeout = Config.UdpTimeout;
    const uint8_t sysNo = node.SysNo.load();
    const uint8_t data[] = {static_cast<uint8_t>(query.Offset),
                            static_cast<uint8_t>(query.Offset >> 8), query.Length, sysNo};
    const size_t length = sysNo == 0 ? 3 : 4;
    SetRequest(record.RR, ReadCommand, static_cast<uint8_t>(node.GetSlot()),
               std::span(data, length));
    return shelf <= MaxShelf;
}

// Fills up to six slots from the list in rotation; the number filled.
size_t TDeviceMonitor::FillSlots(TMonitorSlots& slots, size_t& next) {
    std::array<TMonitorQuery, SlotCount> runs;
    size_t n = 0;
    {
        std::lock_guard<std::mutex> guard(ListLock);
        if (next >= PollList.size()) next = 0;
        n = std::min(PollList.size(), SlotCount);
        for (size_t j = 0; j < n; ++j) {
            runs[j] = PollList[next];
            next = (next + 1) % PollList.size();
        }
    }
    // Addressing reads the tree (a unit's host, a system's parent): not
    // under ListLock.
    for (size_t j = 0; j < n; ++j) {
        TMonitorSlot& slot = slots.Items[j];
        slot.Query = std::move(runs[j]);
        // A fresh record each pass: nothing of an earlier reply is left.
        InitRequest(slot.Record, slot.Done);
        if (!BuildReadRequest(slot.Query, slot.Record)) slot.Record.Address = 0;
    }
    return n;
}

// Waits for every posted record; false when the stop came first.
bool TDeviceMonitor::AwaitSlots(TMonitorSlots& slots, size_t n) {
    for (size_t j = 0; j < n; ++j) {
        const int which = platform::WaitAny({&slots.Items[j].Done, &StopEvent}, platform::Infinite);
        if (which != 0) return false;
        slots.Items[j].Record.Posted = 0;
    }
    return true;
}

bool TDeviceMonitor::Listed(const TMonitorQuery& query) const {
    return std::any_of(PollList.begin(), PollList.end(), [&](const TMonitorQuery& e) {
        return SameRun(e, query.Node.get(), query.Offset, query.Length);
    });
}

void TDeviceMonitor::CopyAnswers(TMonitorSlots& slots, size_t n) {
    std::lock_guard<std::mutex> guard(ListLock);
    for (size_t j = 0; j < n; ++j) {
        const TMonitorQuery& query = slots.Items[j].Query;
        const TRequestRecord& record = slots.Items[j].Record;
        if (record.Result != rrOk || record.RR.RLen == 0) continue;
        if (query.Node->Released() || !Listed(query)) continue;
        // A run that no longer fits the image (it was resized) is dropped.
        if (query.Offset + query.Length > query.Node->ConfigSize.load()) continue;
        const size_t count = std::min<size_t>(record.RR.RLen, query.Length);
        if (!query.Node->WriteData(query.Offset, std::span(record.RR.RData.data(), count)))
            continue;
        query.Node->Updated.store(1);
    }
}

void TDeviceMonitor::Execute() {
    TThreadBase::Execute();
    auto slots = std::make_unique<TMonitorSlots>();
    size_t next = 0;
    while (!StopEvent.Wait(PassPauseMs)) {
        const size_t n = FillSlots(*slots, next);
        if (n == 0) continue;
        Post(std::span(slots->Items.data(), n));
        if (!AwaitSlots(*slots, n)) {
            if (!AllDone(*slots, n)) Park(std::move(slots));
            return;
        }
        CopyAnswers(*slots, n);
        // Once no page polls a node, nothing here may keep it (and its
        // image) alive: the slots hold their nodes for one pass only. Not
        // under ListLock, since the last reference frees the node.
        for (size_t j = 0; j < n; ++j)
            slots->Items[j].Query.Node.reset();
        Passes.fetch_add(1);
    }
}

#pragma once

// The "Monitoring" thread: one poll list of read runs for every device whose
// surface page is shown. It reads up to six runs at a time in rotation with
// RR 'P' requests through the Connection thread and copies each answer into
// the device node's configuration image, raising the node's Updated flag.
//
// Threads: the GUI thread adds and removes runs; the tree removes a device
// as it frees its node (WatchTree); the monitor thread reads and copies.
// ListLock guards the poll list only, and is never held while answers are
// awaited. The list holds shared references, so a listed node stays valid.

#include "RRProtocol.h"
#include "ThreadBase.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class TDeviceNodeBase;
struct TMonitorSlots;
struct TTreeContext;

// One read run of a surface page: Length bytes of the configuration image
// from Start.
struct TTabRange {
    uint16_t Start = 0;
    uint8_t Length = 0;
    bool operator==(const TTabRange&) const = default;
};
using TTabRanges = std::vector<TTabRange>;

// One entry of the poll list; the same run may be listed once per
// registration.
struct TMonitorQuery {
    std::shared_ptr<TDeviceNodeBase> Node;
    uint16_t Offset = 0;
    uint8_t Length = 0;
};
using TMonitorQueryArray = std::vector<TMonitorQuery>;

class TDeviceMonitor : public TThreadBase {
public:
    static constexpr size_t SlotCount = 6;

    TDeviceMonitor();
    ~TDeviceMonitor() override;

    // Appends one entry per range, in range order.
    void AddItems(const TTabRanges& ranges, const std::shared_ptr<TDeviceNodeBase>& node);
    // Per range, removes the first entry equal to {node, start, length}.
    void RemoveItems(const TTabRanges& ranges, const TDeviceNodeBase& node);
    // Removes every entry of the node.
    void RemoveDevice(const TDeviceNodeBase& node);
    // True while the node has an entry in the poll list.
    bool Contains(const TDeviceNodeBase& node) const;
    // A copy of the poll list, for tests and diagnostics.
    TMonitorQueryArray Snapshot() const;
    // Passes that posted their reads, for tests and diagnostics.
    uint64_t PassCount() const { return Passes.load(); }
    // Every device node the tree frees leaves the poll list first. The tree
    // holds the monitor weakly, so either may go first.
    void WatchTree(TTreeContext& tree);

    // A zeroed record that completes by setting done.
    static void InitRequest(TRequestRecord& record, platform::Event& done);
    // Fills the record's destination and its 'P' read of the query's run.
    // False when the node's shelf cannot be a port (the record then has no
    // address and fails at once).
    static bool BuildReadRequest(const TMonitorQuery& query, TRequestRecord& record);

protected:
    void Execute() override;

private:
    size_t FillSlots(TMonitorSlots& slots, size_t& next);
    bool AwaitSlots(TMonitorSlots& slots, size_t n);
    bool Listed(const TMonitorQuery& query) const;
    void CopyAnswers(TMonitorSlots& slots, size_t n);

    mutable std::mutex ListLock;
    TMonitorQueryArray PollList;
    std::atomic<uint64_t> Passes{0};
};

// The one device monitor, alive while the main window monitors (created by
// StartMonitoring, freed by the shutdown thread).
extern std::shared_ptr<TDeviceMonitor> DeviceMonitor;

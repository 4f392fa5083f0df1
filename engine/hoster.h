#pragma once

// The "Hoster" thread: the polling sessions of every host (login, init,
// running, logout) and their per-host data. The GUI thread only adds hosts
// (under HostListLock); a session's data belongs to the polling thread.

#include "Clock.h"
#include "DeviceEvent.h"
#include "Event.h"
#include "RRProtocol.h"
#include "ThreadBase.h"
#include "datatree.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

class TTreeView;

enum TSessionState : uint8_t {
    ssLogin = 0,
    ssInit = 1,
    ssRunning = 2,
    ssLogout = 3,
};

enum TRunSubState : uint8_t {
    rsQuery = 0,
    rsNewDevices = 1,
    rsInventory = 2,
    rsMemoryRead = 3,
};

// Session timing, in milliseconds of the polling clock.
inline constexpr uint64_t LoginRetryMs = 5000;
inline constexpr uint64_t ScanPeriodMs = 1000;
// Extra reply time per record index of a request batch sent to units.
inline constexpr uint32_t UnitTimeoutStepMs = 200;
inline constexpr uint32_t EventChunkSize = 243;
inline constexpr int32_t EventReadsBacklog = 10;
inline constexpr int32_t EventReadsDrained = 1;
// Failed tries after which a unit is left alone until the next scan.
inline constexpr uint8_t UnitTriesMax = 3;
// Inventory records read from one unit at most.
inline constexpr uint8_t InventoryRecordsMax = 255;
// Record counts of the session steps.
inline constexpr size_t LoginRecords = 1;
inline constexpr size_t InitRecords = 3;
inline constexpr size_t RunningRecords = 18;
inline constexpr size_t ScanRecords = 8;
inline constexpr size_t NewDevicesPerBatch = 4;
inline constexpr size_t UnitsPerBatch = 8;

inline constexpr const char* QueryingName = "Querying...";
inline constexpr const char* InventoryFileName = "inventory.txt";
inline constexpr const char* RackInventoryFileName = "btinventory.txt";

// One request record of a session with its own completion event.
struct TSessionRequest {
    TSessionRequest() { Record.Event = &Done; }
    TSessionRequest(const TSessionRequest&) = delete;
    TSessionRequest& operator=(const TSessionRequest&) = delete;

    TRequestRecord Record;
    platform::Event Done{true, false};
};

// A unit waiting in one of the running phase's lists, with the number of
// its failed tries since the last scan.
struct TPolledUnit {
    std::shared_ptr<TDeviceNode> Device;
    uint8_t Tries = 0;
};

// The polling record of one host. Touched only by the polling thread once
// AddHost has returned, except State, which the host node reads.
struct THosterData : THosterDataBase {
    int32_t BatchCount = 0;
    int32_t EventReadsPerRound = EventReadsBacklog;
    std::vector<TPolledUnit> NewDevices;
    std::vector<TPolledUnit> ChangedDevices;
    std::vector<TPolledUnit> MemReadDevices;
    std::array<uint8_t, UnitsPerBatch> InventoryPages{};
    uint8_t SubState = rsQuery;
    // Clock time of the last login request; empty: none since the session
    // (re)started, so the next one is due at once.
    std::optional<uint64_t> LastLoginTry;
    // The element manager refused the login: no further try until a
    // re-login request or a new session.
    bool LoginRefused = false;
    uint64_t LastReply = 0;
    // Empty: no scan processed in this running phase.
    std::optional<uint64_t> LastScan;
    std::vector<std::unique_ptr<TSessionRequest>> Requests;
    // The units that the batch in flight asks, by record order.
    std::vector<std::shared_ptr<TDeviceNode>> BatchUnits;
    uint32_t EventBufCount = 0;
    std::array<uint8_t, EventBufSize> EventBuf{};
    // Ring pointer of EventBuf[0]: what the event worker saves once every
    // frame before it is on disk.
    uint32_t EventBufPtr = 0;
    // The pointer last handed to the event worker; empty: none yet.
    std::optional<uint32_t> MarkedEventPtr;
};

// Tells whether the answer of record index of a completed batch passed its
// checks; one that did not counts as not answered.
using TAnswerCheck = std::function<bool(size_t index)>;

// Hands request records to the carrier of requests (the Connection thread).
using TRequestPoster = std::function<bool(std::span<void* const> records)>;

// The "Hoster" thread: one session per host, in round-robin passes. It
// never waits for the network: each step sends a batch of requests or, in a
// later pass, takes the completed batch's answers.
class THoster : public TThreadBase {
public:
    // Without a poster, requests go to the global Connection as it is when
    // the hoster is created; without an event worker, events go to the
    // global EventWorker.
    explicit THoster(platform::Clock& clock = platform::SystemClock(), TRequestPoster poster = {},
                     std::shared_ptr<TDeviceEvent> events = nullptr);
    ~THoster() override;

    // From any thread. Nothing (the host is not polled) once the thread has
    // ended. A host that is already polled keeps its record.
    std::shared_ptr<THosterData> AddHost(const std::shared_ptr<THostNode>& host);
    // Lets the thread start its passes over the tree's hosts; until then it
    // waits (a stop request also ends the wait).
    void StartPolling(TDataTree* tree);
    // True once the thread has logged every host out and returned.
    bool Ended() const { return Ended_.load(); }
    size_t HostCount();

    // One polling pass; true when the thread is to end. The thread runs
    // passes in a loop; tests run them one by one without the thread.
    bool RunPass();
    // Deletes the inventory files and prepares their headers; the thread
    // does it before its first pass.
    void PrepareInventoryFiles();
    // The pause at the end of a pass while not stopping.
    void SetPassPauseMs(uint32_t ms) { PassPauseMs = ms; }

    // Session steps, by the polling thread only.
    void DoLogin(THostNode& host, THosterData& data);
    void DoInit(THostNode& host, THosterData& data);
    void DoRunning(THostNode& host, THosterData& data);
    bool DoLogout(THostNode& host, THosterData& data);

    void InitRequests(const THostNode& host, THosterData& data, uint8_t port, size_t count);
    bool SendRequests(THosterData& data, size_t n);
    bool RequestsDone(THosterData& data);
    void FreeRequest(THosterData& data, size_t index);
    void FreeRequests(THosterData& data);
    bool CheckResults(THostNode& host, THosterData& data, const TAnswerCheck& answered = {});
    void BuildSetTimeRequest(TRequestRecord& record);

    // The pointer after one chunk read at pointer: the offset wraps at the
    // ring size and the lap then runs on (after 255 comes 128).
    static uint32_t NextEventPtr(uint32_t pointer, uint32_t ringSize);
    // The pointer bytes after pointer, by the same rule.
    static uint32_t AdvanceEventPtr(uint32_t pointer, uint32_t bytes, uint32_t ringSize);
    // The ring pointer to queue with the frames of a parse of the host's
    // event buffer, which held bytes before and keeps kept after it: the
    // pointer of the buffer's first byte moves past what was taken. Empty
    // when it has not moved since the pointer last queued.
    static std::optional<uint32_t> MarkAfterParse(THosterData& data, size_t held, uint32_t kept,
                                                  uint32_t ringSize);

protected:
    void Execute() override;

private:
    struct THostEntry {
        std::shared_ptr<THostNode> Host;
        std::shared_ptr<THosterData> Data;
    };

    uint64_t Now() const { return Clock.NowMs(); }
    bool HostAt(size_t index, THostEntry& entry);
    void RemoveHostAt(size_t index);
    void ReleaseRemainingHosts();
    void VisitHost(THostNode& host, THosterData& data, bool& removed);
    void SetSessionState(THosterData& data, uint8_t state);
    void RestartLogin(THosterData& data);
    void AddLocalEvent(THostNode& host, uint8_t code);

    void DoQuery(THostNode& host, THosterData& data);
    void SendQuery(THostNode& host, THosterData& data);
    bool QueryAnswerValid(const THostNode& host, const THosterData& data, size_t index,
                          size_t scans) const;
    void ProcessScan(THostNode& host, THosterData& data);
    void ProcessEvents(THostNode& host, THosterData& data, size_t first, size_t count);
    // The unit steps: one skeleton, three sets of requests and answers.
    struct TUnitStep;
    void RunUnitStep(THostNode& host, THosterData& data, const TUnitStep& step);
    void DoNewDevices(THostNode& host, THosterData& data);
    void PrepareIdentity(THosterData& data, size_t unit, TDeviceNode& dev) const;
    void TakeIdentities(THostNode& host, THosterData& data, size_t units);
    void TakeIdentity(THosterData& data, size_t unit);
    void DoInventory(THostNode& host, THosterData& data);
    void PrepareInventory(THosterData& data, size_t unit, TDeviceNode& dev) const;
    void TakeInventory(THostNode& host, THosterData& data, size_t n);
    void DoMemoryRead(THostNode& host, THosterData& data);
    void DropUnitsWithoutAddress(THosterData& data);
    void PrepareMemoryRead(THosterData& data, size_t unit, TDeviceNode& dev) const;
    void TakeMemoryReads(THostNode& host, THosterData& data, size_t n);

    void PrepareRecord(TRequestRecord& record, uint8_t port, uint32_t timeout) const;
    // A request to one unit of a batch, at the given index of the batch.
    void PrepareUnitRequest(TRequestRecord& record, const TDeviceNode& dev, size_t index,
                            uint8_t command, std::span<const uint8_t> payload) const;
    void WriteInventoryFiles();
    void ShowEventTime(uint32_t longestTimeLeft);

    platform::Clock& Clock;
    TRequestPoster Poster;
    std::shared_ptr<TDeviceEvent> Events;
    std::atomic<TDataTree*> Tree{nullptr};
    platform::Event Started{true, false};
    std::atomic<bool> Ended_{false};
    uint32_t PassPauseMs = 5;

    // Guards Hosts and Closed.
    std::mutex HostListLock;
    std::vector<THostEntry> Hosts;
    bool Closed = false;

    // Thread state.
    size_t Count = 0;
    bool Stopping = false;
};

// The one polling thread, alive from StartHostPolling to StopHostPolling.
extern std::shared_ptr<THoster> Hoster;

// Creates Hoster, then DataTree (its hosts get the credentials and are
// handed to Hoster), then lets Hoster poll. False when nothing could be
// started.
bool StartHostPolling(std::shared_ptr<TTreeView> view, const std::string& userName,
                      const std::string& password);
// Stops Hoster and DeviceMonitor side by side (every host logs out first),
// waiting as long as they take, and frees them. True when Hoster ended its
// work (or none ran), so the tree is no longer in use.
bool StopPollingThreads();
// StopPollingThreads, then frees DataTree, which saves the nodes. Does
// nothing for what is not running.
void StopHostPolling();
// Frees the tree, which saves every node. A tree that a thread may still use
// (hosterEnded false) is kept; its nodes save their states all the same.
void ReleaseDataTree(std::unique_ptr<TDataTree>& tree, bool hosterEnded);

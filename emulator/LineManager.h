#pragma once

#include "EventRing.h"
#include "Manager.h"
#include "ManagerRecords.h"
#include "PortHandler.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

class CRRSerial;

// A small set of rack or slot numbers served in turn.
class RoundRobinSet {
public:
    static constexpr uint8_t None = 0xFF;

    explicit RoundRobinSet(uint8_t items = 16) : Items(items) {}

    // The next item in turn; None when empty.
    uint8_t PickNext();
    // Removes the item last picked (the last item moves into its place).
    uint8_t TakeCurrent();
    // Removes value the same way; None when absent.
    uint8_t Remove(uint8_t value);
    // Adds value unless it is there already or the set is full.
    bool Add(uint8_t value);
    bool Contains(uint8_t value) const;
    // The item at the current position; None when empty.
    uint8_t CurrentItem() const;
    // True when the last PickNext ended a full round.
    bool RoundDone() const { return Next == 0; }
    uint8_t Size() const { return Count; }
    uint8_t Capacity() const { return Items; }

private:
    uint8_t Count = 0;
    uint8_t Next = 0;
    uint8_t Current = 0;
    uint8_t Items;
    std::array<uint8_t, 16> Values{};

    uint8_t RemoveAt(uint8_t index);
};

// The element manager's agent on one serial line: it finds the units of the
// racks, keeps their status words, fetches their events into the ring, sets
// their clocks, tells them the management addresses and sends them download
// images. One request at a time, each blocking until answered.
class CLineManager : public CPortHandler {
public:
    static constexpr uint8_t Racks = 16;
    static constexpr uint8_t Slots = 14;
    static constexpr size_t EventBufferSize = 512;

    struct UnitRecord {
        uint16_t Status = 0;
        uint8_t Address = 0;
        uint8_t FailCount = 0;
        uint8_t MaxAnswer = 0;
        uint32_t TimeOffset = 0;
        uint32_t NextQuery = 0;
        vessik::FrameIdentity Identity{};
        uint32_t ReadPointer = 0;
        uint16_t EventCount = 0;
        std::array<uint8_t, EventBufferSize> EventBuffer{};
    };

    CLineManager(CManager& manager, LogSurface* logger, CRRSerial& line, uint8_t port);
    ~CLineManager() override;

    int Start(std::string prefix) override;
    int Stop() override;

    // Sets one unit's clock, or every unit's with address 0; 0 = success.
    int SetUnitTime(uint8_t address);
    // Takes the unit whose 'O' answer this is, found while rack was being
    // probed; its address, or 0 when not taken.
    uint8_t AddUnit(std::span<const uint8_t> answer, uint8_t rack);
    void RemoveUnit(uint8_t rack, uint8_t slot);
    void ParseUnitEvents(UnitRecord& unit);
    // Announces the job's start (1) or end (2) to its units.
    void SendAddressSet(uint8_t phase);

    // Written by the element manager's request thread.
    void RequestTimePush() { TimePush = 1; }
    void RequestServerIpPush() { ServerIpPush = 1; }
    void StartJob(const DownloadJobSpec& job);
    void StopJob();

    // Read by the element manager's request thread.
    uint8_t UnitsFound() const { return UnitsFoundValue.load(); }
    uint16_t StatusEntry(size_t index) const { return UnitStatusTable.at(index).load(); }
    uint32_t JobProgress() const { return JobProgressValue.load(); }
    uint8_t JobState() const;
    uint8_t GetPort() const { return Port; }

private:
    CManager& Manager;
    CRRSerial& Line;
    uint8_t Port;
    RRItem Request;

    uint8_t QueryCredit = 0;
    uint8_t ScanCredit = 0;
    std::atomic<uint8_t> UnitsFoundValue{0};
    uint8_t ScanPhase = 0;
    std::atomic<uint8_t> TimePush{0};
    std::atomic<uint8_t> ServerIpPush{0};
    std::atomic<uint8_t> ManagerIpPush{0};
    uint32_t ServerIpWait = 0;
    uint32_t ManagerIpWait = 0;
    uint32_t PollDelay = 2;

    RoundRobinSet RacksToScan{Racks};
    RoundRobinSet RacksProbing{Racks};
    RoundRobinSet RacksWithUnits{Racks};
    std::array<RoundRobinSet, Racks> Unfound;
    std::array<RoundRobinSet, Racks> Found;
    std::array<uint32_t, Racks> RackRetry{};
    std::array<std::array<UnitRecord, Slots>, Racks> Units{};
    std::array<std::atomic<uint16_t>, vessik::StatusTableEntries> UnitStatusTable;

    // The job: its fields are written by the element manager's thread and
    // read here, both under JobLock; the state is set last.
    mutable std::mutex JobLock;
    DownloadJobSpec Job;
    uint64_t JobTick = 0;
    uint8_t JobStateValue = 0;
    std::atomic<uint32_t> JobProgressValue{0};

    int ThreadProc();
    void ResetState();
    void Cycle();
    void DownloadStep();
    void SendChunk(const uint8_t* payload, uint8_t length, bool wrapped);
    void SendAddressList(const uint8_t* addresses, size_t count, uint8_t phase, uint8_t subAddress);
    void Broadcasts();
    void SendIpText(uint8_t kind, std::span<const uint8_t> text);
    bool EventQuery();
    void QueryUnit(uint8_t rack, uint8_t slot);
    void QueryFailed(uint8_t rack, uint8_t slot);
    void TakeEvents(UnitRecord& unit, std::span<const uint8_t> bytes);
    void ScanStep();
    void ProbeRack();
    void ProbeSlot();
    // The ring information of a unit; nothing when it did not answer whole.
    std::optional<vessik::RingInfoRecord> ReadRingInfo(uint8_t address);
    // The answer data of the last transaction; empty when not whole.
    std::span<const uint8_t> AnswerData() const;
    void SetStatus(uint8_t rack, uint8_t slot, uint16_t status);
    uint16_t UnitPosition(const UnitRecord& unit) const;
};

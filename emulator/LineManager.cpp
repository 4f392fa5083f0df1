// CLineManager, the element manager's agent on one serial line: the rack and
// slot scan, the event queries that fill the ring, the clock and address
// broadcasts, and the download job's announcements and chunks; and the
// RoundRobinSet that turns over racks and slots.
//
// Threads: the line manager's own thread runs the cycle and is the only one
// to touch the scan sets, the unit records and its request item, which it
// hands to the serial line's port thread and waits for. The element
// manager's request thread sets the push flags and the job: the flags,
// UnitsFound, Progress and the status table are atomics; JobLock guards the
// job and its state. The serial line's queue lock guards the hand-off.

#include "LineManager.h"

#include "RRSerial.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace {

using namespace vessik;

// Line manager requests go on the serial line's second queue.
constexpr uint8_t OwnQueue = 1;

// Command bytes on the line. 'O' without data asks a unit for its address and identity; 'O' with
// page 1 asks for its ring info. 't' sets one unit's clock and 0xF4 sets every unit's clock. 'A'
// reads events from a pointer. 0xC0 wraps a sub-address and an inner command such as 0xE4 (chunk)
// or 0xC4 (address set).
constexpr uint8_t CmdReadInfo = 'O';
constexpr uint8_t CmdSetTime = 't';
constexpr uint8_t CmdReadEvents = 'A';
constexpr uint8_t CmdBroadcastTime = 0xF4;
constexpr uint8_t CmdBroadcastIp = 0xE5;
constexpr uint8_t CmdChunk = 0xE4;
constexpr uint8_t CmdAddressSet = 0xC4;
constexpr uint8_t CmdWrapped = 0xC0;

// Failures in a row that a found unit may have before it is dropped.
constexpr uint8_t UnitFailures = 2;
constexpr uint32_t QueryInterval = 2;
constexpr uint32_t IpPushWait = 2;
// Up to this uptime in seconds only the scan runs: no broadcasts and no event queries.
constexpr uint32_t QuietUptime = 20;
constexpr uint32_t PollDelayIdle = 2;
// While a download is being announced, racks wait this many seconds instead of PollDelayIdle
// before they are probed again.
constexpr uint32_t PollDelayAnnouncing = 5;
// A pause this long between job steps starts the announcements again.
constexpr uint64_t JobRestartMs = 500;
// The job state counts down from 4. States 4, 3 and 2 each send one announcement (address set,
// phase 1), state 1 sends chunks, and 0 means no job.
constexpr uint8_t JobAnnounce = 4;
constexpr size_t AddressListSize = 20;
// Event bytes kept while none of them form a record.
constexpr size_t EventKeep = 250;

// Milliseconds the serial line waits for each kind of request (the pause
// after a broadcast, which no unit answers).
constexpr uint16_t UnitRequestMs = 60;
constexpr uint16_t EventReadMs = 150;
constexpr uint16_t BroadcastPauseMs = 10;
constexpr uint16_t PlainChunkPauseMs = 30;

// A unit's line address: rack in the high nibble, slot in the low one; its
// position code puts the port number above the address.
constexpr uint8_t SlotsPerRackCode = 16;
// Example: port 2, rack 3, slot 5 gives address 0x35 and position 0x0235.
constexpr uint16_t PortPositionFactor = 256;
uint8_t UnitAddress(uint8_t rack, uint8_t slot) {
    return static_cast<uint8_t>(rack * SlotsPerRackCode + slot);
}

// Unit state events: found, lost.
constexpr uint16_t UnitFoundCode = 2;
constexpr uint16_t UnitLostCode = 3;

// The set-IP broadcast: two zero bytes, the kind, and the address text.
constexpr size_t IpTextSize = 16;
constexpr size_t IpPayloadSize = 3 + IpTextSize;

} // namespace

// Next is taken modulo Count because removals shrink the set. Example: with Values 4 7 9 and Next
// 2, this returns 9, sets Current to 2 and Next to 0.
uint8_t RoundRobinSet::PickNext() {
    if (Count == 0) return None;
    Current = static_cast<uint8_t>(Next % Count);
    Next = static_cast<uint8_t>((Next + 1) % Count);
    return Values[Current];
}

uint8_t RoundRobinSet::RemoveAt(uint8_t index) {
    // The last value moves into the hole, so order is not kept and Current may afterwards name the
    // moved value. index must be below Count.
    const uint8_t value = Values[index];
    Values[index] = Values[Count - 1];
    --Count;
    if (Count != 0) {
        Next = static_cast<uint8_t>(Next % Count);
        Current = static_cast<uint8_t>(Current % Count);
    }
    return value;
}

uint8_t RoundRobinSet::TakeCurrent() {
    if (Count == 0) return None;
    return RemoveAt(static_cast<uint8_t>(Current % Count));
}

uint8_t RoundRobinSet::Remove(uint8_t value) {
    for (uint8_t i = 0; i < Count; ++i)
        if (Values[i] == value) return RemoveAt(i);
    return None;
}

bool RoundRobinSet::Add(uint8_t value) {
    // A value is refused when the set is full or already holds it, so the set holds distinct
    // values.
    if (Count >= Items || Count >= Values.size() || Contains(value)) return false;
    Values[Count++] = value;
    return true;
}

bool RoundRobinSet::Contains(uint8_t value) const {
    return std::find(Values.begin(), Values.begin() + Count, value) != Values.begin() + Count;
}

uint8_t RoundRobinSet::CurrentItem() const {
    return Count == 0 ? None : Values[Current % Count];
}

CLineManager::CLineManager(CManager& manager, LogSurface* logger, CRRSerial& line, uint8_t port)
    : CPortHandler(logger), Manager(manager), Line(line), Port(port) {
    AddQueue(2);
    for (auto& entry : UnitStatusTable)
        entry.store(NoUnitStatus);
}

CLineManager::~CLineManager() {
    StopThread("\t");
}

int CLineManager::Start(std::string) {
    Log("\n\tStart port manager for %s", Line.GetName());
    return StartThread([this](CPortHandler&) { return ThreadProc(); }, "\t");
}

int CLineManager::Stop() {
    Log("\n\tStop port manager for %s", Line.GetName());
    StopThread("\t");
    return 1;
}

void CLineManager::StartJob(const DownloadJobSpec& job) {
    std::lock_guard lock(JobLock);
    Job = job;
    // Progress starts from the job's own value, so a job can resume part-way through its image.
    // The tick starts now, so the first announcement waits one Period.
    JobProgressValue = job.Progress;
    JobTick = Manager.Ticks().NowMs();
    JobStateValue = JobAnnounce;
}

void CLineManager::StopJob() {
    std::lock_guard lock(JobLock);
    JobStateValue = 0;
}

uint8_t CLineManager::JobState() const {
    std::lock_guard lock(JobLock);
    return JobStateValue;
}

void CLineManager::ResetState() {
    // Each start of the thread begins with nothing found: every rack waits for a rack probe, and
    // slots 1 to Slots of every rack are unfound.
    Request = RRItem{};
    Request.Kind = 1;
    Request.Timeout = UnitRequestMs;
    Request.ReplyTo = this;
    Request.ReplyQueue = 0;
    QueryCredit = ScanCredit = 0;
    UnitsFoundValue = 0;
    ScanPhase = 0;
    TimePush = ServerIpPush = ManagerIpPush = 0;
    ServerIpWait = ManagerIpWait = 0;
    RacksToScan = RacksProbing = RacksWithUnits = RoundRobinSet(Racks);
    for (uint8_t r = 0; r < Racks; ++r) {
        RacksToScan.Add(r);
        Unfound[r] = Found[r] = RoundRobinSet(Slots);
        for (uint8_t s = 1; s <= Slots; ++s)
            Unfound[r].Add(s);
    }
    RackRetry.fill(0);
    for (auto& rack : Units)
        rack.fill(UnitRecord{});
    for (auto& entry : UnitStatusTable)
        entry.store(NoUnitStatus);
    PollDelay = PollDelayIdle;
}

int CLineManager::ThreadProc() {
    ResetState();
    while (!QuitEvent().Wait(1)) {
        try {
            Cycle();
        } catch (const std::exception& e) {
            // A frame that did not fit is lost; the line goes on.
            Log("\n\t%s", e.what());
        }
    }
    return 0;
}

void CLineManager::Cycle() {
    DownloadStep();
    // Both credits are renewed only once both are spent, so a cycle runs at most one event query
    // and one scan step.
    if (QueryCredit == 0 && ScanCredit == 0) QueryCredit = ScanCredit = 1;
    if (Manager.Uptime() <= QuietUptime) {
        QueryCredit = 0;
    } else {
        Broadcasts();
        if (!EventQuery()) return;
    }
    ScanStep();
}

std::span<const uint8_t> CLineManager::AnswerData() const {
    // Byte 2 of the answer is the payload length and the payload starts at byte 3. Example: Count
    // 10 with length 7 gives bytes 3 to 9; a length that runs past Count gives an empty span.
    if (Request.Count < 3 || Request.Count > RRItem::DataSize) return {};
    const size_t length = Request.Data[2];
    if (3 + length > Request.Count) return {};
    return {Request.Data + 3, length};
}

uint16_t CLineManager::UnitPosition(const UnitRecord& unit) const {
    return static_cast<uint16_t>(Port * PortPositionFactor + unit.Address);
}

void CLineManager::SetStatus(uint8_t rack, uint8_t slot, uint16_t status) {
    Units[rack][slot - 1].Status = status;
    UnitStatusTable[StatusEntryIndex(rack, slot)] = status;
}

int CLineManager::SetUnitTime(uint8_t address) {
    const uint32_t clock = Manager.Clock();
    // With a clock before EventEpoch nothing is sent and 0 is returned, which callers take as
    // success.
    if (clock < EventEpoch) return 0;
    uint8_t payload[8];
    PutLE32(payload, clock);
    PutLE32(payload + 4, Manager.UtcClockWord());
    Request.Timeout = BroadcastPauseMs;
    const uint8_t command = address == 0 ? CmdBroadcastTime : CmdSetTime;
    return Line.Transact(OwnQueue, Request, address, command, payload, sizeof payload);
}

std::optional<RingInfoRecord> CLineManager::ReadRingInfo(uint8_t address) {
    const uint8_t page = 1;
    Request.Timeout = UnitRequestMs;
    if (Line.Transact(OwnQueue, Request, address, CmdReadInfo, &page, 1) != 0) return std::nullopt;
    return ReadRingInfoRecord(AnswerData());
}

// ---- Download job

void CLineManager::DownloadStep() {
    std::unique_lock lock(JobLock);
    if (JobStateValue == 0) return;
    const uint64_t now = Manager.Ticks().NowMs();
    const uint64_t passed = now >= JobTick ? now - JobTick : 0;
    if (passed < Job.Period) return;
    // After a pause of 500 ms or more, the units are announced to again before any further chunk.
    if (passed >= JobRestartMs) JobStateValue = JobAnnounce;
    if (JobStateValue > 1) {
        --JobStateValue;
        PollDelay = PollDelayAnnouncing;
        // JobLock is released before sending because SendAddressSet takes it itself, and one
        // thread cannot take a std::mutex twice.
        lock.unlock();
        SendAddressSet(1);
    } else {
        // Example: Length 1000, Progress 960 and ChunkSize 64 send the last 40 bytes. The payload
        // is the sub-address and 0xE4 when wrapped, then the target address Base + Progress, then
        // the data.
        const uint32_t n = std::min<uint32_t>(Job.ChunkSize, Job.Length - Job.Progress);
        uint8_t payload[6 + 255] = {};
        size_t at = 0;
        const bool wrapped = Job.SubAddress != 0;
        if (wrapped) {
            payload[at++] = Job.SubAddress;
            payload[at++] = CmdChunk;
        }
        PutLE32(payload + at, Job.Base + Job.Progress);
        at += 4;
        std::memcpy(payload + at, Job.Image + Job.Progress, n);
        at += n;
        Job.Progress += n;
        JobProgressValue = Job.Progress;
        // The last chunk ends the job at once; the address set with phase 2 follows it on the
        // line.
        const bool finished = Job.Progress >= Job.Length;
        if (finished) {
            JobStateValue = 0;
            PollDelay = PollDelayIdle;
        }
        lock.unlock();
        SendChunk(payload, static_cast<uint8_t>(at), wrapped);
        if (finished) SendAddressSet(2);
    }
    lock.lock();
    JobTick = now;
}

void CLineManager::SendChunk(const uint8_t* payload, uint8_t length, bool wrapped) {
    Request.Timeout = wrapped ? BroadcastPauseMs : PlainChunkPauseMs;
    Line.Transact(OwnQueue, Request, 0, wrapped ? CmdWrapped : CmdChunk, payload, length);
}

void CLineManager::SendAddressSet(uint8_t phase) {
    std::array<uint16_t, 16> set;
    uint8_t subAddress = 0;
    {
        std::lock_guard lock(JobLock);
        set = Job.AddressSet;
        subAddress = Job.SubAddress;
    }
    uint8_t list[AddressListSize];
    size_t count = 0;
    for (uint8_t r = 0; r < Racks; ++r) {
        for (uint8_t s = 1; s <= Slots; ++s) {
            // Bit s - 1 of set[r] selects slot s of rack r. Example: set[2] = 0x0005 lists
            // addresses 0x21 and 0x23.
            if ((set[r] & (1u << (s - 1))) == 0) continue;
            list[count++] = UnitAddress(r, s);
            if (count < AddressListSize) continue;
            SendAddressList(list, count, phase, subAddress);
            count = 0;
        }
    }
    if (count > 0) SendAddressList(list, count, phase, subAddress);
}

void CLineManager::SendAddressList(const uint8_t* addresses, size_t count, uint8_t phase,
                                   uint8_t subAddress) {
    Request.Timeout = UnitRequestMs;
    if (subAddress == 0) {
        Line.TransactRoute(OwnQueue, Request, addresses, count, CmdAddressSet, &phase, 1);
        return;
    }
    const uint8_t payload[] = {subAddress, CmdAddressSet, phase};
    Line.TransactRoute(OwnQueue, Request, addresses, count, CmdWrapped, payload, sizeof payload);
}

// ---- Broadcasts of time and addresses

void CLineManager::Broadcasts() {
    if (RacksWithUnits.Size() == 0) return;
    // exchange clears the flag in the same step that reads it, so a push the request thread sets
    // after this point waits for the next cycle instead of being lost.
    if (TimePush.exchange(0) != 0) {
        Log("\nSendtime:%d", Manager.Clock());
        SetUnitTime(0);
    }
    const uint32_t uptime = Manager.Uptime();
    // At most one address broadcast goes out per cycle, the server's first. Each waits until
    // IpPushWait seconds after the last unit was found.
    if (ServerIpPush != 0 && uptime >= ServerIpWait) {
        SendIpText('K', Manager.GetSetIpText());
        Log("\nTrelm Ip Set");
        ServerIpPush = 0;
        ServerIpWait = uptime + IpPushWait;
    } else if (ManagerIpPush != 0 && uptime >= ManagerIpWait) {
        static constexpr char Local[] = "127.0.0.1";
        SendIpText('J', std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(Local),
                                                 sizeof Local - 1));
        Log("\nZelk Ip Set");
        ManagerIpPush = 0;
        ManagerIpWait = uptime + IpPushWait;
    }
}

void CLineManager::SendIpText(uint8_t kind, std::span<const uint8_t> text) {
    uint8_t payload[IpPayloadSize] = {0, 0, kind};
    const auto end = std::find(text.begin(), text.end(), 0);
    const size_t length = std::min<size_t>(static_cast<size_t>(end - text.begin()), IpTextSize);
    std::copy_n(text.begin(), length, payload + 3);
    Request.Timeout = BroadcastPauseMs;
    Line.Transact(OwnQueue, Request, 0, CmdBroadcastIp, payload, sizeof payload);
}

// ---- Event queries

bool CLineManager::EventQuery() {
    if (QueryCredit == 0) return true;
    // The credit is spent even without units: otherwise it would never run
    // out, never be renewed, and the scan would stop.
    --QueryCredit;
    if (RacksWithUnits.Size() == 0) return true;
    const uint8_t rack = RacksWithUnits.CurrentItem();
    const uint8_t slot = Found[rack].PickNext();
    // None comes back only when the current rack has no found units; the cycle then skips its scan
    // step.
    if (slot == RoundRobinSet::None) {
        Log("\nFailed to get next eventquery device");
        return false;
    }
    QueryUnit(rack, slot);
    // Once this rack's set of found units reports RoundDone, the next rack with units becomes
    // current.
    if (Found[rack].Size() > 0 && Found[rack].RoundDone()) RacksWithUnits.PickNext();
    return true;
}

void CLineManager::QueryUnit(uint8_t rack, uint8_t slot) {
    UnitRecord& unit = Units[rack][slot - 1];
    const uint32_t uptime = Manager.Uptime();
    if (unit.NextQuery > uptime) return;
    unit.NextQuery = uptime + QueryInterval;
    // A unit still without a time offset gets its clock set and its ring info read again once the
    // manager's clock is real. A failure here counts as a failed query; on success the ring is
    // read from pointer 0.
    if (unit.TimeOffset == 0 && Manager.Clock() > EventEpoch) {
        std::optional<RingInfoRecord> info;
        if (SetUnitTime(unit.Address) == 0) info = ReadRingInfo(unit.Address);
        if (!info) return QueryFailed(rack, slot);
        unit.TimeOffset = info->TimeOffset;
        unit.ReadPointer = 0;
    }
    uint8_t pointer[4];
    PutLE32(pointer, unit.ReadPointer);
    Request.Timeout = EventReadMs;
    if (Line.Transact(OwnQueue, Request, unit.Address, CmdReadEvents, pointer, 4) != 0) {
        ++unit.NextQuery;
        return QueryFailed(rack, slot);
    }
    const std::span<const uint8_t> answer = AnswerData();
    unit.FailCount = UnitFailures;
    if (answer.size() >= 2) SetStatus(rack, slot, GetLE16(answer.data()));
    if (answer.size() < EventReadHeaderLength) return;
    // Event answer layout: status at byte 0, the pointer to ask for next at byte 4, the pointer
    // the bytes start at at byte 8, and the events after the header.
    const uint32_t end = GetLE32(answer.data() + 4);
    const uint32_t start = GetLE32(answer.data() + 8);
    // Only a start of 0 that differs from the pointer asked for counts; a unit read from 0 that
    // answers from 0 is normal.
    if (start != unit.ReadPointer && start == 0) {
        // The unit's ring was restarted: it is found afresh.
        unit.EventCount = 0;
        const uint8_t address = unit.Address;
        RemoveUnit(rack, slot);
        Log("\nDev lost[e] %.2X", address);
        return;
    }
    if (answer.size() > EventReadHeaderLength) {
        TakeEvents(unit, answer.subspan(EventReadHeaderLength));
        // A full-sized answer clears the unit's query interval, so its next turn reads again at
        // once.
        if (answer.size() == unit.MaxAnswer) unit.NextQuery = 0;
    }
    unit.ReadPointer = end;
}

void CLineManager::QueryFailed(uint8_t rack, uint8_t slot) {
    UnitRecord& unit = Units[rack][slot - 1];
    // With UnitFailures 2, the first two failures bring FailCount to 1 and then 0, and the third
    // removes the unit.
    if (unit.FailCount > 0) {
        --unit.FailCount;
        return;
    }
    const uint8_t address = unit.Address;
    RemoveUnit(rack, slot);
    Log("\nDev lost %.2X", address);
}

void CLineManager::TakeEvents(UnitRecord& unit, std::span<const uint8_t> bytes) {
    // Never reached by a unit within the rules; should one send more, the
    // oldest bytes make room.
    const size_t room = EventBufferSize - unit.EventCount;
    if (bytes.size() > room) {
        // Example: with 10 bytes of room and 14 arriving, the 4 oldest held bytes are dropped.
        // When more arrive than the whole buffer holds, every held byte goes and only the newest
        // arriving bytes are kept.
        const size_t drop = std::min<size_t>(unit.EventCount, bytes.size() - room);
        std::memmove(unit.EventBuffer.data(), unit.EventBuffer.data() + drop,
                     unit.EventCount - drop);
        unit.EventCount = static_cast<uint16_t>(unit.EventCount - drop);
        bytes = bytes.last(std::min(bytes.size(), EventBufferSize - unit.EventCount));
    }
    std::memcpy(unit.EventBuffer.data() + unit.EventCount, bytes.data(), bytes.size());
    unit.EventCount = static_cast<uint16_t>(unit.EventCount + bytes.size());
    ParseUnitEvents(unit);
}

void CLineManager::ParseUnitEvents(UnitRecord& unit) {
    uint8_t* buffer = unit.EventBuffer.data();
    const size_t count = std::min<size_t>(unit.EventCount, EventBufferSize);
    size_t consumed = 0;
    size_t p = 0;
    // Records are searched byte by byte. A position whose length byte, bounds and CRC all check
    // out is stored in the ring and skipped whole; any other position moves on by one byte.
    while (count > 8 && p + 9 <= count) {
        const size_t length = buffer[p];
        if (length >= UnitRecordMinLength && p + length <= count &&
            Crc16Modbus(buffer + p, length - 2) == GetLE16(buffer + p + length - 2)) {
            Manager.Ring().AddUnitEvent(unit.Identity, unit.TimeOffset, UnitPosition(unit),
                                        buffer + p, length);
            p += length;
            // Bytes before the end of the last good record, unreadable ones included, are dropped
            // with it.
            consumed = p;
        } else {
            ++p;
        }
    }
    if (consumed == 0) {
        // When no record was found and fewer than 250 bytes are held, everything is kept to wait
        // for the rest.
        if (count < EventKeep) {
            unit.EventCount = static_cast<uint16_t>(count);
            return;
        }
        // Keep the newest bytes from the first one that may begin a record.
        consumed = count;
        // Example: with 300 bytes held and byte 50 holding 12, bytes 50 to 299 are kept. If none
        // of the last 250 bytes exceeds 8, all of them are dropped.
        for (size_t q = count - EventKeep; q < count; ++q) {
            if (buffer[q] > 8) {
                consumed = q;
                break;
            }
        }
    }
    std::memmove(buffer, buffer + consumed, count - consumed);
    unit.EventCount = static_cast<uint16_t>(count - consumed);
}

// ---- Finding and losing units

uint8_t CLineManager::AddUnit(std::span<const uint8_t> answer, uint8_t rack) {
    // The answer is the unit's address byte followed by its 14-byte identity, in one of the two
    // accepted lengths.
    if (answer.size() != IdentityRecordLength && answer.size() != IdentityShortLength) return 0;
    const uint8_t address = answer[0];
    const uint8_t r = address / SlotsPerRackCode;
    const uint8_t s = address % SlotsPerRackCode;
    // A unit that names another rack than the one probed is not believed.
    if (r != rack || s < 1 || s > Slots || !Unfound[r].Contains(s)) return 0;
    UnitRecord& unit = Units[r][s - 1];
    unit.Address = address;
    unit.TimeOffset = 0;
    std::copy_n(answer.begin() + 1, unit.Identity.size(), unit.Identity.begin());
    // The clock set is tried twice, the second time only when the first fails; two failures leave
    // the unit unfound.
    if (SetUnitTime(address) != 0 && SetUnitTime(address) != 0) return 0;
    const std::optional<RingInfoRecord> info = ReadRingInfo(address);
    if (!info) return 0;

    ++UnitsFoundValue;
    unit.FailCount = UnitFailures;
    unit.EventCount = 0;
    unit.TimeOffset = info->TimeOffset;
    // A unit with a real clock is read from its newest event on.
    unit.ReadPointer = unit.TimeOffset != 0 ? 0 : info->WritePointer;
    SetStatus(r, s, info->Status);
    unit.MaxAnswer = info->MaxAnswer;

    // The slot moves from unfound to found. A rack's first unit puts it among the racks with
    // units, and a rack with no unfound slot left stops being probed.
    Unfound[r].Remove(s);
    Found[r].Add(s);
    if (Found[r].Size() == 1) RacksWithUnits.Add(r);
    if (Unfound[r].Size() == 0) RacksProbing.Remove(r);
    const uint32_t uptime = Manager.Uptime();
    // Any new unit schedules both address broadcasts IpPushWait seconds later.
    ServerIpPush = ManagerIpPush = 1;
    ServerIpWait = ManagerIpWait = uptime + IpPushWait;
    Manager.Ring().AddUnitStateEvent(unit.Identity, UnitPosition(unit), UnitFoundCode);
    return address;
}

void CLineManager::RemoveUnit(uint8_t rack, uint8_t slot) {
    UnitRecord& unit = Units[rack][slot - 1];
    Manager.Ring().AddUnitStateEvent(unit.Identity, UnitPosition(unit), UnitLostCode);
    if (UnitsFoundValue > 0) --UnitsFoundValue;
    UnitStatusTable[StatusEntryIndex(rack, slot)] = NoUnitStatus;
    // A full rack was dropped from probing when its last slot was found; losing a unit puts it
    // back.
    if (Found[rack].Size() == Slots) {
        RacksProbing.Add(rack);
        RackRetry[rack] = 0;
    }
    Found[rack].Remove(slot);
    Unfound[rack].Add(slot);
    if (Found[rack].Size() != 0) return;
    RacksWithUnits.Remove(rack);
    // A rack left with no units goes back to the whole-rack probe if it was being probed, and may
    // be probed at once.
    if (RacksProbing.Remove(rack) != RoundRobinSet::None) RacksToScan.Add(rack);
    RackRetry[rack] = 0;
}

// ---- Scanning

void CLineManager::ScanStep() {
    if (ScanCredit == 0) return;
    --ScanCredit;
    // While racks wait for a rack probe, phase 0 probes a rack and sets phase 1. Phases 1 to 4
    // each probe a slot, and then phase 0 comes back. So each rack probe is followed by four slot
    // probes.
    if (ScanPhase == 0 && RacksToScan.Size() > 0) return ProbeRack();
    ScanPhase = static_cast<uint8_t>(ScanPhase >= 4 ? 0 : ScanPhase + 1);
    if (RacksProbing.Size() == 0) {
        ScanPhase = 0;
        return;
    }
    ProbeSlot();
}

void CLineManager::ProbeRack() {
    ScanPhase = 1;
    const uint8_t rack = RacksToScan.PickNext();
    const uint32_t uptime = Manager.Uptime();
    if (RackRetry[rack] > uptime) return;
    Request.Timeout = UnitRequestMs;
    const uint8_t first = UnitAddress(rack, 1);
    const uint8_t controller = UnitAddress(rack, Slots);
    // The request carries the addresses of slot 1 and of the rack's last slot. A result of 1
    // leaves the rack waiting PollDelay seconds for another rack probe.
    const int result =
        Line.TransactTwoHop(OwnQueue, Request, first, controller, CmdReadInfo, nullptr, 0);
    if (result == 1) {
        RackRetry[rack] = uptime + PollDelay;
        return;
    }
    if (result == 0) {
        uint8_t answer[RRItem::DataSize];
        // The answer is copied out first because AddUnit sends further requests with the same
        // Request, overwriting the data AnswerData points into.
        const std::span<const uint8_t> data = AnswerData();
        std::copy(data.begin(), data.end(), answer);
        if (const uint8_t address = AddUnit({answer, data.size()}, rack)) {
            Log("\nDev found[r] %.2X", address);
        }
    }
    // Any result but 1 moves the rack to slot-by-slot probing, whether or not a unit was added.
    RacksToScan.Remove(rack);
    RacksProbing.Add(rack);
    Log("\nPolRack[+] %.2X", rack);
    RackRetry[rack] = 0;
}

void CLineManager::ProbeSlot() {
    const uint8_t rack = RacksProbing.CurrentItem();
    const uint32_t uptime = Manager.Uptime();
    if (RackRetry[rack] > uptime) return;
    // None means every slot of the rack has been found, so the rack stops being probed.
    const uint8_t slot = Unfound[rack].PickNext();
    if (slot == RoundRobinSet::None) {
        RacksProbing.Remove(rack);
        return;
    }
    Request.Timeout = UnitRequestMs;
    const uint8_t target = UnitAddress(rack, slot);
    if (Line.Transact(OwnQueue, Request, target, CmdReadInfo, nullptr, 0) == 0) {
        uint8_t answer[RRItem::DataSize];
        const std::span<const uint8_t> data = AnswerData();
        std::copy(data.begin(), data.end(), answer);
        if (const uint8_t address = AddUnit({answer, data.size()}, rack)) {
            Log("\nDev found[s] %.2X", address);
        }
    }
    RoundRobinSet& unfound = Unfound[rack];
    // Once a round over the unfound slots is done, the rack waits PollDelay seconds. If not one of
    // its slots has been found, it goes back to the rack probe.
    if (unfound.Size() == 0 || !unfound.RoundDone()) return;
    RackRetry[rack] = Manager.Uptime() + PollDelay;
    if (unfound.Size() == Slots) {
        Log("\nPolRack[/] %.2X", rack);
        RacksProbing.Remove(rack);
        RacksToScan.Add(rack);
    }
    if (RacksProbing.Size() > 0) RacksProbing.PickNext();
}

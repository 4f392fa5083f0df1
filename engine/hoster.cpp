#include "hoster.h"

#include "ByteOrder.h"
#include "DebugOut.h"
#include "EmRecords.h"
#include "Format.h"
#include "MStruct.h"
#include "TreeViewPort.h"
#include "connection.h"
#include "utils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <ctime>
#include <unordered_set>

using platform::DebugOut;
using platform::Format;
using platform::PutLE32;

std::shared_ptr<THoster> Hoster;

namespace {

constexpr uint8_t ElementManagerShelf = 7;

constexpr uint8_t CmdIdentity = 'O';
constexpr uint8_t CmdSetTime = 't';
constexpr uint8_t CmdScan = 'N';
constexpr uint8_t CmdEventRead = 'A';
constexpr uint8_t CmdInventory = 'E';
constexpr uint8_t CmdMemoryRead = 'L';

constexpr uint32_t ConfigLengthMax = 0xFFFF;

constexpr uint32_t OffsetMask = 0xFFFFFF;

// A short answer ends the drain test, so a chunk is exactly what one event
// answer can carry.
static_assert(EventChunkSize == EventReadMaxData);

std::optional<IdentityRecord> IdentityOf(const TRequestRecord& record) {
    return ParseIdentityRecord(record.RR.RData.data(), record.RR.RLen);
}

std::optional<RingInfoRecord> RingInfoOf(const TRequestRecord& record) {
    return ParseRingInfoRecord(record.RR.RData.data(), record.RR.RLen);
}

std::optional<UnitStatusTable> UnitStatusOf(const TRequestRecord& record) {
    return ParseUnitStatusHalf(record.RR.RData.data(), record.RR.RLen);
}

std::optional<EventReadAnswer> EventAnswerOf(const TRequestRecord& record) {
    return ParseEventReadAnswer(record.RR.RData.data(), record.RR.RLen);
}

void AddInventory(TDeviceNode& dev, const InventoryRecord& record) {
    std::array<uint8_t, InventoryRecordLength> bytes{};
    size_t length = 0;
    if (BuildInventoryRecord(record, bytes, length)) dev.AddInventoryRecord(bytes);
}

// Empties the reply fields so that nothing of an earlier answer is read.
void ClearReply(TRequestRecord& record) {
    record.Result = 0;
    record.RR.RStatus = 0;
    record.RR.RCmd = 0;
    record.RR.RLen = 0;
    record.RR.RData.fill(0);
    record.Control.RLen = 0;
    record.Control.RData.fill(0);
}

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

THoster::THoster(platform::Clock& clock, TRequestPoster poster,
                 std::shared_ptr<TDeviceEvent> events)
    : TThreadBase("Hoster"), Clock(clock), Poster(std::move(poster)), Events(std::move(events)) {
    if (!Events) Events = EventWorker;
    if (Poster) return;
    // The carrier is held from here on: a thread left running after a forced
    // stop must not read the module's global while the module clears it.
    Poster = [connection = Connection](std::span<void* const> records) {
        if (connection) return connection->PostItems(records);
        // No carrier: every record completes at once as a broken transfer.
        for (void* item : records) {
            auto* record = static_cast<TRequestRecord*>(item);
            record->Result = rrTransferBreak;
            if (record->Event) record->Event->Set();
        }
        return false;
    };
}

THoster::~THoster() = default;

std::shared_ptr<THosterData> THoster::AddHost(const std::shared_ptr<THostNode>& host) {
    if (!host) return nullptr;
    std::lock_guard<std::mutex> guard(HostListLock);
    if (Closed) return nullptr;
    for (const THostEntry& entry : Hosts)
        if (entry.Host == host) return entry.Data;
    auto data = std::make_shared<THosterData>();
    data->State = ssLogin;
    data->LastReply = Now();
    Hosts.push_back({host, data});
    host->Lock();
    host->SetHosterData(data);
    return data;
}

void THoster::StartPolling(TDataTree* tree) {
    Tree = tree;
    Started.Set();
}

size_t THoster::HostCount() {
    std::lock_guard<std::mutex> guard(HostListLock);
    return Hosts.size();
}

void THoster::Execute() {
    TThreadBase::Execute();
    platform::WaitAny({&Started, &StopEvent}, platform::Infinite);
    bool loggedOut = false;
    try {
        PrepareInventoryFiles();
        while (!RunPass()) {
        }
        loggedOut = true;
    } catch (const std::exception& e) {
        DebugOut(Format("%s failed: %s", {Name(), e.what()}));
    }
    ReleaseRemainingHosts();
    // After a failure, records that the host nodes own may still be in
    // flight: the tree must then outlive them.
    Ended_ = loggedOut;
}

bool THoster::HostAt(size_t index, THostEntry& entry) {
    std::lock_guard<std::mutex> guard(HostListLock);
    if (index >= Hosts.size()) return false;
    entry = Hosts[index];
    return true;
}

void THoster::RemoveHostAt(size_t index) {
    std::lock_guard<std::mutex> guard(HostListLock);
    if (index >= Hosts.size()) return;
    Hosts[index].Host->Unlock();
    Hosts[index] = std::move(Hosts.back());
    Hosts.pop_back();
    Count = Hosts.size();
}

// Hosts still listed when the thread ends (added after the last pass began)
// are let go, and later ones are refused.
void THoster::ReleaseRemainingHosts() {
    std::lock_guard<std::mutex> guard(HostListLock);
    Closed = true;
    for (THostEntry& entry : Hosts)
        entry.Host->Unlock();
    Hosts.clear();
    Count = 0;
}

bool THoster::RunPass() {
    bool inventoryChanged = false;
    uint32_t longestTimeLeft = 0;
    size_t i = 0;
    while (i < Count) {
        THostEntry entry;
        if (!HostAt(i, entry)) {
            Count = HostCount();
            continue;
        }
        THostNode& host = *entry.Host;
        THosterData& data = *entry.Data;
        inventoryChanged = inventoryChanged || host.InventoryChanged.load() != 0;
        bool removed = false;
        VisitHost(host, data, removed);
        if (removed) {
            RemoveHostAt(i);
            continue;
        }
        if (data.State == ssRunning)
            longestTimeLeft = std::max(longestTimeLeft, host.TimeLeft.load());
        if (!Stopping) Stopping = StopEvent.IsSet();
        ++i;
    }
    if (!Stopping) {
        if (inventoryChanged) WriteInventoryFiles();
        ShowEventTime(longestTimeLeft);
        Stopping = StopEvent.Wait(PassPauseMs);
        Count = HostCount();
    }
    return Stopping && Count == 0;
}

void THoster::VisitHost(THostNode& host, THosterData& data, bool& removed) {
    const bool leaving = Stopping || host.Released();
    if ((leaving || host.ReloginRequest.load() != 0) && data.State != ssLogout) {
        if (!RequestsDone(data)) return;
        FreeRequests(data);
        SetSessionState(data, ssLogout);
        return;
    }
    const uint8_t state = data.State;
    switch (state) {
    case ssLogin:
        DoLogin(host, data);
        break;
    case ssInit:
        DoInit(host, data);
        break;
    case ssRunning:
        DoRunning(host, data);
        break;
    case ssLogout:
        if (!DoLogout(host, data)) break;
        // A session that is going away anyway does not log in again.
        if (host.ReloginRequest.load() != 0 && !leaving) {
            host.ReloginRequest = 0;
            RestartLogin(data);
            break;
        }
        removed = true;
        break;
    default:
        break;
    }
}

void THoster::SetSessionState(THosterData& data, uint8_t state) {
    data.State = state;
}

void THoster::RestartLogin(THosterData& data) {
    SetSessionState(data, ssLogin);
    data.LastLoginTry.reset();
    data.LoginRefused = false;
}

void THoster::AddLocalEvent(THostNode& host, uint8_t code) {
    if (Events) Events->AddLocalEvent(host, code);
}

// ---------------------------------------------------------------------------
// Request records and batches

void THoster::InitRequests(const THostNode& host, THosterData& data, uint8_t port, size_t count) {
    data.Requests.clear();
    data.Requests.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        auto request = std::make_unique<TSessionRequest>();
        TRequestRecord& record = request->Record;
        record.Kind = RequestKindRR;
        record.Posted = 0;
        record.Owner = nullptr;
        record.Family = AF_INET;
        record.PortBE = htons(ElementManagerUdpPort);
        record.Address = host.IPv4.load();
        record.Reserved = 0;
        PrepareRecord(record, port, Config.UdpTimeout);
        data.Requests.push_back(std::move(request));
    }
}

void THoster::PrepareRecord(TRequestRecord& record, uint8_t port, uint32_t timeout) const {
    record.Port = port;
    record.Timeout = timeout;
}

void THoster::PrepareUnitRequest(TRequestRecord& record, const TDeviceNode& dev, size_t index,
                                 uint8_t command, std::span<const uint8_t> payload) const {
    // Later records of a batch wait longer: the element manager asks the
    // units one after another.
    PrepareRecord(record, static_cast<uint8_t>(dev.GetShelf()),
                  Config.UdpTimeout + UnitTimeoutStepMs * static_cast<uint32_t>(index));
    SetRequest(record.RR, command, static_cast<uint8_t>(dev.GetSlot()), payload);
}

bool THoster::SendRequests(THosterData& data, size_t n) {
    n = std::min(n, data.Requests.size());
    data.BatchCount = static_cast<int32_t>(n);
    std::vector<void*> items;
    items.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        TSessionRequest& request = *data.Requests[i];
        ClearReply(request.Record);
        request.Done.Reset();
        request.Record.Posted = 1;
        items.push_back(&request.Record);
    }
    return Poster(items);
}

bool THoster::RequestsDone(THosterData& data) {
    if (data.Requests.empty() || !data.Requests[0]->Record.Posted) return true;
    const size_t n = std::min<size_t>(std::max(data.BatchCount, 0), data.Requests.size());
    for (size_t i = 0; i < n; ++i)
        if (!data.Requests[i]->Done.IsSet()) return false;
    data.Requests[0]->Record.Posted = 0;
    return true;
}

void THoster::FreeRequest(THosterData& data, size_t index) {
    if (index >= data.Requests.size()) return;
    data.Requests[index] = std::move(data.Requests.back());
    data.Requests.pop_back();
}

void THoster::FreeRequests(THosterData& data) {
    while (!data.Requests.empty())
        data.Requests.pop_back();
    data.BatchCount = 0;
    data.BatchUnits.clear();
}

bool THoster::CheckResults(THostNode& host, THosterData& data) {
    const size_t total = std::min<size_t>(std::max(data.BatchCount, 0), data.Requests.size());
    data.BatchCount = 0;
    if (total == 0) return false;
    size_t ok = 0, timeouts = 0, managerErrors = 0;
    for (size_t i = 0; i < total; ++i) {
        const uint8_t result = data.Requests[i]->Record.Result;
        if (result == rrOk)
            ++ok;
        else if (result == rrTimeout)
            ++timeouts;
        else if (result == rrManagerError)
            ++managerErrors;
    }
    const uint64_t now = Now();
    if (ok > 0) {
        data.LastReply = now;
        if (ok == total) return true;
    }
    if (managerErrors == 0 && !(timeouts == total && now - data.LastReply > Config.LostTime))
        return false;
    AddLocalEvent(host, EventCodeLost);
    // The session is gone: the host no longer shows the last login's grant.
    host.SetLoginResult(lrLoggedOut);
    RestartLogin(data);
    FreeRequests(data);
    return false;
}

void THoster::BuildSetTimeRequest(TRequestRecord& record) {
    uint8_t data[8];
    PutLE32(data, static_cast<uint32_t>(std::time(nullptr)));
    PutLE32(data + 4, static_cast<uint32_t>(UtcBiasSeconds()));
    SetRequest(record.RR, CmdSetTime, 0, data);
}

uint32_t THoster::NextEventPtr(uint32_t pointer, uint32_t ringSize) {
    ringSize = THostNode::ValidRingSize(ringSize);
    uint32_t lap = pointer >> 24;
    uint32_t offset = (pointer & OffsetMask) + EventChunkSize;
    if (offset >= ringSize) {
        offset -= ringSize;
        if (offset >= ringSize) offset %= ringSize;
        lap = lap == 255 ? 128 : lap + 1;
    }
    return lap << 24 | (offset & OffsetMask);
}

// ---------------------------------------------------------------------------
// Login, init, logout

void THoster::DoLogin(THostNode& host, THosterData& data) {
    if (data.Requests.empty()) {
        InitRequests(host, data, ElementManagerRRPort, LoginRecords);
        data.LastLoginTry.reset();
        data.Requests[0]->Record.Kind = RequestKindControl;
    }
    TRequestRecord& record = data.Requests[0]->Record;
    const uint64_t now = Now();
    if (!record.Posted) {
        if (data.LoginRefused) return;
        if (data.LastLoginTry && now - *data.LastLoginTry <= LoginRetryMs) return;
        host.SetNote("Login");
        host.SetState(StateDisconnected);
        std::string user, password;
        host.GetCredentials(user, password);
        TControlBody& body = record.Control;
        body.Data.fill(0);
        size_t length = 0;
        if (!BuildLoginBody(user, password, body.Data, length)) {
            DebugOut(Format("Login of %s not sent: the credentials do not fit", {host.Name()}));
            data.LoginRefused = true;
            return;
        }
        body.Len = static_cast<uint8_t>(length);
        SendRequests(data, 1);
        data.LastLoginTry = now;
        return;
    }
    if (!RequestsDone(data)) return;
    data.BatchCount = 0;
    if (record.Result != rrOk) return;
    // An empty reply, or a grant without its rights mask, is not a usable
    // answer.
    const auto reply = ParseControlReplyData(record.Control.RData.data(), record.Control.RLen);
    if (!reply) return;
    host.SetLoginResult(reply->Result);
    if (reply->Result == lrLoggedIn) {
        AddLocalEvent(host, EventCodeLogin);
        SetSessionState(data, ssInit);
        data.LastLoginTry.reset();
        data.LastReply = now;
        host.Rights = reply->Rights;
        FreeRequest(data, 0);
        return;
    }
    if (reply->Result == lrAlreadyLoggedIn) {
        // Without a complete holder the address shows as zeros.
        const auto& a = reply->HolderAddress;
        host.SetUserFrom(Format("%d.%d.%d.%d:%d", {a[0], a[1], a[2], a[3], reply->HolderPort}));
        return;
    }
    data.LoginRefused = true;
}

void THoster::DoInit(THostNode& host, THosterData& data) {
    if (data.Requests.empty()) InitRequests(host, data, ElementManagerRRPort, InitRecords);
    if (!data.Requests[0]->Record.Posted) {
        host.SetNote("Init");
        const uint8_t page0[] = {0};
        const uint8_t page1[] = {1};
        SetRequest(data.Requests[0]->Record.RR, CmdIdentity, 0, page0);
        BuildSetTimeRequest(data.Requests[1]->Record);
        SetRequest(data.Requests[2]->Record.RR, CmdIdentity, 0, page1);
        SendRequests(data, InitRecords);
        return;
    }
    if (!RequestsDone(data)) return;
    if (!CheckResults(host, data)) return;
    const auto identity = IdentityOf(data.Requests[0]->Record);
    const auto ring = RingInfoOf(data.Requests[2]->Record);
    if (!identity || !ring) return;
    TDataTree* tree = Tree.load();
    std::shared_ptr<TDeviceNode> em =
        tree ? tree->FindOrAddDevice(&host, ElementManagerShelf, identity->Unit) : nullptr;
    if (!em) return;

    em->SetName(FieldText(identity->FwName));
    em->FwDate = identity->FwDate;
    em->FwChk = identity->FwChk;
    em->SetSlot(identity->Unit);
    em->SaveToDb();

    host.SetRingSize(ring->RingSize);
    host.SetEventWritePtr(ring->WritePointer);
    host.TimeOffset = ring->TimeOffset;
    host.UtcClock = ring->UtcClock;

    // The element manager's identity is its one inventory record.
    em->ClearInventory();
    AddInventory(*em, InventoryRecordOf(*identity));
    em->SetStatus(ring->Status);

    FreeRequests(data);
    SetSessionState(data, ssRunning);
    data.LastScan.reset();
}

bool THoster::DoLogout(THostNode& host, THosterData& data) {
    if (data.Requests.empty()) {
        InitRequests(host, data, ElementManagerRRPort, LoginRecords);
        data.Requests[0]->Record.Kind = RequestKindControl;
    }
    TSessionRequest& request = *data.Requests[0];
    if (!request.Record.Posted) {
        host.SetNote("Logout");
        TControlBody& body = request.Record.Control;
        body.Data.fill(0);
        size_t length = 0;
        BuildLogoutBody(body.Data, length);
        body.Len = static_cast<uint8_t>(length);
        SendRequests(data, 1);
        return false;
    }
    if (!request.Done.IsSet()) return false;
    request.Record.Posted = 0;
    data.BatchCount = 0;
    FreeRequest(data, 0);
    // Logged out: the node shows it disconnected.
    host.SetLoginResult(lrLoggedOut);
    return true;
}

// ---------------------------------------------------------------------------
// Running phase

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
    if (!CheckResults(host, data)) return;
    const bool scan = data.Requests[0]->Record.RR.Cmd == CmdScan;
    const size_t first = scan ? ScanRecords : 0;
    if (total < first) return;
    // A malformed answer spoils the batch like a failed one.
    if (!QueryAnswersValid(data, first, total - first)) return;
    if (scan) {
        data.LastScan = Now();
        ProcessScan(host, data);
    }
    ProcessEvents(host, data, first, total - first);
}

void THoster::SendQuery(THostNode& host, THosterData& data) {
    const uint64_t now = Now();
    const bool scanDue = !data.LastScan || now - *data.LastScan > ScanPeriodMs;
    if (!scanDue && data.EventReadsPerRound <= EventReadsDrained) return;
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
    const size_t reads = static_cast<size_t>(std::clamp(data.EventReadsPerRound, 1, 10));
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

bool THoster::QueryAnswersValid(const THosterData& data, size_t first, size_t count) const {
    for (size_t i = 0; i < first; ++i)
        if (!UnitStatusOf(data.Requests[i]->Record)) return false;
    for (size_t j = 0; j < count; ++j)
        if (!EventAnswerOf(data.Requests[first + j]->Record)) return false;
    return true;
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
    uint32_t p = host.EventPtr.load();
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
            p = answer->End;
            break;
        }
        p = answer->End;
        const size_t n = answer->Data.size();
        if (n == 0) {
            drained = true;
            break;
        }
        AppendEventBytes(data.EventBufCount, data.EventBuf, answer->Data);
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
    if (Events) Events->ParseEventBuffer(data.EventBufCount, data.EventBuf, host);
}

void THoster::DoNewDevices(THostNode& host, THosterData& data) {
    const size_t n = std::min(data.NewDevices.size(), NewDevicesPerBatch);
    if (!data.Requests[0]->Record.Posted) {
        if (n == 0) {
            data.SubState = data.ChangedDevices.empty() ? rsQuery : rsInventory;
            return;
        }
        host.SetNote("New devs");
        data.BatchUnits.clear();
        for (size_t j = 0; j < n; ++j) {
            const std::shared_ptr<TDeviceNode>& dev = data.NewDevices[j].Device;
            data.BatchUnits.push_back(dev);
            for (uint8_t page = 0; page <= 1; ++page) {
                const size_t i = 2 * j + page;
                TRequestRecord& record = data.Requests[i]->Record;
                const uint8_t payload[] = {page};
                PrepareUnitRequest(record, *dev, i, CmdIdentity, payload);
            }
        }
        SendRequests(data, 2 * n);
        return;
    }
    if (!RequestsDone(data)) return;
    const size_t units = static_cast<size_t>(std::max(data.BatchCount, 0)) / 2;
    // Units that never answer make a lost host here too.
    CheckResults(host, data);
    if (data.State != ssRunning) return;
    for (size_t j = 0; j < units && j < data.BatchUnits.size(); ++j)
        TakeIdentity(data, j);
    data.BatchUnits.clear();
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

void THoster::DoInventory(THostNode& host, THosterData& data) {
    const size_t n = std::min(data.ChangedDevices.size(), UnitsPerBatch);
    if (!data.Requests[0]->Record.Posted) {
        if (n == 0) {
            data.SubState = data.MemReadDevices.empty() ? rsQuery : rsMemoryRead;
            return;
        }
        host.SetNote("Inventory");
        data.BatchUnits.clear();
        for (size_t i = 0; i < n; ++i) {
            const std::shared_ptr<TDeviceNode>& dev = data.ChangedDevices[i].Device;
            data.BatchUnits.push_back(dev);
            TRequestRecord& record = data.Requests[i]->Record;
            const uint8_t payload[] = {data.InventoryPages[i], 0};
            PrepareUnitRequest(record, *dev, i, CmdInventory, payload);
        }
        SendRequests(data, n);
        return;
    }
    if (!RequestsDone(data)) return;
    const size_t sent = std::min<size_t>(std::max(data.BatchCount, 0), data.BatchUnits.size());
    CheckResults(host, data);
    if (data.State != ssRunning) return;
    TakeInventory(data, sent);
    data.BatchUnits.clear();
    if (!data.ChangedDevices.empty()) return;
    if (!data.MemReadDevices.empty()) {
        data.SubState = rsMemoryRead;
        return;
    }
    data.SubState = rsQuery;
    host.InventoryChanged = 1;
}

void THoster::TakeInventory(THosterData& data, size_t n) {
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
}

void THoster::DoMemoryRead(THostNode& host, THosterData& data) {
    if (!data.Requests[0]->Record.Posted) {
        // A unit whose address went away has nothing to read.
        for (size_t i = 0; i < data.MemReadDevices.size();) {
            if (data.MemReadDevices[i].Device->GetMemoryReadAddress() != 0) {
                ++i;
                continue;
            }
            data.MemReadDevices[i].Device->SetInventoryStale(0);
            data.MemReadDevices[i] = std::move(data.MemReadDevices.back());
            data.MemReadDevices.pop_back();
        }
        const size_t n = std::min(data.MemReadDevices.size(), UnitsPerBatch);
        if (n == 0) {
            data.SubState = rsQuery;
            return;
        }
        data.BatchUnits.clear();
        for (size_t i = 0; i < n; ++i) {
            const std::shared_ptr<TDeviceNode>& dev = data.MemReadDevices[i].Device;
            data.BatchUnits.push_back(dev);
            TRequestRecord& record = data.Requests[i]->Record;
            uint8_t payload[6] = {0, 0, 0, 0, 0, 1};
            PutLE32(payload, dev->GetMemoryReadAddress());
            PrepareUnitRequest(record, *dev, i, CmdMemoryRead, payload);
        }
        SendRequests(data, n);
        return;
    }
    if (!RequestsDone(data)) return;
    const size_t sent = std::min<size_t>(std::max(data.BatchCount, 0), data.BatchUnits.size());
    CheckResults(host, data);
    if (data.State != ssRunning) return;
    TakeMemoryReads(host, data, sent);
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
    data.BatchUnits.clear();
    if (!data.MemReadDevices.empty()) return;
    data.SubState = rsQuery;
    host.InventoryChanged = 1;
}

// ---------------------------------------------------------------------------
// Between passes

void THoster::PrepareInventoryFiles() {
    std::remove(DataPath(InventoryFileName).c_str());
    std::remove(DataPath(RackInventoryFileName).c_str());
}

void THoster::WriteInventoryFiles() {
    std::vector<std::shared_ptr<THostNode>> hosts;
    {
        std::lock_guard<std::mutex> guard(HostListLock);
        hosts.reserve(Hosts.size());
        for (const THostEntry& entry : Hosts)
            hosts.push_back(entry.Host);
    }
    // A reader never sees half a file; a failure leaves the last version.
    if (!SaveInventoryFiles(hosts, DataPath(InventoryFileName), DataPath(RackInventoryFileName)))
        DebugOut("Inventory files not written");
}

void THoster::ShowEventTime(uint32_t longestTimeLeft) {
    TDataTree* tree = Tree.load();
    if (!tree || !tree->Root()) return;
    tree->Root()->SetNote(longestTimeLeft > 1000
                              ? Format("Event time: %s", {MsToTimeStr(longestTimeLeft)})
                              : std::string());
}

// ---------------------------------------------------------------------------
// Start and stop of polling

bool StartHostPolling(std::shared_ptr<TTreeView> view, const std::string& userName,
                      const std::string& password) {
    if (Hoster) return true;
    try {
        std::shared_ptr<THoster> hoster = TThreadBase::New<THoster>();
        Hoster = hoster;
        DataTree = std::make_unique<TDataTree>(
            std::move(view), userName, password,
            [hoster](const std::shared_ptr<THostNode>& host) { hoster->AddHost(host); });
        hoster->StartPolling(DataTree.get());
    } catch (const std::exception& e) {
        DebugOut(Format("Host polling not started: %s", {e.what()}));
        StopHostPolling();
        return false;
    }
    return true;
}

void StopHostPolling() {
    bool ended = true;
    if (Hoster) {
        Hoster->SignalStop();
        Hoster->Stop();
        ended = Hoster->Ended();
        Hoster->Destroy();
        Hoster.reset();
    }
    if (!DataTree) return;
    if (ended) {
        DataTree.reset();
        return;
    }
    // The abandoned thread may still use the tree: it stays.
    DebugOut("Data tree kept: Hoster did not end");
    (void)DataTree.release();
}

// The "Hoster" thread: one session per host of the tree (login, init,
// running, logout) in round-robin passes, the request batches every step
// sends, the lost-host rule, and the inventory files and catch-up note
// between passes. The running phase itself is in HosterRunning.cpp. The GUI
// thread enters only AddHost and StartPolling; HostListLock guards Hosts
// and Closed, everything else belongs to the thread.

#include "hoster.h"

#include "ByteOrder.h"
#include "DebugOut.h"
#include "DeviceMonitor.h"
#include "EmRecords.h"
#include "Format.h"
#include "HosterAnswers.h"
#include "MStruct.h"
#include "SQLiteAccess.h"
#include "TreeViewPort.h"
#include "connection.h"
#include "utils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>

using platform::DebugOut;
using platform::Format;
using platform::PutLE32;
using namespace hoster;

std::shared_ptr<THoster> Hoster;

namespace {

constexpr uint8_t ElementManagerShelf = 7;

constexpr uint32_t OffsetMask = 0xFFFFFF;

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

bool THoster::CheckResults(THostNode& host, THosterData& data, const TAnswerCheck& answered) {
    const size_t total = std::min<size_t>(std::max(data.BatchCount, 0), data.Requests.size());
    data.BatchCount = 0;
    if (total == 0) return false;
    size_t ok = 0, timeouts = 0, managerErrors = 0, malformed = 0;
    for (size_t i = 0; i < total; ++i) {
        const uint8_t result = data.Requests[i]->Record.Result;
        if (result == rrPacketTooShort || (result == rrOk && answered && !answered(i)))
            ++malformed;
        else if (result == rrOk)
            ++ok;
        else if (result == rrTimeout)
            ++timeouts;
        else if (result == rrManagerError)
            ++managerErrors;
    }
    const uint64_t now = Now();
    // A malformed answer is no answer: a batch holding one is unusable and
    // keeps no host alive, or a peer answering garbage would never be lost.
    if (malformed == 0 && ok > 0) {
        data.LastReply = now;
        if (ok == total) return true;
    }
    const bool unanswered = malformed > 0 || timeouts == total;
    if (managerErrors == 0 && !(unanswered && now - data.LastReply > Config.LostTime)) return false;
    AddLocalEvent(host, EventCodeLost);
    // The session is gone: the host no longer shows the last login's grant.
    host.SetLoginResult(lrLoggedOut);
    RestartLogin(data);
    FreeRequests(data);
    return false;
}

void THoster::BuildSetTimeRequest(TRequestRecord& record) {
    // The zone's bias at the very moment sent, so a change to or from
    // daylight time cannot fall between the two.
    const int64_t now = Clock.UnixSeconds();
    uint8_t data[8];
    PutLE32(data, static_cast<uint32_t>(now));
    PutLE32(data + 4, static_cast<uint32_t>(UtcBiasSecondsAt(now)));
    SetRequest(record.RR, CmdSetTime, 0, data);
}

uint32_t THoster::NextEventPtr(uint32_t pointer, uint32_t ringSize) {
    return AdvanceEventPtr(pointer, EventChunkSize, ringSize);
}

uint32_t THoster::AdvanceEventPtr(uint32_t pointer, uint32_t bytes, uint32_t ringSize) {
    ringSize = THostNode::ValidRingSize(ringSize);
    uint32_t lap = pointer >> 24;
    uint64_t offset = static_cast<uint64_t>(pointer & OffsetMask) + bytes;
    if (offset >= ringSize) {
        offset -= ringSize;
        if (offset >= ringSize) offset %= ringSize;
        lap = lap == 255 ? 128 : lap + 1;
    }
    return lap << 24 | (static_cast<uint32_t>(offset) & OffsetMask);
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
            DebugOut(Format("Login of %s not sent: the credentials do not fit or are not Latin-1",
                            {host.Name()}));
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
    const auto initAnswered = [&data](size_t i) {
        const TRequestRecord& record = data.Requests[i]->Record;
        if (i == 0) return IdentityOf(record).has_value();
        return i != 2 || RingInfoOf(record).has_value();
    };
    if (!CheckResults(host, data, initAnswered)) return;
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

bool StopPollingThreads() {
    std::shared_ptr<THoster> hoster = Hoster;
    std::shared_ptr<TDeviceMonitor> monitor = DeviceMonitor;
    // Both are told first, so they wind down side by side. No limit: the
    // polling thread bounds its own waits by the request time-outs, and one
    // given up on would keep the tree from saving its nodes.
    if (hoster) hoster->SignalStop();
    if (monitor) monitor->SignalStop();
    if (hoster) hoster->StopWithoutLimit();
    if (monitor) monitor->StopWithoutLimit();
    const bool ended = !hoster || hoster->Ended();
    if (monitor) monitor->Destroy();
    DeviceMonitor.reset();
    if (hoster) hoster->Destroy();
    Hoster.reset();
    return ended;
}

void StopHostPolling() {
    // The saves of the whole close share one busy time-out, from here on.
    if (DataTree) SqlLimitCloseWait();
    ReleaseDataTree(DataTree, StopPollingThreads());
}

void ReleaseDataTree(std::unique_ptr<TDataTree>& tree, bool hosterEnded) {
    if (!tree) return;
    // A lock held by another program delays the close by one busy time-out
    // at most, for all the saves that follow together.
    SqlLimitCloseWait();
    if (hosterEnded) {
        tree.reset();
        return;
    }
    DebugOut("Data tree kept: Hoster did not end");
    // What the tree's end would write, in its one transaction; the nodes
    // then count as released, so a thread still at work lets them go.
    tree->SaveNodes();
    (void)tree.release();
}

// CManager, the emulated element manager: the request thread that answers
// the commands relayed to port 7 ('O', 't', 'N', 'A', 'E', 's'), the download
// session, the clock and uptime, and the start and stop of one line manager
// per serial line.
//
// Threads: Start and Stop run on the caller of the server's Start and Stop.
// The request thread alone touches the download session; it writes the
// clock (an atomic in the ring) and the uptime (atomic), which the line
// managers read. SendersLock guards the map of who sent each queued request
// (filled by the server's thread); IpTextLock guards the set-IP text that
// the line managers read; the queue lock is the port handler's.

#include "Manager.h"

#include "Folders.h"
#include "LineManager.h"
#include "RRSerial.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

namespace {

using namespace vessik;

// Result nibbles go into the low four bits of the answer's first byte; Handle sets ResultDone
// first, and a handler replaces it only when it refuses the request.
constexpr uint8_t ResultDone = 0x0;
constexpr uint8_t ResultUnknownCommand = 0x3;
constexpr uint8_t ResultBadParameter = 0xA;

// Download sub-ops.
enum : uint8_t {
    // Status, ReadHeader, Capacity and Open are answered to any sender; Header through Close reach
    // DownloadOwnerOp only from the session's owner.
    OpStatus = 0,
    OpReadHeader = 1,
    OpCapacity = 2,
    OpOpen = 3,
    OpHeader = 4,
    OpData = 5,
    OpVerify = 6,
    OpStart = 7,
    OpAbort = 8,
    OpClose = 9,
};

// Answer bytes of the download session beyond its states.
constexpr uint8_t DownloadNotOwner = 1;
// These are sent in the same answer byte where the other ops send the session state.
constexpr uint8_t DownloadNoSession = 2;
constexpr uint8_t DownloadNoHeader = 4;
constexpr uint8_t DownloadTooLarge = 5;
constexpr uint8_t DownloadNotVerified = 8;
constexpr uint8_t DownloadBadStart = 10;

// Fields of the download header.
constexpr size_t HeaderBase = 0;
// Offsets into the download header; its multi-byte fields are read little-endian.
constexpr size_t HeaderLength = 8;
constexpr size_t HeaderCrc = 12;
constexpr size_t HeaderPeriod = 14;
constexpr size_t HeaderChunk = 16;
constexpr size_t HeaderLineMask = 17;
constexpr size_t HeaderSubAddress = 18;
// Four address sets of 32 bytes start here, each read as 16-bit little-endian entries, as many as
// the job's AddressSet holds.
constexpr size_t HeaderAddressSets = 48;
constexpr uint16_t MaxPeriodField = 450;
constexpr uint8_t MaxChunk = 248;
constexpr uint8_t LineMaskBits = 0x8F;
// Line masks name at most 8 lines; the header holds address sets for 4.
constexpr size_t MaskLines = 8;
constexpr size_t HeaderAddressSetCount = 4;
constexpr size_t AddressSetSize = 32;
// The header's period field is the chunk period plus this.
constexpr uint16_t PeriodFieldOffset = 30;

// RR frame control byte: sequence nibble, pair flag, another pair follows.
constexpr uint8_t SequenceMask = 0xF0;
constexpr uint8_t PairFlag = 0x01;
constexpr uint8_t AddressFollowsFlag = 0x08;
// A command byte with this bit set is carried out and not answered.
constexpr uint8_t NoAnswerFlag = 0x80;
// Result nibble of an answer to a frame whose length byte is wrong.
constexpr uint8_t ResultBadLength = 0x01;
// Data bytes an answer can carry behind its status, zero and length bytes.
constexpr size_t MaxAnswerData = 255;

// The version text takes the hardware-name field of the identity record.
constexpr size_t IdentityVersionOffset = 17;
constexpr size_t IdentityVersionSize = 23;

// The units' clocks are set again when the clock reaches this second of
// every quarter of an hour, once the manager has run a little while.
constexpr uint32_t TimePushPeriodSeconds = 900;
constexpr uint32_t TimePushSecond = 2;
constexpr uint32_t TimePushQuietUptime = 10;

// Milliseconds since the system clock's epoch; WallSeconds divides this by 1000 for the event
// store's clock.
class SystemWallClock : public platform::Clock {
public:
    uint64_t NowMs() const override {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    }
};

// "vessik vA.B.C.D" from the version built in; empty when it cannot be read.
std::string VersionText() {
    int part[4] = {};
    const std::string version = platform::BuildVersion();
    if (std::sscanf(version.c_str(), "%d.%d.%d.%d", &part[0], &part[1], &part[2], &part[3]) != 4) {
        return {};
    }
    return "vessik v" + std::to_string(part[0]) + "." + std::to_string(part[1]) + "." +
           std::to_string(part[2]) + "." + std::to_string(part[3]);
}

// Built once in the constructor; the version text later overwrites part of it.
std::array<uint8_t, IdentityRecordLength> PlatformIdentity() {
    IdentityRecord record;
    record.Unit = CManager::OwnUnit;
    SetFieldText(record.FwName, "Zelk-LOCAL");
    SetFieldText(record.HwName, "x86 PC PLATFORM");
    record.SerNo = 1;
    std::array<uint8_t, IdentityRecordLength> bytes{};
    WriteIdentityRecord(record, bytes.data());
    return bytes;
}

// The name and firmware date that stamp the element manager's own frames.
FrameIdentity FrameIdentityOf(const std::array<uint8_t, IdentityRecordLength>& identity) {
    FrameIdentity frame{};
    // Skips the record's first byte and takes as many following bytes as FrameIdentity holds.
    std::copy_n(identity.begin() + 1, frame.size(), frame.begin());
    return frame;
}

uint64_t AbsoluteDifference(uint64_t a, uint64_t b) {
    // Works in either order, so a tick clock that steps back still gives the real gap instead of a
    // wrapped huge one.
    return a > b ? a - b : b - a;
}

} // namespace

// One wall clock for the process, built on first use.
const platform::Clock& WallClock() {
    static const SystemWallClock clock;
    return clock;
}

class CManager::AnswerWriter {
public:
    // The answer layout: first byte sequence and result nibbles, second byte zero, third byte the
    // data count, data from the fourth byte on.
    explicit AnswerWriter(AnswerArea& area) : Area(area) {}

    void Result(uint8_t nibble) {
        // Keeps the sequence nibble that ParseRequest copied from the frame and replaces only the
        // result nibble.
        Area[0] = static_cast<uint8_t>((Area[0] & SequenceMask) | (nibble & 0x0F));
    }
    // Room for n more data bytes; nullptr when the answer would pass 255.
    uint8_t* Reserve(size_t n) {
        // All or nothing: with 250 bytes used, Reserve(8) returns nullptr and leaves the count at
        // 250, so the helpers below drop the whole value and the result nibble stays unchanged.
        const size_t used = Area[2];
        if (used + n > MaxAnswerData) return nullptr;
        Area[2] = static_cast<uint8_t>(used + n);
        return Area.data() + 3 + used;
    }
    void Byte(uint8_t b) {
        if (uint8_t* p = Reserve(1)) *p = b;
    }
    void Long(uint32_t v) {
        if (uint8_t* p = Reserve(4)) PutLE32(p, v);
    }
    void Bytes(const uint8_t* data, size_t n) {
        if (uint8_t* p = Reserve(n)) std::memcpy(p, data, n);
    }

private:
    AnswerArea& Area;
};

CManager::CManager(const SerialLines& lines, LogSurface* logger, const platform::Clock& ticks,
                   const platform::Clock& wall)
    : CPortHandler(logger), PortMap(lines), TickClock(ticks), Wall(wall),
      IdentityBytes(PlatformIdentity()),
      EventStore(OwnUnit, FrameIdentityOf(IdentityBytes), logger) {
    AddQueue(1);
    // The inventory keeps the platform's hardware name: copy it before the
    // version text replaces it in the identity.
    std::copy(IdentityBytes.begin() + 1, IdentityBytes.end(), InventoryBlock.begin());
    const std::string version = VersionText();
    if (!version.empty()) {
        SetFieldText(
            std::span<uint8_t>(IdentityBytes.data() + IdentityVersionOffset, IdentityVersionSize),
            version);
        // The byte right after the version field is zeroed, ending the text written there.
        IdentityBytes[IdentityVersionOffset + IdentityVersionSize] = 0;
    }
    // The buffer has its full size from the start, so data ops can write at any offset below
    // ImageSize and jobs can point into it.
    Session.Image.assign(ImageSize, 0);
    EventStore.SetClock(WallSeconds());
}

CManager::~CManager() {
    // The threads use this object: they end before its fields go.
    Stop();
}

int CManager::Start(std::string) {
    // The first event in the store carries the identity bytes after the record's first byte.
    EventStore.AddEvent(IdentityBytes.data() + 1, 0, IdentityFieldsLength, false);
    for (const auto& [port, line] : PortMap) {
        try {
            // A line manager is kept only when its Start returns non-zero; otherwise it is
            // destroyed here and its port has no entry, so ScanUnits answers nothing for that
            // port.
            auto manager = std::make_unique<CLineManager>(*this, Logger, *line, port);
            if (manager->Start("\t")) LineManagers.emplace(port, std::move(manager));
        } catch (const std::exception&) {
            // This line goes without its manager; the others still start.
        }
    }
    // The request thread starts last, once LineManagers is complete, because it reads that map
    // without a lock.
    return StartThread([this](CPortHandler&) { return ThreadProc(); }, "");
}

int CManager::Stop() {
    // The request thread ends first, so no request or clock pass reaches a line manager while they
    // stop and the map is cleared.
    StopThread("");
    for (auto& [port, manager] : LineManagers)
        manager->Stop();
    LineManagers.clear();
    return 1;
}

int CManager::PushRequest(RRItem* item, const sockaddr_in& client) {
    return PushRequests(std::span<RRItem* const>(&item, 1), client);
}

int CManager::PushRequests(std::span<RRItem* const> items, const sockaddr_in& client) {
    // Entries are keyed by the item's address and must exist before the item is queued, since the
    // request thread may take it at once.
    const Sender sender{client.sin_addr.s_addr, ntohs(client.sin_port)};
    try {
        std::lock_guard lock(SendersLock);
        for (RRItem* item : items)
            Senders[item] = sender;
    } catch (const std::bad_alloc&) {
        // On a failed insert or push the whole batch's entries go, so none stays behind for an
        // item that was never queued.
        ForgetSenders(items);
        return 0;
    }
    if (PushAll(items, 0)) return 1;
    ForgetSenders(items);
    return 0;
}

void CManager::ForgetSenders(std::span<RRItem* const> items) {
    std::lock_guard lock(SendersLock);
    for (RRItem* item : items)
        Senders.erase(item);
}

CManager::Sender CManager::TakeSender(const RRItem* item) {
    std::lock_guard lock(SendersLock);
    auto it = Senders.find(item);
    // An item without an entry is served with a default-constructed Sender; erasing on take keeps
    // the map from growing with served items.
    if (it == Senders.end()) return {};
    const Sender sender = it->second;
    Senders.erase(it);
    return sender;
}

std::array<uint8_t, 16> CManager::GetSetIpText() const {
    std::lock_guard lock(IpTextLock);
    return SetIpText;
}

uint32_t CManager::WallSeconds() const {
    return static_cast<uint32_t>(Wall.NowMs() / 1000);
}

int CManager::ThreadProc() {
    for (;;) {
        // Runs once per pass, woken by work or by the PassWaitMs timeout, so the clock and uptime
        // move even without requests.
        AdvanceClock();
        const bool running = SleepForWork(static_cast<int>(PassWaitMs));
        // Every queued item per wake-up, not one; the watch runs after each,
        // so that a request sees what the watch did after the one before.
        if (running)
            while (ServeOne())
                WatchDownload();
        // One last watch also runs on the pass that finds the thread stopping.
        WatchDownload();
        if (!running) return 0;
    }
}

void CManager::AdvanceClock() {
    const uint32_t now = WallSeconds();
    // Uptime counts the changes of the wall second seen here, one per change, not the seconds
    // elapsed between them.
    if (now == EventStore.Clock()) return;
    EventStore.SetClock(now);
    const uint32_t uptime = ++UptimeValue;
    // The first ten counts stay quiet; after that a clock of 1802 gives 1802 % 900 == 2 and every
    // line manager is asked for a time push, at most once per such second because of the early
    // return above.
    if (uptime <= TimePushQuietUptime || now % TimePushPeriodSeconds != TimePushSecond) return;
    for (auto& [port, manager] : LineManagers)
        manager->RequestTimePush();
}

std::optional<size_t> CManager::ParseRequest(RRItem& item, AnswerArea& answer) {
    answer.fill(0);
    // Capped at the buffer size so a wrong Count cannot read past Data.
    const size_t count = std::min<size_t>(item.Count, RRItem::DataSize);
    const uint8_t* frame = item.Data;
    bool forManager = false;
    size_t pos = 0;
    bool whole = false;
    // Each hop is an address byte and a flags byte; AddressFollowsFlag means another hop follows,
    // and the last hop is followed by the command byte and its length byte.
    while (pos + 2 <= count) {
        const uint8_t address = frame[pos];
        const uint8_t flags = frame[pos + 1];
        answer[0] = static_cast<uint8_t>(flags & SequenceMask);
        if ((flags & PairFlag) != 0) {
            // Any one matching hop marks the frame as for the manager: a pair hop when its address
            // and the next byte are both at least OwnUnit, a plain hop when the address is OwnUnit
            // or 0.
            if (pos + 2 < count && address >= OwnUnit && frame[pos + 2] >= OwnUnit) {
                forManager = true;
            }
        } else if (address == OwnUnit || address == 0) {
            forManager = true;
        }
        pos += 2;
        if ((flags & AddressFollowsFlag) == 0) {
            // The length byte must equal the bytes left after command and length: with count 9 and
            // pos 2, frame[3] must be 5.
            whole = pos + 2 <= count && frame[pos + 1] == count - pos - 2;
            break;
        }
    }
    if (forManager && whole) return pos;
    if (forManager) {
        answer[0] = static_cast<uint8_t>(answer[0] | ResultBadLength);
        // A frame for the manager but malformed gets the bad-length nibble and no data; a frame
        // for no one is handed back unanswered.
        SendAnswer(answer, item, 0);
    } else {
        SendAnswer(answer, item, 1);
    }
    return std::nullopt;
}

void CManager::SendAnswer(const AnswerArea& answer, RRItem& item, int silent) {
    // The item is reused as its own answer, so the request bytes are cleared first; Status 1 marks
    // an item returned unanswered.
    std::memset(item.Data, 0, sizeof item.Data);
    item.Count = 0;
    if (silent == 0) {
        item.Status = 0;
        item.Count = 3u + answer[2];
        std::memcpy(item.Data, answer.data(), item.Count);
    } else {
        item.Status = 1;
    }
    // The item goes to ReplyTo's ReplyQueue; when there is no ReplyTo or the push fails, only a
    // line on stdout is left.
    if (item.ReplyTo && item.ReplyTo->Push(&item, item.ReplyQueue)) return;
    std::fputs("\nRR SendAnswer push failed", stdout);
    std::fflush(stdout);
}

bool CManager::ServeOne() {
    RRItem* item = Pop();
    if (!item) return false;
    try {
        // Every normal path of Serve hands the item back itself, so only an exception needs the
        // fallback below.
        Serve(*item);
    } catch (const std::exception&) {
        // The item always goes back, as not answered.
        SendAnswer(AnswerArea{}, *item, 1);
    }
    return true;
}

void CManager::Serve(RRItem& request) {
    RRItem* item = &request;
    // Taken before parsing so the entry is removed even when the frame is refused.
    const Sender from = TakeSender(item);
    AnswerArea answer{};
    const std::optional<size_t> at = ParseRequest(*item, answer);
    if (!at) return;
    // Command and length sit right after the last hop; Handle gets the command with bit 7 cleared.
    const uint8_t command = item->Data[*at];
    const uint8_t length = item->Data[*at + 1];
    AnswerWriter out(answer);
    Handle(static_cast<uint8_t>(command & ~NoAnswerFlag), item->Data + *at + 2, length, from, out);
    answer[1] = 0;
    // A command with bit 7 set is carried out and not answered.
    SendAnswer(answer, *item, (command & NoAnswerFlag) != 0 ? 1 : 0);
}

void CManager::Handle(uint8_t command, const uint8_t* payload, uint8_t length, const Sender& from,
                      AnswerWriter& out) {
    // A handler that returns without data answers Done with an empty answer.
    out.Result(ResultDone);
    switch (command) {
    case 'O':
        return ReadInfo(payload, length, out);
    case 't':
        return SetTime(length, out);
    case 'N':
        // The first payload byte of 'N' picks the unit status table (0) or the download session
        // (1).
        if (length >= 1 && payload[0] == 0) return ScanUnits(payload, length, out);
        if (length >= 1 && payload[0] == 1) return Download(payload, length, from, out);
        return out.Result(ResultBadParameter);
    case 'A':
        return ReadEvents(payload, length, out);
    case 'E':
        return ReadInventory(payload, length, out);
    case 's':
        return SetCommand(payload, length, out);
    default:
        return out.Result(ResultUnknownCommand);
    }
}

void CManager::ReadInfo(const uint8_t* payload, uint8_t length, AnswerWriter& out) {
    // No payload means page 0, one byte names the page, and anything longer is refused.
    const int page = length == 0 ? 0 : length == 1 ? payload[0] : -1;
    if (page == 0) return out.Bytes(IdentityBytes.data(), IdentityBytes.size());
    if (page != 1) return out.Result(ResultBadParameter);
    RingInfoRecord info;
    info.Status = 3;
    info.ConfigLength = 16;
    info.Uptime = Uptime();
    info.Clock = Clock();
    info.TimeOffset = 1;
    info.UtcClock = UtcClockWord();
    info.RingSize = RingSize;
    info.WritePointer = EventStore.WritePointer();
    info.MaxAnswer = 255;
    if (uint8_t* p = out.Reserve(RingInfoRecordLength)) WriteRingInfoRecord(info, p);
}

void CManager::SetTime(uint8_t length, AnswerWriter& out) {
    // Only the length is checked; the eight bytes are not used, and each line manager is asked for
    // a time push.
    if (length != 8) return out.Result(ResultBadParameter);
    for (auto& [port, manager] : LineManagers)
        manager->RequestTimePush();
}

void CManager::ScanUnits(const uint8_t* payload, uint8_t length, AnswerWriter& out) {
    // payload[1] names the line by port, 1 to 4, looked up as a key of LineManagers; payload[2],
    // when present, picks half 0 or 1.
    if ((length != 2 && length != 3) || payload[1] < 1 || payload[1] > 4) {
        return out.Result(ResultBadParameter);
    }
    if (length == 3 && payload[2] > 1) return out.Result(ResultBadParameter);
    auto it = LineManagers.find(payload[1]);
    if (it == LineManagers.end() || it->second->UnitsFound() == 0) return;
    const CLineManager& line = *it->second;
    if (length == 2) {
        // The whole table at one byte per entry: only the low byte of each 16-bit status is sent.
        uint8_t* p = out.Reserve(StatusTableEntries);
        for (size_t i = 0; p && i < StatusTableEntries; ++i)
            p[i] = static_cast<uint8_t>(line.StatusEntry(i));
        return;
    }
    // Half the table at two little-endian bytes per entry; half 1 starts at entry
    // StatusTableHalfEntries.
    const size_t first = payload[2] * StatusTableHalfEntries;
    uint8_t* p = out.Reserve(2 * StatusTableHalfEntries);
    for (size_t k = 0; p && k < StatusTableHalfEntries; ++k)
        PutLE16(p + 2 * k, line.StatusEntry(first + k));
}

void CManager::ReadEvents(const uint8_t* payload, uint8_t length, AnswerWriter& out) {
    if (length != 4) return out.Result(ResultBadParameter);
    // The four payload bytes are the little-endian ring pointer to read from; the answer carries
    // the chunk's end and start pointers ahead of its bytes.
    const EventChunk chunk = EventStore.ReadEvents(GetLE32(payload));
    if (uint8_t* p = out.Reserve(EventReadHeaderLength + chunk.Count)) {
        WriteEventReadAnswer(3, chunk.End, chunk.Start, chunk.Bytes.data(), chunk.Count, p);
    }
}

void CManager::ReadInventory(const uint8_t* payload, uint8_t length, AnswerWriter& out) {
    if (length != 2 || payload[0] != 0 || payload[1] != 0) return out.Result(ResultBadParameter);
    if (uint8_t* p = out.Reserve(InventoryAnswerLength)) WriteInventoryAnswer(InventoryBlock, p);
}

void CManager::SetCommand(const uint8_t* payload, uint8_t length, AnswerWriter& out) {
    // After 0, 0, 'K' comes the text: up to 16 bytes are kept, zero-padded, and longer text is
    // cut.
    if (length < 3 || payload[0] != 0 || payload[1] != 0 || payload[2] != 'K') {
        return out.Result(ResultBadParameter);
    }
    {
        // Under the lock so a line manager reading GetSetIpText never sees a half-written text.
        std::lock_guard lock(IpTextLock);
        SetIpText.fill(0);
        std::memcpy(SetIpText.data(), payload + 3, std::min<size_t>(length - 3u, SetIpText.size()));
    }
    for (auto& [port, manager] : LineManagers)
        manager->RequestServerIpPush();
}

void CManager::Download(const uint8_t* payload, uint8_t length, const Sender& from,
                        AnswerWriter& out) {
    if (length < 2 || payload[1] > OpClose) return out.Result(ResultBadParameter);
    const uint8_t op = payload[1];
    // Header needs the two leading bytes plus a whole header, Data a 4-byte offset and at least
    // one data byte, Start a 4-byte start offset, and every other op just the two leading bytes.
    const bool lengthOk = op == OpHeader  ? length == 2 + HeaderSize
                          : op == OpData  ? length >= 7
                          : op == OpStart ? length == 6
                                          : length == 2;
    if (!lengthOk) return out.Result(ResultBadParameter);
    // Every request from the owner, status queries included, resets the watch that WatchDownload
    // checks.
    const bool owner = Session.Open && from == Session.Owner;
    if (owner) Session.LastOwnerTick = TickClock.NowMs();
    const uint8_t state = static_cast<uint8_t>(Session.State);
    switch (op) {
    case OpStatus:
        out.Byte(state);
        if (Session.State == DownloadSending) out.Long(Session.Progress);
        return;
    case OpReadHeader:
        if (!Session.HeaderValid) return out.Byte(DownloadNoHeader);
        out.Byte(DownloadHeader);
        return out.Bytes(Session.Header.data(), Session.Header.size());
    case OpCapacity:
        out.Byte(state);
        return out.Long(ImageSize);
    case OpOpen:
        // The first Open wins the session for its sender; a later Open gets the state if it comes
        // from the owner, DownloadNotOwner otherwise.
        if (!Session.Open) {
            Session.Open = true;
            Session.Owner = from;
            Session.State = DownloadOpen;
            Session.LastOwnerTick = TickClock.NowMs();
            return out.Byte(DownloadOpen);
        }
        return out.Byte(owner ? state : DownloadNotOwner);
    default:
        if (!Session.Open) return out.Byte(DownloadNoSession);
        if (!owner) return out.Byte(DownloadNotOwner);
        return DownloadOwnerOp(op, payload, length, out);
    }
}

void CManager::DownloadOwnerOp(uint8_t op, const uint8_t* payload, uint8_t length,
                               AnswerWriter& out) {
    switch (op) {
    case OpHeader:
        return DownloadHeaderOp(payload + 2, out);
    case OpData:
        return DownloadDataOp(payload, length, out);
    case OpVerify:
        return DownloadVerifyOp(out);
    case OpStart:
        return DownloadStartOp(payload, out);
    case OpClose:
        // Close ends the session as well as any job; Abort and unknown ops only abort, leaving the
        // session open.
        Session.Open = false;
        [[fallthrough]];
    default:
        AbortDownload();
        return out.Byte(static_cast<uint8_t>(Session.State));
    }
}

void CManager::DownloadHeaderOp(const uint8_t* header, AnswerWriter& out) {
    if (Session.State == DownloadSending) return out.Byte(DownloadSending);
    if (GetLE32(header + HeaderLength) > ImageSize) return out.Byte(DownloadTooLarge);
    // A chunk size of 0 would never finish a job.
    const uint8_t chunk = header[HeaderChunk];
    // The mask must name a line within LineMaskBits, the chunk must be 1 to 248 bytes and the
    // period field at most 450.
    if ((header[HeaderLineMask] & LineMaskBits) == 0 || chunk == 0 || chunk > MaxChunk ||
        GetLE16(header + HeaderPeriod) > MaxPeriodField) {
        return out.Byte(DownloadNoHeader);
    }
    std::memcpy(Session.Header.data(), header, HeaderSize);
    // A new header clears verification, so the image must pass Verify again before Start.
    Session.Verified = false;
    Session.HeaderValid = true;
    Session.State = DownloadHeader;
    out.Byte(DownloadHeader);
}

void CManager::DownloadDataOp(const uint8_t* payload, uint8_t length, AnswerWriter& out) {
    if (!Session.HeaderValid) return out.Byte(DownloadNoHeader);
    if (Session.State == DownloadSending) return out.Byte(DownloadSending);
    // Checked in 64 bits so offset + count cannot wrap: with offset ImageSize - 3 and count 5 the
    // write is refused.
    const uint64_t offset = GetLE32(payload + 2);
    const uint64_t count = length - 6u;
    if (offset >= ImageSize || offset + count > ImageSize) return out.Byte(DownloadTooLarge);
    std::memcpy(Session.Image.data() + offset, payload + 6, count);
    Session.State = DownloadData;
    // Any data write clears verification, so Start needs a Verify after the last write.
    Session.Verified = false;
    out.Byte(DownloadData);
}

void CManager::DownloadVerifyOp(AnswerWriter& out) {
    if (!Session.HeaderValid) return out.Byte(DownloadNoHeader);
    if (Session.State == DownloadSending) return out.Byte(DownloadSending);
    // CRC-16 from seed 0 over the header's length, capped at ImageSize, compared with the header's
    // little-endian CRC field.
    const uint16_t crc = RRLine::CalcCrc16(0, Session.Image.data(), ImageLength());
    if (crc != GetLE16(Session.Header.data() + HeaderCrc)) return out.Byte(DownloadNotVerified);
    Session.State = DownloadVerified;
    Session.Verified = true;
    out.Byte(DownloadVerified);
}

void CManager::DownloadStartOp(const uint8_t* payload, AnswerWriter& out) {
    if (!Session.HeaderValid) return out.Byte(DownloadNoHeader);
    if (!Session.Verified) return out.Byte(DownloadNotVerified);
    const uint32_t start = GetLE32(payload + 2);
    // The job begins at this offset into the image, which must lie inside the image length.
    if (start >= ImageLength()) return out.Byte(DownloadBadStart);
    if (Session.State == DownloadSending) return out.Byte(DownloadSending);
    const uint8_t* header = Session.Header.data();
    const uint16_t period = GetLE16(header + HeaderPeriod);
    DownloadJobSpec job;
    job.Image = Session.Image.data();
    job.Length = ImageLength();
    job.Base = GetLE32(header + HeaderBase);
    job.Progress = start;
    // The period field minus 30, floored at 0: 450 gives 420, 20 gives 0.
    job.Period = static_cast<uint16_t>(period < PeriodFieldOffset ? 0 : period - PeriodFieldOffset);
    job.ChunkSize = header[HeaderChunk];
    job.SubAddress = header[HeaderSubAddress];
    size_t line = 0;
    for (auto& [port, manager] : LineManagers) {
        if (line < MaskLines && (header[HeaderLineMask] & (1u << line)) != 0) {
            const uint8_t* set = header + HeaderAddressSets +
                                 AddressSetSize * std::min(line, HeaderAddressSetCount - 1);
            for (size_t r = 0; r < job.AddressSet.size(); ++r)
                job.AddressSet[r] = GetLE16(set + 2 * r);
            manager->StartJob(job);
        }
        ++line;
    }
    // Set even when no mask bit matched a line; WatchDownload then finds no selected line and
    // marks the job done on its next pass.
    Session.State = DownloadSending;
    out.Byte(DownloadSending);
}

// The same bit-to-line mapping as DownloadStartOp, so stopping and progress reach the lines the
// job was started on.
std::vector<CLineManager*> CManager::SelectedLines() const {
    std::vector<CLineManager*> selected;
    const uint8_t mask = Session.Header[HeaderLineMask];
    size_t line = 0;
    for (const auto& [port, manager] : LineManagers) {
        if (line < MaskLines && (mask & (1u << line)) != 0) selected.push_back(manager.get());
        ++line;
    }
    return selected;
}

uint32_t CManager::ImageLength() const {
    // Capped so the CRC, the start check and the jobs stay inside the image buffer.
    return std::min(GetLE32(Session.Header.data() + HeaderLength), ImageSize);
}

void CManager::AbortDownload() {
    // Jobs are stopped only while sending; the state falls back to the furthest stage reached,
    // Verified, else Header, else Idle, and Session.Open is left to the caller.
    if (Session.State == DownloadSending) {
        for (CLineManager* line : SelectedLines())
            line->StopJob();
    }
    Session.State = Session.Verified      ? DownloadVerified
                    : Session.HeaderValid ? DownloadHeader
                                          : DownloadIdle;
}

void CManager::WatchDownload() {
    // An owner silent for longer than OwnerWatchMs loses the session and its job.
    if (Session.Open &&
        AbsoluteDifference(TickClock.NowMs(), Session.LastOwnerTick) > OwnerWatchMs) {
        Session.Open = false;
        AbortDownload();
        return;
    }
    if (Session.State != DownloadSending) return;
    // Progress is the least among the selected lines, starting from the image length: with lines
    // at 1000 and 600 of 2048, it is 600, and the job is done only when every selected line
    // reaches the length.
    uint32_t progress = ImageLength();
    for (CLineManager* line : SelectedLines())
        progress = std::min(progress, line->JobProgress());
    Session.Progress = progress;
    Session.State = progress == ImageLength() ? DownloadDone : DownloadSending;
}

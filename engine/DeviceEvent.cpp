// The event worker: cuts a host's downloaded ring bytes into CRC-checked
// frames, queues them with the host's ring pointer and, every write period,
// appends them to one file per unit and then saves the pointers of the hosts
// whose frames are all on disk. It also lists a unit's file for the events
// pane, deletes a unit's events on request, purges old frames at start and
// moves the old events table into the files.
//
// Threads: the Hoster thread queues frames and pointers into Filling under
// the base class's Lock, which a pass holds only to swap the sets. Writing
// passes (the worker's, a test's, the merge on the main thread at start-up)
// are serialised by WriteLock, which guards Batch, Pending, Marks and the
// file writer. ClearLock guards the queued clear requests. The events pane's
// refresh thread lists through fields no other thread touches, without a
// lock.

#include "DeviceEvent.h"

#include "Crc16.h"
#include "DebugOut.h"
#include "Folders.h"
#include "Format.h"
#include "MStruct.h"
#include "SQLiteAccess.h"
#include "datatree.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

using platform::DebugOut;
using platform::Format;

uint32_t EventEpoch = 1167609600;
std::shared_ptr<TDeviceEvent> EventWorker;

namespace {

// The console of the long start-up steps.
void ConsoleWrite(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Files

// Reads a whole file; false when it cannot be opened or read in full.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& data) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && st.st_size >= 0;
    if (ok) {
        data.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::read(fd, data.data() + done, data.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ok = done == data.size();
    }
    ::close(fd);
    return ok;
}

// Writes the bytes to a temporary file beside path and renames it into place.
bool ReplaceFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::string temp = path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == data.size() && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
    ::unlink(temp.c_str());
    return false;
}

// The frames of a file image at or after the cut-off, found the way the
// download is scanned: a bad length or CRC moves on by one byte.
std::vector<uint8_t> KeptFrames(const std::vector<uint8_t>& image, int64_t cutOff) {
    std::vector<uint8_t> kept;
    kept.reserve(image.size());
    const uint8_t* b = image.data();
    const size_t c = image.size();
    size_t p = 0;
    while (p + EventFrameMinLen <= c) {
        size_t length = b[p];
        if (length < EventFrameMinLen || p + length > c ||
            !EventFrameValid(std::span<const uint8_t>(b + p, length))) {
            ++p;
            continue;
        }
        if (static_cast<int64_t>(EventFrameTime(b + p)) >= cutOff)
            kept.insert(kept.end(), b + p, b + p + length);
        p += length;
    }
    return kept;
}

void PurgeEventFile(const std::string& path, int64_t cutOff) {
    std::vector<uint8_t> image;
    if (!ReadWholeFile(path, image)) return;
    std::vector<uint8_t> kept = KeptFrames(image, cutOff);
    if (kept == image) return;
    if (kept.empty()) {
        ::unlink(path.c_str());
        return;
    }
    if (!ReplaceFile(path, kept)) DebugOut(Format("Event file not purged: %s", {path}));
}

bool HasDatSuffix(const std::string& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".dat") == 0;
}

// The host's event folder of an earlier name (same id), when there is one.
std::string FolderOfHostId(int32_t hostId) {
    std::string prefix = Format("%.4d - ", {hostId});
    std::error_code ec;
    std::filesystem::directory_iterator it(Paths.EventsDir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        std::error_code typeError;
        return it->is_directory(typeError) ? it->path().string() : std::string();
    }
    return {};
}

int64_t FileSizeOrMissing(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The clock's time as unix seconds, UTC or the local wall time counted as UTC.
uint32_t NowUnix(const platform::Clock& clock, bool utc) {
    int64_t now = clock.UnixSeconds();
    if (!utc) now += UtcBiasSecondsAt(now);
    return static_cast<uint32_t>(now);
}

constexpr size_t MaxPendingStoreBytes = 32u << 20;
// A file's buffer larger than this after a burst is given back.
constexpr size_t MaxKeptStoreBytes = 256u << 10;

// Column i of entry n: the CRC register 1 << i after n more zero bytes.
using TZeroShift = std::array<std::array<uint16_t, 16>, 256>;

const TZeroShift& ZeroShift() {
    static const TZeroShift table = [] {
        TZeroShift t{};
        for (size_t i = 0; i < 16; ++i)
            t[0][i] = static_cast<uint16_t>(1u << i);
        for (size_t n = 1; n < t.size(); ++n)
            for (size_t i = 0; i < 16; ++i)
                t[n][i] = platform::Crc16Step(t[n - 1][i], 0);
        return t;
    }();
    return table;
}

// The register crc carried through n zero bytes; n < 256.
uint16_t ShiftThroughZeros(uint16_t crc, size_t n) {
    const std::array<uint16_t, 16>& columns = ZeroShift()[n];
    uint16_t result = 0;
    for (size_t i = 0; i < 16; ++i)
        result ^= static_cast<uint16_t>(columns[i] & (0u - ((crc >> i) & 1u)));
    return result;
}

bool ExecOn(sqlite3* db, const char* sql);

} // namespace

// ---------------------------------------------------------------------------
// Frames and times

uint16_t EventCrc(const uint8_t* buf, size_t len) {
    return platform::Crc16(0xFFFF, buf, len);
}

bool EventFrameValid(std::span<const uint8_t> frame) {
    if (frame.empty()) return false;
    size_t length = frame[0];
    if (length < EventFrameMinLen || length > frame.size()) return false;
    return EventCrc(frame.data(), length - 2) == platform::GetLE16(frame.data() + length - 2);
}

void SealEventFrame(uint8_t* frame) {
    size_t length = frame[0];
    platform::PutLE16(frame + length - 2, EventCrc(frame, length - 2));
}

void ResealEventFrame(uint8_t* frame, size_t at, const uint8_t* before, size_t count) {
    const size_t covered = frame[0] >= 2 ? frame[0] - 2u : 0;
    if (at + count > covered) return SealEventFrame(frame);
    // CRC(seed, m ^ d) = CRC(seed, m) ^ CRC(0, d); zero bytes of d before
    // the change leave a zero register as it is.
    uint16_t change = 0;
    uint8_t delta[16];
    for (size_t done = 0; done < count; done += sizeof delta) {
        const size_t n = std::min(sizeof delta, count - done);
        for (size_t i = 0; i < n; ++i)
            delta[i] = static_cast<uint8_t>(frame[at + done + i] ^ before[done + i]);
        change = platform::Crc16(change, delta, n);
    }
    change = ShiftThroughZeros(change, covered - at - count);
    uint8_t* crc = frame + covered;
    platform::PutLE16(crc, static_cast<uint16_t>(platform::GetLE16(crc) ^ change));
}

uint32_t SystemTimeToUnix(const TSystemTime& time) {
    // Days from 1970-01-01 of a proleptic Gregorian date.
    int64_t y = static_cast<int64_t>(time.Year) - (time.Month <= 2 ? 1 : 0);
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t m = time.Month;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + time.Day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = era * 146097 + doe - 719468;
    int64_t seconds = days * 86400 + time.Hour * 3600 + time.Minute * 60 + time.Second;
    return static_cast<uint32_t>(seconds);
}

int32_t UtcBiasSecondsAt(int64_t unixSeconds) {
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm local {};
    if (!localtime_r(&t, &local)) return 0;
    return static_cast<int32_t>(local.tm_gmtoff);
}

int32_t UtcBiasSeconds(const platform::Clock& clock) {
    return UtcBiasSecondsAt(clock.UnixSeconds());
}

// ---------------------------------------------------------------------------
// Event buffer and files

void AppendEventBytes(uint32_t& count, std::span<uint8_t, EventBufSize> buf,
                      std::span<const uint8_t> bytes) {
    size_t c = std::min<size_t>(count, EventBufSize);
    if (bytes.size() >= EventBufSize) {
        std::memcpy(buf.data(), bytes.data() + bytes.size() - EventBufSize, EventBufSize);
        count = EventBufSize;
        return;
    }
    if (c + bytes.size() > EventBufSize) {
        size_t drop = c + bytes.size() - EventBufSize;
        std::memmove(buf.data(), buf.data() + drop, c - drop);
        c -= drop;
    }
    if (!bytes.empty()) std::memcpy(buf.data() + c, bytes.data(), bytes.size());
    count = static_cast<uint32_t>(c + bytes.size());
}

std::string EventFilePath(int32_t hostId, const std::string& hostName,
                          const std::string& location) {
    std::string safeName;
    if (!SafePathName(hostName, safeName)) return {};
    std::string folder = EventsPath(Format("%.4d - %s", {hostId, safeName}));
    if (!platform::FolderExists(folder)) {
        std::string renamed = FolderOfHostId(hostId);
        if (renamed.empty() || ::rename(renamed.c_str(), folder.c_str()) != 0)
            platform::CreateFolder(folder);
    }
    return Format("%s/%s.dat", {folder, location});
}

// ---------------------------------------------------------------------------
// TDeviceEvent

TDeviceEvent::TDeviceEvent(std::string name, uint32_t periodMs, const platform::Clock& clock)
    : TThreadBase(std::move(name)), PeriodMs(periodMs), WallClock(clock),
      FileWriter([](int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }) {
    if (!Texts.LoadEventStrings()) Texts.ShowError("Failed to load events.txt");
    if (Config.AddFu) AddFUInfo();
}

TDeviceEvent::~TDeviceEvent() = default;

void TDeviceEvent::SetFileWriter(TEventFileWriter writer) {
    std::lock_guard<std::mutex> guard(WriteLock);
    FileWriter = std::move(writer);
}

uint64_t TDeviceEvent::AppendCount() const {
    std::lock_guard<std::mutex> guard(WriteLock);
    return Appends;
}

namespace {

// Sets the frame's Source to the host's address and corrects a Time of the
// unit's power-up clock by the host's offset.
void StampFrame(uint8_t* frame, const TEventHost& host, bool checked) {
    constexpr size_t Changed = EventFrameField::Identity - EventFrameField::Time;
    uint8_t before[Changed];
    std::memcpy(before, frame + EventFrameField::Time, Changed);
    // Source holds the address bytes in network order, first octet first.
    std::memcpy(frame + EventFrameField::Source, &host.IPv4, 4);
    uint32_t time = EventFrameTime(frame);
    if (time < EventEpoch) platform::PutLE32(frame + EventFrameField::Time, time + host.TimeOffset);
    if (checked)
        ResealEventFrame(frame, EventFrameField::Time, before, Changed);
    else
        SealEventFrame(frame);
}

} // namespace

void TDeviceEvent::QueueFrames(const uint8_t* base, std::span<const uint16_t> offsets,
                               const TEventHost& host, bool checked, std::optional<uint32_t> mark) {
    if (offsets.empty() && !mark) return;
    // One lock for the whole download and its pointer, so no pass takes the
    // frames without the pointer; the worker holds it only to swap.
    std::lock_guard<std::mutex> guard(Lock);
    for (uint16_t at : offsets) {
        const uint8_t* frame = base + at;
        uint8_t* copy = nullptr;
        try {
            copy = Filling.Append(host.Id, host.Name, host.WideRack, frame, frame[0]);
        } catch (...) {
            copy = nullptr; // the frame is dropped without a message
        }
        if (copy) StampFrame(copy, host, checked);
    }
    if (!mark) return;
    try {
        Filling.Marks.emplace_back(host.Id, *mark);
    } catch (...) {
        // a later mark of the host covers this one
    }
}

void TDeviceEvent::AddEvent(std::span<const uint8_t> frame, const TEventHost& host) {
    if (frame.empty()) return;
    size_t length = frame[0];
    if (length < EventFrameMinLen || length > frame.size()) return;
    const uint16_t at = 0;
    QueueFrames(frame.data(), std::span<const uint16_t>(&at, 1), host, false);
}

void TDeviceEvent::ParseEventBuffer(uint32_t& count, std::span<uint8_t, EventBufSize> buf,
                                    const TEventHost& host, const TEventMarkOf& markOf) {
    uint8_t* b = buf.data();
    size_t c = std::min<size_t>(count, EventBufSize);
    size_t p = 0, k = 0;
    std::array<uint16_t, EventBufSize / EventFrameMinLen + 1> frames;
    size_t found = 0;
    while (p + EventFrameMinLen <= c) {
        size_t length = b[p];
        if (length < EventFrameMinLen) {
            ++p;
            continue;
        }
        if (p + length > c) break; // the rest of the frame comes with the next download
        if (EventCrc(b + p, length - 2) != platform::GetLE16(b + p + length - 2)) {
            ++p;
            continue;
        }
        frames[found++] = static_cast<uint16_t>(p);
        p += length;
        k = p;
    }
    // Without any frame, at most the last 284 bytes wait for more data,
    // starting at a plausible length byte.
    if (k == 0 && c > EventItemFrameSize) {
        k = c - (EventItemFrameSize + 1);
        while (k < c && b[k] < EventFrameMinLen)
            ++k;
    }
    const std::optional<uint32_t> mark =
        markOf ? markOf(static_cast<uint32_t>(c - k)) : std::nullopt;
    QueueFrames(b, std::span<const uint16_t>(frames.data(), found), host, true, mark);
    if (k > 0) {
        std::memmove(b, b + k, c - k);
        c -= k;
    }
    count = static_cast<uint32_t>(c);
}

void TDeviceEvent::AddLocalEvent(const TEventHost& host, uint8_t code, uint8_t emSlot,
                                 std::string_view emName, uint16_t emFwDate) {
    uint8_t frame[EventFrameMinLen] = {};
    frame[EventFrameField::Length] = EventFrameMinLen;
    platform::PutLE32(frame + EventFrameField::Time, NowUnix(WallClock, host.UtcClock != 0));
    platform::PutLE16(frame + EventFrameField::Position, static_cast<uint16_t>(0x0700 | emSlot));
    emName = emName.substr(0, 12);
    std::copy(emName.begin(), emName.end(), frame + EventFrameField::Identity);
    platform::PutLE16(frame + EventFrameField::Identity + 12, emFwDate);
    platform::PutLE16(frame + EventFrameField::Code, code);
    AddEvent(std::span<const uint8_t>(frame, sizeof frame), host);
}

// ---------------------------------------------------------------------------
// Hosts and devices of the data tree

namespace {

TEventHost EventHostOf(const THostNode& host) {
    TEventHost info;
    info.Id = host.Id.load();
    info.Name = host.Name();
    info.WideRack = host.WideRack.load();
    info.IPv4 = host.IPv4.load();
    info.TimeOffset = host.TimeOffset.load();
    info.UtcClock = host.UtcClock.load();
    return info;
}

// The unit whose file holds a node's events: a sub-device's events are its
// parent device's.
std::shared_ptr<TDeviceNodeBase> EventDevice(TNodeBase& node) {
    if (node.GetKind() == NodeSubDevice)
        return std::dynamic_pointer_cast<TDeviceNodeBase>(node.Parent());
    if (node.GetKind() != NodeDevice) return nullptr;
    return std::dynamic_pointer_cast<TDeviceNodeBase>(node.shared_from_this());
}

} // namespace

void TDeviceEvent::ParseEventBuffer(uint32_t& count, std::span<uint8_t, EventBufSize> buf,
                                    const THostNode& host, const TEventMarkOf& markOf) {
    ParseEventBuffer(count, buf, EventHostOf(host), markOf);
}

void TDeviceEvent::AddEvent(std::span<const uint8_t> frame, const THostNode& host) {
    AddEvent(frame, EventHostOf(host));
}

void TDeviceEvent::AddLocalEvent(THostNode& host, uint8_t code) {
    // Through the host's own tree: the global may be freed meanwhile.
    std::shared_ptr<TDeviceNode> em = FindOrAddHostDevice(host, 7, 0);
    if (!em) {
        AddLocalEvent(EventHostOf(host), code, 0, {}, 0);
        return;
    }
    AddLocalEvent(EventHostOf(host), code, static_cast<uint8_t>(em->GetSlot()), em->Name(),
                  em->FwDate.load());
}

TEventRef* TDeviceEvent::GetDeviceEvents(TNodeBase& node, uint32_t since) {
    std::shared_ptr<TDeviceNodeBase> device = EventDevice(node);
    std::shared_ptr<THostNode> host = device ? device->GetHost() : nullptr;
    if (!host) {
        FreeLoadedFile();
        return nullptr;
    }
    std::string path = EventFilePath(host->Id.load(), host->Name(), device->GetLocationText());
    if (path.empty()) {
        FreeLoadedFile();
        return nullptr;
    }
    return GetDeviceEvents(path, since);
}

// ---------------------------------------------------------------------------
// Writing

uint8_t* TDeviceEvent::TStoreSet::Append(int32_t hostId, const std::string& hostName,
                                         uint8_t wideRack, const uint8_t* frame, size_t length) {
    if (length < EventFrameMinLen) return nullptr;
    TStoreKey key{hostId, EventFramePosition(frame)};
    // Consecutive frames mostly come from the same unit.
    if (Last >= Stores.size() || Stores[Last].HostId != key.HostId ||
        Stores[Last].Position != key.Position) {
        auto found = Index.find(key);
        if (found != Index.end()) {
            Last = found->second;
        } else {
            Stores.emplace_back();
            try {
                Index.emplace(key, Stores.size() - 1);
            } catch (...) {
                Stores.pop_back();
                throw;
            }
            Last = Stores.size() - 1;
            Stores[Last].HostId = hostId;
            Stores[Last].Position = key.Position;
        }
    }
    TTempStore& store = Stores[Last];
    // The name of the first frame of a period names the file.
    if (store.Data.empty()) {
        store.HostName = hostName;
        store.WideRack = wideRack;
    }
    // A file that keeps refusing writes must not hold the memory forever.
    if (store.Data.size() + length > MaxPendingStoreBytes) return nullptr;
    size_t at = store.Data.size();
    store.Data.insert(store.Data.end(), frame, frame + length);
    return store.Data.data() + at;
}

void TDeviceEvent::TStoreSet::Add(const TEventCacheItem& item) {
    const uint8_t* frame = item.Frame.data();
    if (uint8_t* copy = Append(item.HostId, item.HostName, item.WideRack, frame, frame[0]))
        SealEventFrame(copy);
}

void TDeviceEvent::TStoreSet::Adopt(TTempStore&& store) {
    if (store.Data.empty()) return;
    TStoreKey key{store.HostId, store.Position};
    auto found = Index.find(key);
    if (found == Index.end()) {
        Stores.push_back(std::move(store));
        Index.emplace(key, Stores.size() - 1);
        return;
    }
    std::vector<uint8_t>& data = Stores[found->second].Data;
    if (data.size() + store.Data.size() <= MaxPendingStoreBytes)
        data.insert(data.end(), store.Data.begin(), store.Data.end());
    store.Data.clear();
}

void TDeviceEvent::TStoreSet::Recycle() {
    Marks.clear();
    Last = SIZE_MAX;
    size_t kept = 0;
    for (size_t i = 0; i < Stores.size(); ++i) {
        TTempStore& store = Stores[i];
        if (store.Data.empty()) continue;
        store.Data.clear();
        if (store.Data.capacity() > MaxKeptStoreBytes) std::vector<uint8_t>().swap(store.Data);
        if (kept != i) Stores[kept] = std::move(store);
        ++kept;
    }
    if (kept == Stores.size()) return;
    Stores.resize(kept);
    try {
        Index.clear();
        for (size_t i = 0; i < Stores.size(); ++i)
            Index.emplace(TStoreKey{Stores[i].HostId, Stores[i].Position}, i);
    } catch (...) {
        Clear();
    }
}

void TDeviceEvent::TStoreSet::Clear() {
    Stores.clear();
    Index.clear();
    Marks.clear();
    Last = SIZE_MAX;
}

TDeviceEvent::TAppend TDeviceEvent::AppendStore(const TTempStore& store, TFileSizes* touched) {
    if (store.Data.empty()) return TAppend::Done;
    int shelf = static_cast<int>(store.Position >> 8 & 0x0F);
    int row = static_cast<int>(store.Position >> 4 & 0x0F) + 1;
    int slot = static_cast<int>(store.Position & 0x0F);
    std::string location = FormatPosition(shelf, row, slot, store.WideRack != 0);
    std::string path = EventFilePath(store.HostId, store.HostName, location);
    if (path.empty()) return TAppend::Drop;
    if (touched && !touched->contains(path)) touched->emplace(path, FileSizeOrMissing(path));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return TAppend::Drop;
    off_t end = ::lseek(fd, 0, SEEK_END);
    ssize_t written = end < 0 ? -1 : FileWriter(fd, store.Data.data(), store.Data.size());
    if (written != static_cast<ssize_t>(store.Data.size())) {
        // Half a batch would misalign every later frame of the file.
        if (end >= 0 && ::ftruncate(fd, end) != 0)
            DebugOut(Format("Event file not restored: %s", {path}));
        ::close(fd);
        return TAppend::Retry;
    }
    ::close(fd);
    ++Appends;
    return TAppend::Done;
}

bool TDeviceEvent::WriteStores(TStoreSet& set, TFileSizes* touched, TStoreSet& retry) {
    bool clean = true;
    for (TTempStore& store : set.Stores) {
        TAppend result = AppendStore(store, touched);
        if (result == TAppend::Done) continue;
        clean = false;
        if (result == TAppend::Retry) retry.Adopt(std::move(store));
    }
    return clean;
}

void TDeviceEvent::TakeFilled() {
    {
        std::lock_guard<std::mutex> guard(Lock);
        std::swap(Filling, Batch);
    }
    for (const auto& [hostId, pointer] : Batch.Marks)
        Marks[hostId] = pointer;
    Batch.Marks.clear();
}

bool TDeviceEvent::WriteQueuedEvents() {
    std::lock_guard<std::mutex> guard(WriteLock);
    // Whatever happens, Batch goes back empty for the next swap.
    struct TRecycle {
        TStoreSet& Set;
        ~TRecycle() { Set.Recycle(); }
    } recycle{Batch};
    TakeFilled();
    // Frames waiting for a retry go first, the new ones behind them.
    if (!Pending.Stores.empty())
        for (TTempStore& store : Batch.Stores)
            Pending.Adopt(std::move(store));
    TStoreSet retry;
    WriteStores(Pending.Stores.empty() ? Batch : Pending, nullptr, retry);
    Pending = std::move(retry);
    SaveMarkedPointers();
    return Pending.Stores.empty();
}

// Saves, in one transaction, the pointer of every host whose frames are all
// on disk; a host with frames waiting for a retry keeps its pointer back.
void TDeviceEvent::SaveMarkedPointers() {
    sqlite3* db = DbHandle;
    if (Marks.empty() || !db) return;
    std::unordered_set<int32_t> waiting;
    for (const TTempStore& store : Pending.Stores)
        waiting.insert(store.HostId);
    std::vector<std::pair<int32_t, uint32_t>> ready;
    ready.reserve(Marks.size());
    for (const auto& [hostId, pointer] : Marks)
        if (!waiting.contains(hostId)) ready.emplace_back(hostId, pointer);
    if (ready.empty()) return;
    // The connection is shared: its mutex keeps other threads' statements
    // out of this transaction.
    sqlite3_mutex* mutex = sqlite3_db_mutex(db);
    sqlite3_mutex_enter(mutex);
    bool saved = sqlite3_get_autocommit(db) != 0 && ExecOn(db, "BEGIN");
    if (saved) {
        sqlite3_stmt* update = nullptr;
        saved = sqlite3_prepare_v2(db, "UPDATE host SET eventptr=? WHERE id=?", -1, &update,
                                   nullptr) == SQLITE_OK;
        for (size_t i = 0; saved && i < ready.size(); ++i) {
            // The column holds the pointer as a signed 32-bit value.
            sqlite3_bind_int(update, 1, static_cast<int32_t>(ready[i].second));
            sqlite3_bind_int(update, 2, ready[i].first);
            saved = sqlite3_step(update) == SQLITE_DONE;
            sqlite3_reset(update);
        }
        sqlite3_finalize(update);
        saved = saved && ExecOn(db, "COMMIT");
        if (!saved) ExecOn(db, "ROLLBACK");
    }
    sqlite3_mutex_leave(mutex);
    if (!saved) return; // tried again at the next period
    for (const auto& [hostId, pointer] : ready)
        if (Marks[hostId] == pointer) Marks.erase(hostId);
}

void TDeviceEvent::Execute() {
    TThreadBase::Execute();
    for (;;) {
        bool stopping = StopEvent.Wait(PeriodMs);
        try {
            WriteQueuedEvents();
            ServeClearRequests();
        } catch (const std::exception& e) {
            DebugOut(Format("%s: %s", {Name(), e.what()}));
        }
        if (stopping) return;
    }
}

// ---------------------------------------------------------------------------
// Reading

void TDeviceEvent::FreeLoadedFile() {
    FileRefs.clear();
    ResultRefs.clear();
    FileImage.reset();
    FileSize = 0;
}

bool TDeviceEvent::LoadEventFile(const std::string& path) {
    FreeLoadedFile();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) {
        ::close(fd);
        return false;
    }
    // Memory stays bounded: of a larger file only the newest part is listed.
    const size_t fileSize = static_cast<size_t>(st.st_size);
    const size_t size = std::min(fileSize, ListingLimit);
    const bool tail = size < fileSize;
    if (tail && ::lseek(fd, static_cast<off_t>(fileSize - size), SEEK_SET) < 0) {
        ::close(fd);
        return false;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    FileImage.reset(new (std::nothrow) uint8_t[size ? size : 1]);
    bool complete = FileImage != nullptr;
    try {
        if (complete) complete = ReadAndWalk(fd, size, tail);
    } catch (...) {
        complete = false;
    }
    ::close(fd);
    if (!complete) {
        FreeLoadedFile();
        return false;
    }
    FileSize = static_cast<uint32_t>(size);
    for (size_t i = 0; i + 1 < FileRefs.size(); ++i)
        FileRefs[i].Next = &FileRefs[i + 1];
    return true;
}

namespace {

// The first offset of a cut-off file image at which two whole frames with
// valid CRCs follow each other (or one ends the image): the frames from
// there on line up as the writer put them.
size_t FirstAlignedFrame(const uint8_t* image, size_t size) {
    auto valid = [&](size_t at) {
        return at + EventFrameMinLen <= size && image[at] >= EventFrameMinLen &&
               EventFrameValid(std::span<const uint8_t>(image + at, size - at));
    };
    for (size_t at = 0; at < size; ++at) {
        if (!valid(at)) continue;
        const size_t next = at + image[at];
        if (next == size || valid(next)) return at;
    }
    return size;
}

} // namespace

bool TDeviceEvent::ReadAndWalk(int fd, size_t size, bool tail) {
    // Each block is walked while it is still in the cache.
    constexpr size_t BlockSize = 1u << 20;
    uint8_t* image = FileImage.get();
    FileRefs.reserve(size / 64 + 1);
    size_t done = 0, at = 0;
    bool walking = true;
    // Frames follow each other; a length byte below 29 (never written) ends
    // the walk, and so does a frame cut short at the end.
    auto walk = [&](size_t end) {
        while (walking && at < end) {
            size_t length = image[at];
            if (length < EventFrameMinLen) walking = false;
            if (!walking || at + length > end) break;
            FileRefs.push_back({image + at, nullptr});
            at += length;
        }
    };
    while (done < size) {
        ssize_t n = ::read(fd, image + done, std::min(BlockSize, size - done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
        if (!tail) walk(done);
    }
    if (tail) {
        // The cut fell somewhere inside a frame.
        at = FirstAlignedFrame(image, size);
        walk(size);
    }
    return true;
}

TEventRef* TDeviceEvent::BuildSortedList(uint32_t since) {
    ResultRefs.clear();
    struct TTimed {
        uint32_t Time;
        const uint8_t* Frame;
    };
    std::vector<TTimed> chosen;
    chosen.reserve(FileRefs.size());
    // Newest first; of equal times the later one in the file first.
    for (size_t i = FileRefs.size(); i-- > 0;) {
        uint32_t time = EventFrameTime(FileRefs[i].Frame);
        if (time >= since) chosen.push_back({time, FileRefs[i].Frame});
    }
    auto newer = [](const TTimed& a, const TTimed& b) { return a.Time > b.Time; };
    if (!std::is_sorted(chosen.begin(), chosen.end(), newer))
        std::stable_sort(chosen.begin(), chosen.end(), newer);
    if (chosen.empty()) return nullptr;
    ResultRefs.resize(chosen.size());
    for (size_t i = 0; i < chosen.size(); ++i) {
        ResultRefs[i].Frame = chosen[i].Frame;
        ResultRefs[i].Next = i + 1 < chosen.size() ? &ResultRefs[i + 1] : nullptr;
    }
    return ResultRefs.data();
}

TEventRef* TDeviceEvent::GetDeviceEvents(const std::string& path, uint32_t since) {
    LoadEventFile(path);
    return BuildSortedList(since);
}

// ---------------------------------------------------------------------------
// Purge

void TDeviceEvent::DeleteOldEventFiles(int64_t cutOff) {
    if (cutOff <= 0) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator hosts(Paths.EventsDir, ec);
    for (; !ec && hosts != fs::directory_iterator(); hosts.increment(ec)) {
        std::error_code typeError;
        if (!hosts->is_directory(typeError)) continue;
        std::error_code fileError;
        fs::directory_iterator files(hosts->path(), fileError);
        for (; !fileError && files != fs::directory_iterator(); files.increment(fileError)) {
            std::string name = files->path().filename().string();
            if (!HasDatSuffix(name)) continue;
            try {
                PurgeEventFile(files->path().string(), cutOff);
            } catch (const std::exception& e) {
                DebugOut(Format("Event file not purged: %s", {e.what()}));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Events still in the database

namespace {

// One row of the old events table as a queued frame; nullptr for a row
// whose data cannot fit a frame.
std::unique_ptr<TEventCacheItem> ItemFromRow(sqlite3_stmt* stmt) {
    const void* blob = sqlite3_column_blob(stmt, 6);
    int size = sqlite3_column_bytes(stmt, 6);
    if (size < 0 || static_cast<uint32_t>(size) > EventFrameMaxLen - EventFrameMinLen)
        return nullptr;
    auto item = std::make_unique<TEventCacheItem>();
    item->HostId = sqlite3_column_int(stmt, 0);
    const unsigned char* name = sqlite3_column_text(stmt, 1);
    item->HostName = name ? reinterpret_cast<const char*>(name) : "";
    item->WideRack = sqlite3_column_int(stmt, 2) > 0 ? 1 : 0;
    int shelf = 0, row = 0, slot = 0;
    DecodePosition(static_cast<uint32_t>(sqlite3_column_int64(stmt, 3)), item->WideRack != 0, shelf,
                   row, slot);
    uint16_t position =
        static_cast<uint16_t>((shelf & 0xFF) << 8 | ((row - 1) & 0x0F) << 4 | (slot & 0x0F));
    uint8_t* frame = item->Frame.data();
    frame[EventFrameField::Length] = static_cast<uint8_t>(EventFrameMinLen + size);
    platform::PutLE32(frame + EventFrameField::Time,
                      static_cast<uint32_t>(sqlite3_column_int64(stmt, 5)));
    platform::PutLE16(frame + EventFrameField::Position, position);
    platform::PutLE16(frame + EventFrameField::Code,
                      static_cast<uint16_t>(sqlite3_column_int64(stmt, 4) & 0xFFFF));
    if (size > 0) std::memcpy(frame + EventFrameField::Data, blob, static_cast<size_t>(size));
    SealEventFrame(frame);
    return item;
}

bool ExecOn(sqlite3* db, const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) DebugOut(Format("%s: %s", {sql, message ? message : ""}));
    sqlite3_free(message);
    return rc == SQLITE_OK;
}

} // namespace

bool TDeviceEvent::MergeDbToFiles() {
    return MergeDbToFiles(DbHandle);
}

bool TDeviceEvent::MergeDbToFiles(sqlite3* db) {
    if (!db) return false;
    sqlite3_stmt* raw = nullptr;
    const char* select = "SELECT e.host, h.name, h.widerack, e.position, e.code, e.edate, e.data "
                         "FROM events as e, host as h WHERE e.host=h.id";
    int rc = sqlite3_prepare_v2(db, select, -1, &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    if (rc != SQLITE_OK) return false;
    rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE;
    ConsoleWrite("Merging events from db to files. This may takes long time...\n");

    // The merge writes through the same path as the worker, holding it so
    // that the outcome of every append is known before any row goes.
    {
        std::lock_guard<std::mutex> guard(WriteLock);
        TFileSizes touched;
        bool written = false;
        try {
            written = MergeRows(stmt.get(), rc, touched);
        } catch (const std::exception& e) {
            DebugOut(Format("Merging events failed: %s", {e.what()}));
        }
        stmt.reset();
        ConsoleWrite("\n");
        if (!written) {
            UndoAppends(touched);
            DebugOut("Events kept in the database: not every frame reached its file");
            return false;
        }
    }
    ConsoleWrite("Deleting events from database...\n");
    bool deleted = ExecOn(db, "DELETE FROM events");
    ConsoleWrite("Cleaning database...\n");
    ExecOn(db, "VACUUM");
    return deleted;
}

bool TDeviceEvent::MergeRows(sqlite3_stmt* stmt, int rc, TFileSizes& touched) {
    TStoreSet batch;
    TStoreSet failed;
    uint32_t inBatch = 0;
    for (; rc == SQLITE_ROW; rc = sqlite3_step(stmt)) {
        std::unique_ptr<TEventCacheItem> item = ItemFromRow(stmt);
        if (!item) {
            DebugOut("Event row too long for a frame: skipped");
            continue;
        }
        batch.Add(*item);
        if (++inBatch < MergeBatchSize) continue;
        if (!WriteStores(batch, &touched, failed)) return false;
        batch.Clear();
        inBatch = 0;
        ConsoleWrite(".");
    }
    if (rc != SQLITE_DONE) return false;
    return inBatch == 0 || WriteStores(batch, &touched, failed);
}

void TDeviceEvent::UndoAppends(const TFileSizes& touched) {
    for (const auto& [path, size] : touched) {
        if (size < 0) {
            ::unlink(path.c_str());
        } else if (::truncate(path.c_str(), size) != 0) {
            DebugOut(Format("Event file not restored: %s", {path}));
        }
    }
}

void TDeviceEvent::AddFUInfo() {
    AddFUInfo(DbHandle);
}

void TDeviceEvent::AddFUInfo(sqlite3* db) {
    if (!db) return;
    ConsoleWrite("Adding FU info to events. This may takes long time...");
    ExecOn(db, "BEGIN TRANSACTION");
    sqlite3_stmt* select = nullptr;
    sqlite3_stmt* update = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, code, data FROM events", -1, &select, nullptr) ==
            SQLITE_OK &&
        sqlite3_prepare_v2(db, "UPDATE events SET fu=? WHERE id=?", -1, &update, nullptr) ==
            SQLITE_OK) {
        uint32_t counter = 1;
        while (sqlite3_step(select) == SQLITE_ROW) {
            auto code = static_cast<uint16_t>(sqlite3_column_int64(select, 1));
            const void* data = sqlite3_column_blob(select, 2);
            int size = sqlite3_column_bytes(select, 2);
            TFormattedEvent event =
                Texts.FormatEvent(code, -1, static_cast<const uint8_t*>(data), size);
            sqlite3_bind_int64(update, 1, event.Fu);
            sqlite3_bind_int64(update, 2, sqlite3_column_int64(select, 0));
            sqlite3_step(update);
            sqlite3_reset(update);
            if (++counter % 100000 == 0) {
                ExecOn(db, "COMMIT TRANSACTION");
                ExecOn(db, "BEGIN TRANSACTION");
                ConsoleWrite(".");
            }
        }
    }
    ExecOn(db, "COMMIT TRANSACTION");
    sqlite3_finalize(update);
    sqlite3_finalize(select);
    ConsoleWrite("Cleaning database...\n");
    ExecOn(db, "VACUUM");
}

// ---------------------------------------------------------------------------
// Clearing a unit's events

bool TDeviceEvent::ClearDeviceEvents(TNodeBase& node, TClearDone done) {
    std::shared_ptr<TDeviceNodeBase> device = EventDevice(node);
    std::shared_ptr<THostNode> host = device ? device->GetHost() : nullptr;
    if (!host) return false;
    TClearRequest request;
    request.HostId = host->Id.load();
    request.HostName = host->Name();
    request.Location = device->GetLocationText();
    request.FramePosition =
        static_cast<uint16_t>((device->GetShelf() & 0x0F) << 8 | (device->GetSlot() & 0xFF));
    request.PositionCode = device->GetPosition();
    request.Done = std::move(done);
    PostClearRequest(std::move(request));
    return true;
}

void TDeviceEvent::PostClearRequest(TClearRequest request) {
    std::lock_guard<std::mutex> guard(ClearLock);
    ClearRequests.push_back(std::move(request));
}

void TDeviceEvent::ServeClearRequests() {
    std::vector<TClearRequest> requests;
    {
        std::lock_guard<std::mutex> guard(ClearLock);
        requests.swap(ClearRequests);
    }
    for (const TClearRequest& request : requests) {
        bool cleared = false;
        try {
            cleared = ClearOne(request);
        } catch (const std::exception& e) {
            DebugOut(Format("%s: %s", {Name(), e.what()}));
        }
        if (request.Done) request.Done(cleared);
    }
}

bool TDeviceEvent::ClearOne(const TClearRequest& request) {
    std::lock_guard<std::mutex> guard(WriteLock);
    // Frames waiting for a retry would bring the file back.
    TStoreKey key{request.HostId, request.FramePosition};
    auto found = Pending.Index.find(key);
    if (found != Pending.Index.end()) {
        TStoreSet kept;
        for (TTempStore& store : Pending.Stores) {
            if (TStoreKey{store.HostId, store.Position} == key) continue;
            kept.Index.emplace(TStoreKey{store.HostId, store.Position}, kept.Stores.size());
            kept.Stores.push_back(std::move(store));
        }
        Pending = std::move(kept);
    }
    std::string path = EventFilePath(request.HostId, request.HostName, request.Location);
    bool fileGone = !path.empty() && (::unlink(path.c_str()) == 0 || errno == ENOENT);
    if (!DbHandle) return fileGone;
    std::string error;
    bool rowsGone = SqlExec("DELETE FROM events WHERE host=? AND position=?",
                            {request.HostId, request.PositionCode}, error);
    if (!rowsGone) DebugOut(Format("Events not deleted: %s", {error}));
    return fileGone && rowsGone;
}

// ---------------------------------------------------------------------------
// Module start and end

bool DeviceEventInitialize() {
    TSystemTime epoch;
    epoch.Year = 2007;
    epoch.Month = 1;
    epoch.Day = 1;
    EventEpoch = SystemTimeToUnix(epoch);
    try {
        EventWorker = TThreadBase::New<TDeviceEvent>("EventWorker");
    } catch (const std::exception& e) {
        DebugOut(Format("EventWorker not created: %s", {e.what()}));
        return false;
    }
    try {
        EventWorker->MergeDbToFiles();
    } catch (const std::exception& e) {
        DebugOut(Format("Merging events failed: %s", {e.what()}));
    }
    return true;
}

void DeviceEventFinalize() {
    if (!EventWorker) return;
    EventWorker->Stop();
    EventWorker->Destroy();
    EventWorker.reset();
}

void DeviceEventInstallPurge() {
    SetDeleteOldEventFiles([](int64_t cutOff) { TDeviceEvent::DeleteOldEventFiles(cutOff); });
}

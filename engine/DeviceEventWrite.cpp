// The event worker's writing pass: the per-file stores frames are queued
// into, the append of each store to its unit's file (a short write is undone
// and retried at the next period), the save of the ring pointers of the
// hosts whose frames are all on disk, and the worker's loop.
//
// Threads: the Hoster thread fills Filling under the base class's Lock; a
// pass holds Lock only to swap Filling with Batch. Writing passes (the
// worker's, a test's, the merge on the main thread at start-up) are
// serialised by WriteLock, which guards Batch, Pending, Marks, Appends and
// the file writer.

#include "DeviceEvent.h"

#include "DebugOut.h"
#include "DeviceEventParts.h"
#include "Format.h"
#include "MStruct.h"
#include "SQLiteAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

using deviceevent::ExecOn;
using platform::DebugOut;
using platform::Format;

namespace {

int64_t FileSizeOrMissing(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}
constexpr size_t MaxPendingStoreBytes = 32u << 20;
// A file's buffer larger than this after a burst is given back.
constexpr size_t MaxKeptStoreBytes = 256u << 10;

} // namespace

void TDeviceEvent::SetFileWriter(TEventFileWriter writer) {
    std::lock_guard<std::mutex> guard(WriteLock);
    FileWriter = std::move(writer);
}

uint64_t TDeviceEvent::AppendCount() const {
    std::lock_guard<std::mutex> guard(WriteLock);
    return Appends;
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
    // A transaction of this connection still open elsewhere is no failure:
    // the pointers wait for the next period.
    const bool free = sqlite3_get_autocommit(db) != 0;
    const bool begun = free && ExecOn(db, "BEGIN");
    bool saved = begun;
    if (begun) {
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
    }
    const std::string error = saved || !free ? std::string() : sqlite3_errmsg(db);
    if (begun && !saved) ExecOn(db, "ROLLBACK");
    sqlite3_mutex_leave(mutex);
    if (!free) return;
    NoteSave(TSaveKind::EventPointers, saved, error);
    if (!saved) return; // tried again at the next period, with the newest marks
    for (const auto& [hostId, pointer] : ready)
        if (Marks[hostId] == pointer) Marks.erase(hostId);
}

void TDeviceEvent::Execute() {
    TThreadBase::Execute();
    for (;;) {
        // A clear request sets WorkEvent: the pane waits for it, not for
        // the period.
        platform::WaitAny({&StopEvent, &WorkEvent}, PeriodMs);
        const bool stopping = StopEvent.IsSet();
        WorkEvent.Reset();
        try {
            WriteQueuedEvents();
            ServeClearRequests();
            ServeMemoryRequests();
        } catch (const std::exception& e) {
            DebugOut(Format("%s: %s", {Name(), e.what()}));
        }
        if (stopping) return;
    }
}

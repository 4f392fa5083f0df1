// The event worker's writing pass: the per-file stores frames are queued
// into, the append of each store to its unit's file (a file that cannot be
// opened or created, or a short write, which is undone, keeps its frames for
// the next period), the save of the ring pointers of the hosts whose frames
// are all on disk, and the worker's loop. Frames that wait hold their hosts'
// downloads back once they reach a limit, so a full disk costs no memory
// beyond it and no frame the element manager still holds.
//
// Threads: the Hoster thread fills Filling under the base class's Lock; a
// pass holds Lock only to swap Filling with Batch. Writing passes (the
// worker's, a test's, the merge on the main thread at start-up) are
// serialised by WriteLock, which guards Batch, Pending, Marks, Appends, the
// file writer and opener and the refusal state. The hosts held back are
// published under HeldLock for the Hoster thread.

#include "DeviceEvent.h"

#include "DebugOut.h"
#include "DeviceEventParts.h"
#include "Format.h"
#include "MStruct.h"
#include "MessageSink.h"
#include "SQLiteAccess.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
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
// A file's buffer larger than this after a burst is given back.
constexpr size_t MaxKeptStoreBytes = 256u << 10;

} // namespace

void TDeviceEvent::SetFileWriter(TEventFileWriter writer) {
    std::lock_guard<std::mutex> guard(WriteLock);
    FileWriter = std::move(writer);
}

void TDeviceEvent::SetFileOpener(TEventFileOpener opener) {
    std::lock_guard<std::mutex> guard(WriteLock);
    FileOpener = std::move(opener);
}

uint64_t TDeviceEvent::AppendCount() const {
    std::lock_guard<std::mutex> guard(WriteLock);
    return Appends;
}

bool TDeviceEvent::HoldsBack(int32_t hostId) const {
    if (!Holding.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> guard(HeldLock);
    return std::find(HeldHosts.begin(), HeldHosts.end(), hostId) != HeldHosts.end();
}

size_t TDeviceEvent::WaitingBytes() const {
    std::lock_guard<std::mutex> guard(HeldLock);
    return Waiting;
}

void TDeviceEvent::SetWaitingLimit(size_t bytes) {
    std::lock_guard<std::mutex> guard(WriteLock);
    WaitingLimit = bytes;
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
    int folderError = 0;
    std::string path = EventFilePath(store.HostId, store.HostName, location, &folderError);
    // A host name that can never be a folder: no pass would ever take them.
    if (path.empty()) return TAppend::Drop;
    if (!RepairBeforeFirstAppend(path)) {
        // Appended behind a cut frame, they could never be listed.
        NoteRefusal(path, errno != 0 ? errno : EIO);
        return TAppend::Retry;
    }
    if (touched && !touched->contains(path)) touched->emplace(path, FileSizeOrMissing(path));
    // A file that cannot be opened or created keeps its frames like a short
    // write: the folder or the disk may take them at a later period.
    int fd = FileOpener(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Without its folder the file is missing; why the folder is, says more.
        NoteRefusal(path, errno == ENOENT && folderError != 0 ? folderError : errno);
        return TAppend::Retry;
    }
    off_t end = ::lseek(fd, 0, SEEK_END);
    ssize_t written = end < 0 ? -1 : FileWriter(fd, store.Data.data(), store.Data.size());
    if (written != static_cast<ssize_t>(store.Data.size())) {
        // A short count is what a full disk gives.
        NoteRefusal(path, written < 0 ? errno : ENOSPC);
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
    std::string message;
    bool clean = false;
    {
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
        RefusedPath.clear();
        TStoreSet retry;
        WriteStores(Pending.Stores.empty() ? Batch : Pending, nullptr, retry);
        Pending = std::move(retry);
        PublishWaiting();
        SaveMarkedPointers();
        message = RefusalMessage();
        clean = Pending.Stores.empty();
    }
    // A box may take its time; no writer waits for it.
    if (!message.empty()) ShowErrorMessage(message);
    return clean;
}

void TDeviceEvent::NoteRefusal(const std::string& path, int error) {
    if (!RefusedPath.empty()) return;
    RefusedPath = path;
    RefusedError = error;
}

void TDeviceEvent::PublishWaiting() {
    size_t waiting = 0;
    for (const TTempStore& store : Pending.Stores)
        waiting += store.Data.size();
    std::vector<int32_t> held;
    if (waiting >= WaitingLimit)
        for (const TTempStore& store : Pending.Stores)
            if (std::find(held.begin(), held.end(), store.HostId) == held.end())
                held.push_back(store.HostId);
    std::lock_guard<std::mutex> guard(HeldLock);
    HeldHosts.swap(held);
    Waiting = waiting;
    Holding.store(!HeldHosts.empty(), std::memory_order_release);
}

// One message when the files start refusing frames, one when every frame
// that waited is on disk: a disk full for hours says so once, not each period.
std::string TDeviceEvent::RefusalMessage() {
    if (!Pending.Stores.empty()) {
        if (Refusing || RefusedPath.empty()) return {};
        Refusing = true;
        const std::string reason = std::generic_category().message(RefusedError);
        return Format("Event files cannot be written: %s: %s. The frames of %u file(s) wait "
                      "and are tried again.",
                      {RefusedPath, reason, Pending.Stores.size()});
    }
    if (!Refusing) return {};
    Refusing = false;
    return "Event files are written again: every frame that waited is on disk.";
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

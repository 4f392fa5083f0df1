#pragma once

// Event frames (layout, CRC, times) and the event worker: the Hoster thread
// queues downloaded frames with their ring pointer, the "EventWorker" thread
// appends them to one file per unit, the events pane's thread lists a file.
// Which lock guards what is said at the top of each DeviceEvent*.cpp.

#include "ByteOrder.h"
#include "Clock.h"

#include "EventTexts.h"
#include "ThreadBase.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
class THostNode;
class TNodeBase;

// ---------------------------------------------------------------------------
// Event frames as the element managers keep them: little-endian fields,
// Length = 29 + data length, CRC-16/MODBUS over all but the last two bytes.

inline constexpr uint32_t EventFrameMinLen = 29;
inline constexpr uint32_t EventFrameMaxLen = 255;
inline constexpr uint16_t EventCodeLogin = 2;
inline constexpr uint16_t EventCodeLost = 3;
inline constexpr uint32_t MergeBatchSize = 50000;
// Raw ring bytes a host session keeps between downloads (20 chunks + 1).
inline constexpr uint32_t EventBufSize = 4861;
// Bytes of the frame buffer of a queued item.
inline constexpr uint32_t EventItemFrameSize = 283;
inline constexpr uint32_t EventWritePeriodMs = 3000;
// Bytes of frames waiting for their files, of all hosts together, at which
// the hosts whose frames wait download no more events.
inline constexpr size_t EventWaitingMaxBytes = 64u << 20;
// Bytes of an event file listed at most: the newest part of a larger one.
inline constexpr size_t EventListingMaxBytes = 64u << 20;
// Bytes a rewrite of an event file (a purge, a clear) holds at once.
inline constexpr size_t EventRewriteChunk = 1u << 20;
// Memory a listing must give up before the heap is trimmed for it: a trim
// walks the whole heap, which costs more than a smaller amount is worth.
inline constexpr size_t ListingTrimBytes = 1u << 20;

namespace EventFrameField {
inline constexpr size_t Length = 0;
inline constexpr size_t Time = 1;
inline constexpr size_t Source = 5;
inline constexpr size_t Position = 9;
inline constexpr size_t Identity = 11;
inline constexpr size_t IdentitySize = 14;
inline constexpr size_t Code = 25;
inline constexpr size_t Data = 27;
} // namespace EventFrameField

// Field readers of a frame whose Length bytes are all present.
inline uint8_t EventFrameLength(const uint8_t* f) {
    return f[EventFrameField::Length];
}
inline uint32_t EventFrameTime(const uint8_t* f) {
    return platform::GetLE32(f + EventFrameField::Time);
}
inline uint16_t EventFramePosition(const uint8_t* f) {
    return platform::GetLE16(f + EventFrameField::Position);
}
inline uint16_t EventFrameCode(const uint8_t* f) {
    return platform::GetLE16(f + EventFrameField::Code);
}
inline const uint8_t* EventFrameData(const uint8_t* f) {
    return f + EventFrameField::Data;
}
inline uint32_t EventFrameDataLength(const uint8_t* f) {
    return f[0] >= EventFrameMinLen ? f[0] - EventFrameMinLen : 0;
}

// CRC-16/MODBUS (reflected 0xA001, start 0xFFFF, no final xor).
uint16_t EventCrc(const uint8_t* buf, size_t len);
// True when frame holds Length >= 29 bytes and its stored CRC matches.
bool EventFrameValid(std::span<const uint8_t> frame);
// Computes the CRC over the first Length - 2 bytes into the last two.
void SealEventFrame(uint8_t* frame);
// Re-seals a frame whose CRC was valid before count bytes at offset at
// changed from before[] to their present values. The CRC is linear, so only
// the change is folded in; the rest of the frame is not read again.
void ResealEventFrame(uint8_t* frame, size_t at, const uint8_t* before, size_t count);

// ---------------------------------------------------------------------------
// Times

// A calendar time as the platform's SYSTEMTIME carries it.
struct TSystemTime {
    uint16_t Year = 0;
    uint16_t Month = 0;
    uint16_t DayOfWeek = 0;
    uint16_t Day = 0;
    uint16_t Hour = 0;
    uint16_t Minute = 0;
    uint16_t Second = 0;
    uint16_t Milliseconds = 0;
};

// Unix seconds of 2007-01-01 00:00; earlier frame times count from a
// unit's power-up.
extern uint32_t EventEpoch;

// Seconds since 1970-01-01 of the calendar time, without any zone shift;
// the low 32 bits.
uint32_t SystemTimeToUnix(const TSystemTime& time);
// Local time minus UTC in seconds, now and at a given moment.
int32_t UtcBiasSeconds(const platform::Clock& clock = platform::SystemClock());
int32_t UtcBiasSecondsAt(int64_t unixSeconds);

// ---------------------------------------------------------------------------
// The event worker

// What the worker needs of a host, copied when a frame is queued.
struct TEventHost {
    int32_t Id = 0;
    std::string Name;
    uint8_t WideRack = 0;
    uint32_t IPv4 = 0; // network byte order
    uint32_t TimeOffset = 0;
    uint32_t UtcClock = 0;
};

// One frame of a host, as the migration of the events table builds it.
struct TEventCacheItem {
    int32_t HostId = 0;
    std::string HostName;
    std::array<uint8_t, EventItemFrameSize> Frame; // the first Length bytes are used
    uint8_t WideRack = 0;
};

// The frames of one batch bound for one file.
struct TTempStore {
    int32_t HostId = 0;
    std::string HostName;
    uint8_t WideRack = 0;
    uint32_t Position = 0;
    std::vector<uint8_t> Data;
};

// Unmaps a file image, which has a mapping of its own.
struct TImageUnmap {
    size_t Bytes = 0;
    void operator()(uint8_t* image) const;
};

// One link of a listing: a frame inside the loaded file image.
struct TEventRef {
    const uint8_t* Frame = nullptr;
    TEventRef* Next = nullptr;
};

// The write call of the file appends; tests replace it to fail writes.
using TEventFileWriter = std::function<ssize_t(int fd, const void* buf, size_t count)>;
// The open call of the file appends, with errno set on failure; tests watch
// or fail it.
using TEventFileOpener = std::function<int(const char* path, int flags, mode_t mode)>;

class TDeviceEvent : public TThreadBase {
public:
    // periodMs: time between two writing passes (tests pass a long one and
    // call WriteQueuedEvents themselves); clock: the time of local events.
    explicit TDeviceEvent(std::string name = "EventWorker", uint32_t periodMs = EventWritePeriodMs,
                          const platform::Clock& clock = platform::SystemClock());
    ~TDeviceEvent() override;

    // Event texts.
    TEventTexts Texts;
    bool LoadEventStrings() { return Texts.LoadEventStrings(); }
    int FindEventInfo(uint16_t code) const { return Texts.FindEventInfo(code); }
    uint8_t GetEventLevel(uint16_t code) const { return Texts.GetEventLevel(code); }
    TFormattedEvent FormatEvent(uint16_t code, int32_t index, const uint8_t* data,
                                int32_t length) const {
        return Texts.FormatEvent(code, index, data, length);
    }
    std::string BuildCodeFilter(std::string word1, std::string word2) const {
        return Texts.BuildCodeFilter(std::move(word1), std::move(word2));
    }

    // The host's ring pointer to queue with a download's frames, given the
    // bytes the buffer keeps after the parse; nullopt queues none. Called
    // once per parse, before anything is queued.
    using TEventMarkOf = std::function<std::optional<uint32_t>(uint32_t kept)>;
    // Cuts every complete, CRC-valid frame out of a host's downloaded bytes
    // and queues them, together with the ring pointer markOf gives, under
    // one lock: the writing pass that puts the frames on disk saves the
    // pointer. The incomplete rest moves to the start of the buffer.
    void ParseEventBuffer(uint32_t& count, std::span<uint8_t, EventBufSize> buf,
                          const THostNode& host, const TEventMarkOf& markOf = {});
    void ParseEventBuffer(uint32_t& count, std::span<uint8_t, EventBufSize> buf,
                          const TEventHost& host, const TEventMarkOf& markOf = {});
    // Queues one frame (Length bytes) of a host.
    void AddEvent(std::span<const uint8_t> frame, const THostNode& host);
    void AddEvent(std::span<const uint8_t> frame, const TEventHost& host);
    // Queues the program's own event of a host (EventCodeLogin, EventCodeLost).
    void AddLocalEvent(THostNode& host, uint8_t code);
    // The same with the element manager's slot byte, name and firmware date.
    void AddLocalEvent(const TEventHost& host, uint8_t code, uint8_t emSlot,
                       std::string_view emName, uint16_t emFwDate);

    // The frames of a device's file newest first, not older than since; the
    // list stays valid until the next listing or FreeLoadedFile. nullptr
    // when none.
    TEventRef* GetDeviceEvents(TNodeBase& node, uint32_t since);
    TEventRef* GetDeviceEvents(const std::string& path, uint32_t since);
    bool LoadEventFile(const std::string& path);
    // Frees the file image and empties the lists; their memory stays for a
    // reload of the same file. A listing of another file, or a much smaller
    // one, gives it back first.
    void FreeLoadedFile();
    // Gives back all the listing holds.
    void ReleaseListingMemory();
    TEventRef* BuildSortedList(uint32_t since);
    uint32_t LoadedFileSize() const { return FileSize; }
    // Bytes the listing holds (image and link lists, by capacity); nothing
    // once ReleaseListingMemory has run.
    size_t ListingBytes() const;
    // Held by whoever lists (the calls above) or gives the listing back.
    std::mutex ListingLock;
    // Gives the listing's memory back off the caller's thread: at its next
    // wake-up the worker frees the image and lists, unless a listing ran
    // since or a lister holds ListingLock then, and trims the heap when they
    // held ListingTrimBytes or more.
    void ReleaseListingSoon();
    // Hands the heap's free pages back to the system, on the caller's
    // thread: for a lister that freed that much memory of its own, on its
    // own thread, while its memory is still in the allocator's lists.
    void TrimHeap() const;
    // What a trim does: the allocator's own by default; tests count them.
    void SetHeapTrim(std::function<void()> trim) { HeapTrim = std::move(trim); }
    // Tests list large files with a small limit.
    void SetListingLimit(size_t bytes) { ListingLimit = bytes; }
    // Tests rewrite files through a small buffer.
    void SetRewriteChunk(size_t bytes) { RewriteChunk = bytes; }

    // Drops every stored frame older than the cut-off (unix seconds), each
    // file streamed through a buffer of chunk bytes.
    static void DeleteOldEventFiles(int64_t cutOff, size_t chunk = EventRewriteChunk);
    // Removes the temporary files of rewrites killed midway; run at every
    // start, before the worker can begin a rewrite of its own.
    static void RemoveRewriteLeftovers();

    // Moves the events still held in the database into the files; the rows
    // are deleted only once every frame is on disk. False when rows stay.
    bool MergeDbToFiles();
    bool MergeDbToFiles(sqlite3* db);
    // Back-fills events.fu after the schema upgrade added the column.
    void AddFUInfo();
    void AddFUInfo(sqlite3* db);

    // One writing pass: takes what is queued and appends it to the files.
    // True when nothing is left waiting for a retry.
    bool WriteQueuedEvents();
    void SetFileWriter(TEventFileWriter writer);
    void SetFileOpener(TEventFileOpener opener);
    // Appends that reached the disk whole, for tests and benchmarks.
    uint64_t AppendCount() const;

    // Frames whose files refused them wait for the next pass. Once they
    // reach the limit, the hosts they belong to are held back: their event
    // downloads pause until the frames are written. Any thread may ask.
    bool HoldsBack(int32_t hostId) const;
    // Bytes waiting after the last pass.
    size_t WaitingBytes() const;
    // Tests reach the limit with a few frames.
    void SetWaitingLimit(size_t bytes);

    // Deleting a unit's stored events. Only this worker writes event files,
    // so others ask it: a request wakes the worker, runs after the writing
    // pass it starts, deletes the unit's file and the rows of table events
    // of that host and position, then calls Done on the worker's thread
    // (true when both are gone). A request of a sub-device's system takes
    // only that system's frames out of the file and only its rows.
    using TClearDone = std::function<void(bool cleared)>;
    struct TClearRequest {
        int32_t HostId = 0;
        std::string HostName;
        std::string Location;       // the device's location text
        uint16_t FramePosition = 0; // shelf << 8 | slot byte, as frames carry it
        uint32_t PositionCode = 0;  // the device's position code
        TClearDone Done;
        int32_t SysNo = -1; // a sub-device's system; -1: the whole unit
    };
    // The events of a device, or those of a sub-device's system in its
    // parent device's file. False (nothing posted) when the node belongs to
    // no host.
    bool ClearDeviceEvents(TNodeBase& node, TClearDone done);
    void PostClearRequest(TClearRequest request);
    // Serves the waiting requests; the worker runs it after each pass.
    void ServeClearRequests();

private:
    bool ClearOne(const TClearRequest& request);
    // True when the frame's unit number is the system's.
    bool OfSystem(const uint8_t* frame, uint32_t sysNo) const;
    // Moves the frames of b[0, size) that are not the system's to its front,
    // in order, up to a frame the bytes do not hold whole or a length byte
    // below 29 (At).
    struct TCompacted {
        size_t At = 0;        // where the walk stopped
        size_t Kept = 0;      // bytes kept at the front
        bool Dropped = false; // a frame of the system was left out
    };
    TCompacted CompactFrames(uint8_t* b, size_t size, uint32_t sysNo) const;
    // Takes the system's frames out of bytes of whole frames; true when any went.
    bool DropSystemFrames(std::vector<uint8_t>& frames, uint32_t sysNo) const;
    // Takes the system's frames out of the file at path; true when none is
    // left there.
    bool ClearSystemFrames(const std::string& path, uint32_t sysNo) const;

    std::mutex ClearLock;
    std::vector<TClearRequest> ClearRequests;
    size_t RewriteChunk = EventRewriteChunk;

protected:
    void Execute() override;

private:
    struct TStoreKey {
        int32_t HostId;
        uint32_t Position;
        bool operator==(const TStoreKey&) const = default;
    };
    struct TStoreKeyHash {
        size_t operator()(const TStoreKey& k) const {
            return std::hash<uint64_t>()(
                static_cast<uint64_t>(static_cast<uint32_t>(k.HostId)) << 32 | k.Position);
        }
    };
    // Frames bound for files, grouped per file, and the ring pointers
    // marked behind them.
    struct TStoreSet {
        std::vector<TTempStore> Stores;
        std::unordered_map<TStoreKey, size_t, TStoreKeyHash> Index;
        size_t Last = SIZE_MAX;
        std::vector<std::pair<int32_t, uint32_t>> Marks;
        // Copies the frame to the end of its file's store; where it landed,
        // or nullptr for a frame shorter than a frame's head.
        uint8_t* Append(int32_t hostId, const std::string& hostName, uint8_t wideRack,
                        const uint8_t* frame, size_t length);
        void Add(const TEventCacheItem& item);
        // Takes a store over whole, or appends its data to the one there.
        void Adopt(TTempStore&& store);
        // Empties the stores; those that took frames keep their buffers
        // for the next period, the others go.
        void Recycle();
        void Clear();
    };
    // Files touched by a merge and their sizes before it, so a failed merge
    // leaves them as they were.
    using TFileSizes = std::unordered_map<std::string, int64_t>;

    // Copies the frames at the offsets into their files' stores, with the
    // host's address and clock offset, and queues the host's ring pointer
    // behind them, all under Lock. The CRCs of frames already checked are
    // updated, the others computed.
    void QueueFrames(const uint8_t* base, std::span<const uint16_t> offsets, const TEventHost& host,
                     bool checked, std::optional<uint32_t> mark = std::nullopt);
    void TakeFilled();
    // Appends every store; those to retry move into retry.
    bool WriteStores(TStoreSet& set, TFileSizes* touched, TStoreSet& retry);
    enum class TAppend { Done, Retry, Drop };
    TAppend AppendStore(const TTempStore& store, TFileSizes* touched);
    // Before the first append of this run to the file at path: a file whose
    // frames do not follow each other to its very end (a last frame cut by
    // a power loss, garbage inside) keeps only its whole frames with valid
    // CRCs, so what is appended behind them can be listed. False when the
    // file could not be repaired: nothing may be appended to it yet.
    bool RepairBeforeFirstAppend(const std::string& path);
    static void UndoAppends(const TFileSizes& touched);
    bool ReadAndWalk(int fd, size_t size, bool tail);
    bool MergeRows(sqlite3_stmt* stmt, int rc, TFileSizes& touched);
    void SaveMarkedPointers();
    // Remembers the first file of a pass that refused its frames.
    void NoteRefusal(const std::string& path, int error);
    // After a pass: which hosts are held back, and the message when the
    // files start refusing frames or take them all again (empty: none).
    void PublishWaiting();
    std::string RefusalMessage();

    uint32_t PeriodMs;
    const platform::Clock& WallClock;
    // Frames queued since the last pass; guarded by Lock. The pass swaps it
    // with Batch, so the Hoster never waits behind a file write.
    TStoreSet Filling;
    // Serialises writing passes (the worker's and a caller's) and guards
    // the sets below.
    mutable std::mutex WriteLock;
    TStoreSet Batch;
    // Frames whose append has to be retried.
    TStoreSet Pending;
    // Ring pointers waiting for their hosts' frames to reach the disk.
    std::unordered_map<int32_t, uint32_t> Marks;
    TEventFileWriter FileWriter;
    TEventFileOpener FileOpener;
    uint64_t Appends = 0;
    // Files checked before their first append of this run; under WriteLock,
    // as the appends.
    std::unordered_set<std::string> CheckedFiles;
    // Files whose repair failed and was reported; tried again at each append.
    std::unordered_set<std::string> UnrepairedFiles;
    // The first refusal of the pass, and whether the files refuse since an
    // earlier pass (said once until every waiting frame is written).
    std::string RefusedPath;
    int RefusedError = 0;
    bool Refusing = false;
    size_t WaitingLimit = EventWaitingMaxBytes;
    // Set by each pass, read by the Hoster: the hosts held back (guarded by
    // HeldLock) and whether there are any, so most asks take no lock.
    mutable std::mutex HeldLock;
    std::vector<int32_t> HeldHosts;
    size_t Waiting = 0;
    std::atomic<bool> Holding{false};

    // True when a listing of size bytes of path may reuse the lists' memory.
    bool KeepsListMemory(const std::string& path, size_t size) const;

    // The file image of the last listing; used by the listing thread only.
    // In a mapping of its own, so its pages go back when it goes, without
    // a heap trim.
    std::unique_ptr<uint8_t[], TImageUnmap> FileImage;
    size_t ListingLimit = EventListingMaxBytes;
    uint32_t FileSize = 0;
    std::vector<TEventRef> FileRefs;
    std::vector<TEventRef> ResultRefs;
    // The file the lists' memory was last used for.
    std::string ListedPath;
    // Serves ReleaseListingSoon on the worker's thread.
    void ServeMemoryRequests();
    std::atomic<bool> ReleaseAsked{false};
    std::function<void()> HeapTrim;
};

// The one worker, alive between the module's start and end.
extern std::shared_ptr<TDeviceEvent> EventWorker;

// Full path of a unit's event file: <events>/<%.4d - name>/<location>.dat.
// Makes sure the host's folder exists (renaming the folder of the same id
// when the host was renamed); folderError takes errno when it cannot be
// made. Empty when the host name cannot be a folder.
std::string EventFilePath(int32_t hostId, const std::string& hostName, const std::string& location,
                          int* folderError = nullptr);

// Appends downloaded ring bytes to a host's event buffer; when they would
// not fit, the oldest bytes already scanned are dropped first.
void AppendEventBytes(uint32_t& count, std::span<uint8_t, EventBufSize> buf,
                      std::span<const uint8_t> bytes);

// The event module of the engine's start/stop sequence.
bool DeviceEventInitialize();
void DeviceEventFinalize();
// Lets the database's purge at start-up reach the event files; must run
// before the database module starts.
void DeviceEventInstallPurge();

// Rewrites and deletions of event files outside the writing pass: the purge
// of frames older than the retention at start-up, the repair of a file cut
// short before the first append of a run, and the clearing of a unit's
// events, or of one system's, that others ask the worker for. All rewrite a
// file the same way: streamed through one bounded buffer, whatever its size,
// into "<unit>.dat.tmp", which is synced and renamed into place (the folder
// synced after it); a rewrite that leaves nothing out writes nothing. The
// purge removes the temporary files a killed rewrite left.
//
// Threads: the purge runs on the main thread before the worker writes; the
// repair runs in the writing pass, under WriteLock; requests are posted from
// any thread under ClearLock and served on the worker's thread under
// WriteLock, so no append meets a rewrite.

#include "DeviceEvent.h"

#include "DebugOut.h"
#include "DeviceEventParts.h"
#include "Folders.h"
#include "Format.h"
#include "MStruct.h"
#include "SQLiteAccess.h"
#include "datatree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using deviceevent::EventDevice;
using platform::DebugOut;
using platform::Format;

namespace {

// What one step of a rewrite's walk did with the bytes b[0, size): those
// that stay are moved to the front, in order.
struct TRewriteStep {
    size_t At = 0;        // bytes walked; the rest waits for more
    size_t Kept = 0;      // bytes kept at the front
    bool Dropped = false; // bytes were left out
    bool Stop = false;    // the rest of the file stays as it is
};
// A walk is given the bytes read so far and whether the file ends there; at
// the file's end what it does not walk stays as it is.
using TRewriteWalk = std::function<TRewriteStep(uint8_t* b, size_t size, bool end)>;

enum class TRewriteResult { Failed, Unchanged, Replaced, Emptied };

class TFd {
public:
    explicit TFd(int fd) : Fd(fd) {}
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd() {
        if (Fd >= 0) ::close(Fd);
    }
    int Get() const { return Fd; }

private:
    int Fd;
};

// The temporary file a rewrite of path goes to, made at its first byte; it
// goes again unless it is installed.
class TRewriteOut {
public:
    explicit TRewriteOut(const std::string& path) : Path(path), Temp(path + ".tmp") {}
    TRewriteOut(const TRewriteOut&) = delete;
    TRewriteOut& operator=(const TRewriteOut&) = delete;
    ~TRewriteOut() {
        if (Fd < 0) return;
        ::close(Fd);
        ::unlink(Temp.c_str());
    }

    bool Opened() const { return Fd >= 0; }

    bool Write(const uint8_t* p, size_t n) {
        if (Fd < 0) Fd = ::open(Temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (Fd < 0) return false;
        for (size_t done = 0; done < n;) {
            const ssize_t w = ::write(Fd, p + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
        }
        return true;
    }

    // On the disk before it takes the name: a power loss leaves the old file
    // or the whole new one.
    bool Install() {
        bool ok = ::fsync(Fd) == 0;
        ok = ::close(Fd) == 0 && ok;
        Fd = -1;
        if (ok && ::rename(Temp.c_str(), Path.c_str()) == 0) return true;
        ::unlink(Temp.c_str());
        return false;
    }

private:
    std::string Path;
    std::string Temp;
    int Fd = -1;
};

// Reads until b holds size bytes or the file ends; -1 on a read error.
ssize_t ReadFull(int fd, uint8_t* b, size_t size) {
    size_t have = 0;
    while (have < size) {
        const ssize_t n = ::read(fd, b + have, size - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(have);
}

// Copies the first size bytes of in to out through the buffer.
bool CopyHead(int in, TRewriteOut& out, uint8_t* b, size_t capacity, uint64_t size) {
    for (uint64_t done = 0; done < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(capacity, size - done));
        const ssize_t n = ::pread(in, b, want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !out.Write(b, static_cast<size_t>(n))) return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

// Streams the file at path through one buffer of chunk bytes, the walk
// deciding what stays, into a temporary file renamed into place (a file of
// which nothing stays is deleted). Up to the first byte the walk leaves out
// the file stays as it is: nothing is written before, and a rewrite that
// leaves nothing out writes nothing at all.
TRewriteResult RewriteEventFile(const std::string& path, size_t chunk, const TRewriteWalk& walk) {
    TFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.Get() < 0) return errno == ENOENT ? TRewriteResult::Unchanged : TRewriteResult::Failed;
    ::posix_fadvise(in.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // Room for a frame cut by the buffer's end and a whole one behind it.
    std::vector<uint8_t> buffer(std::max(chunk, 2 * size_t{EventFrameMaxLen}));
    uint8_t* const b = buffer.data();
    TRewriteOut out(path);
    uint64_t start = 0; // where b[0] lies in the file
    size_t have = 0;
    bool end = false, walking = true, dropped = false;
    do {
        if (!end) {
            const ssize_t n = ReadFull(in.Get(), b + have, buffer.size() - have);
            if (n < 0) return TRewriteResult::Failed;
            have += static_cast<size_t>(n);
            end = have < buffer.size();
        }
        TRewriteStep step;
        if (walking) step = walk(b, have, end);
        if (!walking || step.Stop || end) {
            std::memmove(b + step.Kept, b + step.At, have - step.At);
            step.Kept += have - step.At;
            step.At = have;
            walking = walking && !step.Stop;
        }
        if (step.Dropped && !dropped) {
            dropped = true;
            if (start > 0) {
                // What lies before the buffer stays as it is: copied as it
                // stands, then the buffer's part is walked again, writing.
                if (!CopyHead(in.Get(), out, b, buffer.size(), start) ||
                    ::lseek(in.Get(), static_cast<off_t>(start), SEEK_SET) < 0)
                    return TRewriteResult::Failed;
                have = 0;
                end = false;
                walking = true;
                continue;
            }
        }
        if (dropped && step.Kept > 0 && !out.Write(b, step.Kept)) return TRewriteResult::Failed;
        start += step.At;
        std::memmove(b, b + step.At, have - step.At);
        have -= step.At;
    } while (!end);
    if (!dropped) return TRewriteResult::Unchanged;
    if (out.Opened()) return out.Install() ? TRewriteResult::Replaced : TRewriteResult::Failed;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT ? TRewriteResult::Emptied
                                                          : TRewriteResult::Failed;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The purge's walk: frames found the way the download is scanned (a bad
// length or CRC moves on by one byte), those older than the cut-off and
// every byte between frames left out.
TRewriteStep KeepFramesSince(uint8_t* b, size_t size, bool end, int64_t cutOff) {
    TRewriteStep step;
    size_t p = 0;
    while (p + EventFrameMinLen <= size) {
        const size_t length = b[p];
        // A frame cut by the buffer's end waits for the rest.
        if (length >= EventFrameMinLen && p + length > size && !end) break;
        if (length < EventFrameMinLen || p + length > size ||
            !EventFrameValid(std::span<const uint8_t>(b + p, length))) {
            ++p;
            step.Dropped = true;
            continue;
        }
        if (static_cast<int64_t>(EventFrameTime(b + p)) >= cutOff) {
            if (step.Kept != p) std::memmove(b + step.Kept, b + p, length);
            step.Kept += length;
        } else {
            step.Dropped = true;
        }
        p += length;
    }
    if (end) {
        // Too short to be a frame.
        step.Dropped = step.Dropped || p < size;
        p = size;
    }
    step.At = p;
    return step;
}

// True when the file changed.
bool PurgeEventFile(const std::string& path, int64_t cutOff, size_t chunk) {
    const TRewriteResult result =
        RewriteEventFile(path, chunk, [cutOff](uint8_t* b, size_t size, bool end) {
            return KeepFramesSince(b, size, end, cutOff);
        });
    if (result == TRewriteResult::Failed) DebugOut(Format("Event file not purged: %s", {path}));
    return result == TRewriteResult::Replaced || result == TRewriteResult::Emptied;
}

enum class TWalkEnd { AtEnd, Short, Missing, Unreadable };

// Walks the file's frames as a listing does, one after the other from its
// start, reading it once through a buffer of chunk bytes: AtEnd when the
// last frame ends exactly where the file does, Short when a frame is cut by
// the file's end or a length byte below 29 stops the walk first. size: the
// file's size.
TWalkEnd WalkEventFile(const std::string& path, size_t chunk, uint64_t& size) {
    TFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.Get() < 0) return errno == ENOENT ? TWalkEnd::Missing : TWalkEnd::Unreadable;
    struct stat st {};
    if (::fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return TWalkEnd::Unreadable;
    size = static_cast<uint64_t>(st.st_size);
    ::posix_fadvise(in.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<uint8_t> buffer(std::max(chunk, size_t{EventFrameMaxLen}));
    const uint8_t* const b = buffer.data();
    uint64_t start = 0; // where b[0] lies in the file
    uint64_t next = 0;  // where the next frame starts
    for (;;) {
        const ssize_t n = ReadFull(in.Get(), buffer.data(), buffer.size());
        if (n < 0) return TWalkEnd::Unreadable;
        if (n == 0) break;
        const uint64_t end = start + static_cast<uint64_t>(n);
        while (next < end) {
            const uint8_t length = b[next - start];
            if (length < EventFrameMinLen) return TWalkEnd::Short;
            next += length;
        }
        start = end;
    }
    return next == start ? TWalkEnd::AtEnd : TWalkEnd::Short;
}

bool HasDatSuffix(const std::string& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".dat") == 0;
}

// The temporary file of an event file's rewrite.
bool IsRewriteLeftover(const std::string& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0 &&
           HasDatSuffix(name.substr(0, name.size() - 4));
}

} // namespace

// ---------------------------------------------------------------------------
// Purge

namespace {

// The names of the files in each host's folder of the events folder, read
// whole before visit sees them, so a visit may add and rename entries.
template <typename Visit> void ForEachHostFolder(Visit&& visit) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator hosts(Paths.EventsDir, ec);
    for (; !ec && hosts != fs::directory_iterator(); hosts.increment(ec)) {
        std::error_code folderError;
        if (!hosts->is_directory(folderError)) continue;
        std::vector<std::string> names;
        fs::directory_iterator entries(hosts->path(), folderError);
        for (; !folderError && entries != fs::directory_iterator(); entries.increment(folderError))
            names.push_back(entries->path().filename().string());
        visit(hosts->path().string() + "/", names);
    }
}

} // namespace

void TDeviceEvent::RemoveRewriteLeftovers() {
    ForEachHostFolder([](const std::string& folder, const std::vector<std::string>& names) {
        for (const std::string& name : names)
            if (IsRewriteLeftover(name)) ::unlink((folder + name).c_str());
    });
}

void TDeviceEvent::DeleteOldEventFiles(int64_t cutOff, size_t chunk) {
    if (cutOff <= 0) return;
    ForEachHostFolder([&](const std::string& folder, const std::vector<std::string>& names) {
        bool changed = false;
        for (const std::string& name : names) {
            if (!HasDatSuffix(name)) continue;
            try {
                changed = PurgeEventFile(folder + name, cutOff, chunk) || changed;
            } catch (const std::exception& e) {
                DebugOut(Format("Event file not purged: %s", {e.what()}));
            }
        }
        // Once per folder: a file that comes back after a power loss is
        // only not purged yet.
        if (changed) platform::SyncFolder(folder);
    });
}

// ---------------------------------------------------------------------------
// Repair of a file cut short

bool TDeviceEvent::RepairBeforeFirstAppend(const std::string& path) {
    if (CheckedFiles.contains(path)) return true;
    uint64_t size = 0;
    const TWalkEnd walked = WalkEventFile(path, RewriteChunk, size);
    // A file that cannot be read is left to the append, which meets the
    // same fault in its own open or write.
    if (walked == TWalkEnd::Unreadable) return true;
    if (walked == TWalkEnd::Short) {
        // Kept as the purge resyncs a file, of any time: behind a cut frame
        // or a stray byte, appended frames would be out of a listing's reach.
        const TRewriteResult result =
            RewriteEventFile(path, RewriteChunk, [](uint8_t* b, size_t bytes, bool end) {
                return KeepFramesSince(b, bytes, end, 0);
            });
        if (result == TRewriteResult::Failed) {
            const int error = errno; // the caller names it
            if (UnrepairedFiles.insert(path).second)
                DebugOut(Format("Event file not repaired, its frames wait: %s", {path}));
            errno = error;
            return false;
        }
        UnrepairedFiles.erase(path);
        if (result != TRewriteResult::Unchanged) {
            platform::SyncFolder(FolderOf(path));
            uint64_t left = 0; // a file of which nothing stayed is gone
            struct stat st {};
            if (result == TRewriteResult::Replaced && ::stat(path.c_str(), &st) == 0)
                left = std::min(static_cast<uint64_t>(st.st_size), size);
            DebugOut(Format("Event file repaired, %u bytes dropped: %s", {size - left, path}));
        }
    }
    CheckedFiles.insert(path);
    return true;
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
    if (node.GetKind() == NodeSubDevice)
        request.SysNo = static_cast<const TDeviceNodeBase&>(node).SysNo.load();
    PostClearRequest(std::move(request));
    return true;
}

void TDeviceEvent::PostClearRequest(TClearRequest request) {
    {
        std::lock_guard<std::mutex> guard(ClearLock);
        ClearRequests.push_back(std::move(request));
    }
    WorkEvent.Set();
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

bool TDeviceEvent::OfSystem(const uint8_t* frame, uint32_t sysNo) const {
    const uint32_t length = EventFrameDataLength(frame);
    return Texts
               .FormatEvent(EventFrameCode(frame), -1, length ? EventFrameData(frame) : nullptr,
                            static_cast<int32_t>(length))
               .Fu == sysNo;
}

TDeviceEvent::TCompacted TDeviceEvent::CompactFrames(uint8_t* b, size_t size,
                                                     uint32_t sysNo) const {
    // Frames follow each other as the writer put them.
    TCompacted c;
    while (c.At + EventFrameMinLen <= size && b[c.At] >= EventFrameMinLen &&
           c.At + b[c.At] <= size) {
        const size_t length = b[c.At];
        if (OfSystem(b + c.At, sysNo)) {
            c.Dropped = true;
        } else {
            if (c.Kept != c.At) std::memmove(b + c.Kept, b + c.At, length);
            c.Kept += length;
        }
        c.At += length;
    }
    return c;
}

bool TDeviceEvent::DropSystemFrames(std::vector<uint8_t>& frames, uint32_t sysNo) const {
    // Whatever follows a length byte below 29 or a cut frame is kept as it is.
    const size_t size = frames.size();
    const TCompacted c = CompactFrames(frames.data(), size, sysNo);
    if (!c.Dropped) return false;
    std::memmove(frames.data() + c.Kept, frames.data() + c.At, size - c.At);
    frames.resize(c.Kept + size - c.At);
    return true;
}

bool TDeviceEvent::ClearSystemFrames(const std::string& path, uint32_t sysNo) const {
    const TRewriteResult result =
        RewriteEventFile(path, RewriteChunk, [&](uint8_t* b, size_t size, bool end) {
            const TCompacted c = CompactFrames(b, size, sysNo);
            // A frame cut by the buffer's end waits for more; one cut by the
            // file's end, like a length byte below 29, ends the walk, and
            // what follows stays as it is.
            const bool cut = c.At + EventFrameMinLen > size || c.At + b[c.At] > size;
            return TRewriteStep{c.At, c.Kept, c.Dropped, !cut || end};
        });
    // Cleared events must not come back after a power loss.
    if (result == TRewriteResult::Replaced || result == TRewriteResult::Emptied)
        platform::SyncFolder(FolderOf(path));
    return result != TRewriteResult::Failed;
}

bool TDeviceEvent::ClearOne(const TClearRequest& request) {
    std::lock_guard<std::mutex> guard(WriteLock);
    const bool whole = request.SysNo < 0;
    const uint32_t sysNo = static_cast<uint32_t>(request.SysNo);
    // Frames waiting for a retry would bring the events back.
    TStoreKey key{request.HostId, request.FramePosition};
    auto found = Pending.Index.find(key);
    if (found != Pending.Index.end() && !whole) {
        DropSystemFrames(Pending.Stores[found->second].Data, sysNo);
    } else if (found != Pending.Index.end()) {
        TStoreSet kept;
        for (TTempStore& store : Pending.Stores) {
            if (TStoreKey{store.HostId, store.Position} == key) continue;
            kept.Index.emplace(TStoreKey{store.HostId, store.Position}, kept.Stores.size());
            kept.Stores.push_back(std::move(store));
        }
        Pending = std::move(kept);
    }
    std::string path = EventFilePath(request.HostId, request.HostName, request.Location);
    bool fileDone = false;
    if (path.empty()) {
        // a host name that cannot be a folder has no file to clear
    } else if (whole) {
        const bool removed = ::unlink(path.c_str()) == 0;
        fileDone = removed || errno == ENOENT;
        if (removed) platform::SyncFolder(FolderOf(path));
    } else {
        // The parent's and the other systems' frames stay in the file.
        fileDone = ClearSystemFrames(path, sysNo);
    }
    if (!DbHandle) return fileDone;
    std::string error;
    bool rowsGone = whole ? SqlExec("DELETE FROM events WHERE host=? AND position=?",
                                    {request.HostId, request.PositionCode}, error)
                          : SqlExec("DELETE FROM events WHERE host=? AND position=? AND fu=?",
                                    {request.HostId, request.PositionCode, request.SysNo}, error);
    if (!rowsGone) DebugOut(Format("Events not deleted: %s", {error}));
    return fileDone && rowsGone;
}

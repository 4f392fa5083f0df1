// Rewrites and deletions of event files outside the writing pass: the purge
// of frames older than the retention at start-up and the clearing of a
// unit's events, or of one system's, that others ask the worker for. A
// file that keeps some frames is rewritten through a temporary file renamed
// into place.
//
// Threads: the purge runs on the main thread before the worker writes;
// requests are posted from any thread under ClearLock and served on the
// worker's thread under WriteLock, so no append meets a rewrite.

#include "DeviceEvent.h"

#include "DebugOut.h"
#include "DeviceEventParts.h"
#include "Folders.h"
#include "Format.h"
#include "MStruct.h"
#include "SQLiteAccess.h"
#include "datatree.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using deviceevent::EventDevice;
using platform::DebugOut;
using platform::Format;

namespace {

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

// The temporary file a rewrite of path goes to; -1 when it cannot be made.
int OpenRewrite(const std::string& path) {
    const std::string temp = path + ".tmp";
    return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// Ends a rewrite of path: when written is true the temporary file is synced
// and renamed into place, else (or when that fails) it goes. True when the
// new file took the name.
bool FinishRewrite(int fd, const std::string& path, bool written) {
    const std::string temp = path + ".tmp";
    bool ok = written && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
    ::unlink(temp.c_str());
    return false;
}

// Writes the bytes to a temporary file beside path and renames it into place.
bool ReplaceFile(const std::string& path, const std::vector<uint8_t>& data) {
    int fd = OpenRewrite(path);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return FinishRewrite(fd, path, done == data.size());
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

} // namespace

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

TDeviceEvent::TRewrite TDeviceEvent::CopyWithoutSystem(int in, int out, uint32_t sysNo) const {
    // The file passes through one buffer, however large it is; a frame cut
    // by the buffer's end waits at its start for the next read.
    std::vector<uint8_t> buffer(std::max(RewriteChunk, 2 * size_t{EventFrameMaxLen}));
    uint8_t* const b = buffer.data();
    TRewrite result;
    size_t have = 0;
    bool end = false, walking = true;
    for (;;) {
        while (!end && have < buffer.size()) {
            const ssize_t n = ::read(in, b + have, buffer.size() - have);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return result;
            end = n == 0;
            have += static_cast<size_t>(n);
        }
        size_t at = 0, kept = 0;
        if (walking) {
            const TCompacted c = CompactFrames(b, have, sysNo);
            at = c.At;
            kept = c.Kept;
            result.Dropped = result.Dropped || c.Dropped;
            // A frame cut by the buffer's end waits for more; one cut by the
            // file's end, like a length byte below 29, ends the walk.
            const bool cut = at + EventFrameMinLen > have || at + b[at] > have;
            walking = cut && !end;
        }
        if (!walking) {
            // What follows a length byte below 29 is kept as it is.
            std::memmove(b + kept, b + at, have - at);
            kept += have - at;
            at = have;
        }
        for (size_t done = 0; done < kept;) {
            const ssize_t n = ::write(out, b + done, kept - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return result;
            done += static_cast<size_t>(n);
        }
        result.Kept += kept;
        std::memmove(b, b + at, have - at);
        have -= at;
        if (end && have == 0) break;
    }
    result.Ok = true;
    return result;
}

bool TDeviceEvent::ClearSystemFrames(const std::string& path, uint32_t sysNo) const {
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno == ENOENT;
    int out = OpenRewrite(path);
    if (out < 0) {
        ::close(in);
        return false;
    }
    ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    const TRewrite rewrite = CopyWithoutSystem(in, out, sysNo);
    ::close(in);
    if (FinishRewrite(out, path, rewrite.Ok && rewrite.Dropped && rewrite.Kept > 0)) return true;
    if (!rewrite.Ok) return false;
    // Nothing of the system's: the file stays; nothing but the system's: it goes.
    if (!rewrite.Dropped) return true;
    if (rewrite.Kept == 0) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    return false;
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
        fileDone = ::unlink(path.c_str()) == 0 || errno == ENOENT;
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

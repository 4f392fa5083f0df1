// The listing of a unit's event file for the events pane: the file (at most
// its newest ListingLimit bytes) read into one image and walked frame by
// frame while each block is still in the cache, then the frames not older
// than the cut-off sorted newest first.
//
// Threads: the lister (the events pane's refresh thread, a test) enters
// here holding ListingLock, or alone; FileImage, FileRefs, ResultRefs,
// FileSize and ListedPath belong to it. The worker's thread takes
// ListingLock only to serve a request to give the listing back, and trims
// the heap there, so no window waits for that trim.

#include "DeviceEvent.h"

#include "DeviceEventParts.h"
#include "datatree.h"

#include <algorithm>
#include <climits>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using deviceevent::EventDevice;

void TImageUnmap::operator()(uint8_t* image) const {
    ::munmap(image, Bytes);
}

namespace {

// Room for a file image, or nullptr.
std::unique_ptr<uint8_t[], TImageUnmap> MapImage(size_t bytes) {
    void* image =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (image == MAP_FAILED) return {nullptr, TImageUnmap{}};
    return {static_cast<uint8_t*>(image), TImageUnmap{bytes}};
}

} // namespace

TEventRef* TDeviceEvent::GetDeviceEvents(TNodeBase& node, uint32_t since) {
    std::shared_ptr<TDeviceNodeBase> device = EventDevice(node);
    std::shared_ptr<THostNode> host = device ? device->GetHost() : nullptr;
    if (!host) {
        ReleaseListingMemory();
        return nullptr;
    }
    std::string path = EventFilePath(host->Id.load(), host->Name(), device->GetLocationText());
    if (path.empty()) {
        ReleaseListingMemory();
        return nullptr;
    }
    return GetDeviceEvents(path, since);
}

void TDeviceEvent::FreeLoadedFile() {
    // The lists keep their memory: a reload fills them again without
    // mapping and touching tens of megabytes afresh.
    FileRefs.clear();
    ResultRefs.clear();
    FileImage.reset();
    FileSize = 0;
}

void TDeviceEvent::ReleaseListingMemory() {
    std::vector<TEventRef>().swap(FileRefs);
    std::vector<TEventRef>().swap(ResultRefs);
    FileImage.reset();
    FileSize = 0;
    ListedPath.clear();
}

void TDeviceEvent::ReleaseListingSoon() {
    ReleaseAsked = true;
    WorkEvent.Set();
}

void TDeviceEvent::ServeMemoryRequests() {
    if (!ReleaseAsked.load()) return;
    // A lister at work needs the memory; its listing also ends the request.
    std::unique_lock<std::mutex> lister(ListingLock, std::try_to_lock);
    if (!lister.owns_lock() || !ReleaseAsked.exchange(false)) return;
    const size_t held = ListingBytes();
    ReleaseListingMemory();
    if (held >= ListingTrimBytes) TrimHeap();
}

void TDeviceEvent::TrimHeap() const {
    if (HeapTrim) return HeapTrim();
#ifdef __GLIBC__
    // The allocator keeps the pages of freed blocks scattered between live
    // ones mapped unless asked to hand them back.
    ::malloc_trim(0);
#endif
}

size_t TDeviceEvent::ListingBytes() const {
    return (FileRefs.capacity() + ResultRefs.capacity()) * sizeof(TEventRef) +
           (FileImage ? std::max<size_t>(FileSize, 1) : 0);
}

bool TDeviceEvent::KeepsListMemory(const std::string& path, size_t size) const {
    // Four times the links size bytes can hold: a reload of a file that grew
    // or shrank a little keeps them, a much smaller one does not. A little is
    // always kept.
    constexpr size_t Floor = 4096;
    const size_t room = std::max(4 * (size / EventFrameMinLen + 1), Floor);
    return path == ListedPath && FileRefs.capacity() <= room && ResultRefs.capacity() <= room;
}

bool TDeviceEvent::LoadEventFile(const std::string& path) {
    // The listing takes the memory up again: a release asked before it is void.
    ReleaseAsked = false;
    FreeLoadedFile();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ReleaseListingMemory();
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) {
        ::close(fd);
        ReleaseListingMemory();
        return false;
    }
    // Memory stays bounded: of a larger file only the newest part is listed.
    const size_t fileSize = static_cast<size_t>(st.st_size);
    const size_t size = std::min(fileSize, ListingLimit);
    const bool tail = size < fileSize;
    // Another unit's file, or a much smaller listing: the lists of the last
    // one go first.
    if (!KeepsListMemory(path, size)) ReleaseListingMemory();
    ListedPath = path;
    if (tail && ::lseek(fd, static_cast<off_t>(fileSize - size), SEEK_SET) < 0) {
        ::close(fd);
        ReleaseListingMemory();
        return false;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    FileImage = MapImage(size ? size : 1);
    bool complete = FileImage != nullptr;
    try {
        if (complete) complete = ReadAndWalk(fd, size, tail);
    } catch (...) {
        complete = false;
    }
    ::close(fd);
    if (!complete) {
        ReleaseListingMemory();
        return false;
    }
    // FileRefs is walked by index; only the sorted list is handed out linked.
    FileSize = static_cast<uint32_t>(size);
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
    // Room for as many frames as the bytes can hold, and some for a reload
    // after more events: the list never moves while it is walked.
    const size_t most = size / EventFrameMinLen + 1;
    if (FileRefs.capacity() < most) FileRefs.reserve(most + most / 8);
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
    if (FileRefs.empty()) return nullptr;
    // With the room FileRefs has, so a reload after a few more events does
    // not move the list.
    if (ResultRefs.capacity() < FileRefs.size()) ResultRefs.reserve(FileRefs.capacity());
    // Newest first; of equal times the later one in the file first. A file
    // is written in time order, so the reversed walk is mostly sorted.
    // The links are set as the refs go in: the list does not move.
    bool sorted = true;
    uint32_t previous = UINT32_MAX;
    TEventRef* next = ResultRefs.data() + 1;
    for (size_t i = FileRefs.size(); i-- > 0;) {
        const uint8_t* frame = FileRefs[i].Frame;
        const uint32_t time = EventFrameTime(frame);
        if (time < since) continue;
        sorted = sorted && time <= previous;
        previous = time;
        ResultRefs.push_back({frame, next++});
    }
    if (ResultRefs.empty()) return nullptr;
    ResultRefs.back().Next = nullptr;
    if (!sorted) {
        struct TTimed {
            uint32_t Time;
            const uint8_t* Frame;
        };
        std::vector<TTimed> timed;
        timed.reserve(ResultRefs.size());
        for (const TEventRef& ref : ResultRefs)
            timed.push_back({EventFrameTime(ref.Frame), ref.Frame});
        std::stable_sort(timed.begin(), timed.end(),
                         [](const TTimed& a, const TTimed& b) { return a.Time > b.Time; });
        for (size_t i = 0; i < timed.size(); ++i)
            ResultRefs[i].Frame = timed[i].Frame;
    }
    return ResultRefs.data();
}

TEventRef* TDeviceEvent::GetDeviceEvents(const std::string& path, uint32_t since) {
    LoadEventFile(path);
    return BuildSortedList(since);
}

// The listing of a unit's event file for the events pane: the file (at most
// its newest ListingLimit bytes) read into one image and walked frame by
// frame while each block is still in the cache, then the frames not older
// than the cut-off sorted newest first.
//
// Threads: only the lister (the events pane's refresh thread, a test)
// enters here; FileImage, FileRefs, ResultRefs and FileSize belong to it
// and take no lock. The caller keeps two listers apart.

#include "DeviceEvent.h"

#include "DeviceEventParts.h"
#include "datatree.h"

#include <algorithm>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

using deviceevent::EventDevice;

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

void TDeviceEvent::FreeLoadedFile() {
    // A listing of a million frames holds tens of megabytes in the lists
    // alone; clear() would keep them for the next, smaller one.
    std::vector<TEventRef>().swap(FileRefs);
    std::vector<TEventRef>().swap(ResultRefs);
    FileImage.reset();
    FileSize = 0;
}

size_t TDeviceEvent::ListingBytes() const {
    return (FileRefs.capacity() + ResultRefs.capacity()) * sizeof(TEventRef) +
           (FileImage ? std::max<size_t>(FileSize, 1) : 0);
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

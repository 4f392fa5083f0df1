// The event worker's front: event frames (CRC, reseal) and times, the
// host's download buffer, the path of a unit's event file, and the queueing
// of downloaded and local frames with the host's ring pointer; also the
// module's start and end. The writing pass is in DeviceEventWrite.cpp, the
// listing in DeviceEventListing.cpp, purge and clearing in
// DeviceEventFiles.cpp, the move of the old events table in
// DeviceEventMerge.cpp.
//
// Threads: the Hoster thread queues frames and pointers into Filling under
// the base class's Lock, which a writing pass holds only to swap the sets.
// The frame and time helpers are pure and run on any thread; the module's
// start and end run on the main thread.

#include "DeviceEvent.h"

#include "Crc16.h"
#include "DebugOut.h"
#include "DeviceEventParts.h"
#include "Folders.h"
#include "Format.h"
#include "MStruct.h"
#include "SQLiteAccess.h"
#include "Text.h"
#include "datatree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

using platform::DebugOut;
using platform::Format;

uint32_t EventEpoch = 1167609600;
std::shared_ptr<TDeviceEvent> EventWorker;

namespace {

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

// The clock's time as unix seconds, UTC or the local wall time counted as UTC.
uint32_t NowUnix(const platform::Clock& clock, bool utc) {
    int64_t now = clock.UnixSeconds();
    if (!utc) now += UtcBiasSecondsAt(now);
    return static_cast<uint32_t>(now);
}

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

std::string EventFilePath(int32_t hostId, const std::string& hostName, const std::string& location,
                          int* folderError) {
    std::string safeName;
    if (!SafePathName(hostName, safeName)) return {};
    std::string folder = EventsPath(Format("%.4d - %s", {hostId, safeName}));
    if (!platform::FolderExists(folder)) {
        std::string renamed = FolderOfHostId(hostId);
        if ((renamed.empty() || ::rename(renamed.c_str(), folder.c_str()) != 0) &&
            !platform::CreateFolder(folder) && folderError)
            *folderError = errno;
    }
    return Format("%s/%s.dat", {folder, location});
}

// ---------------------------------------------------------------------------
// TDeviceEvent

TDeviceEvent::TDeviceEvent(std::string name, uint32_t periodMs, const platform::Clock& clock)
    : TThreadBase(std::move(name)), PeriodMs(periodMs), WallClock(clock),
      FileWriter([](int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }),
      FileOpener(
          [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }) {
    if (!Texts.LoadEventStrings()) Texts.ShowError("Failed to load events.txt");
    if (Config.AddFu) AddFUInfo();
}

TDeviceEvent::~TDeviceEvent() = default;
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
    // Like the frames of the ring, the identity holds the name's Latin-1
    // bytes, one per character.
    const std::string identity = platform::Utf8ToLatin1(platform::Utf8Prefix(emName, 12));
    std::copy(identity.begin(), identity.end(), frame + EventFrameField::Identity);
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

} // namespace

std::shared_ptr<TDeviceNodeBase> deviceevent::EventDevice(TNodeBase& node) {
    if (node.GetKind() == NodeSubDevice)
        return std::dynamic_pointer_cast<TDeviceNodeBase>(node.Parent());
    if (node.GetKind() != NodeDevice) return nullptr;
    return std::dynamic_pointer_cast<TDeviceNodeBase>(node.shared_from_this());
}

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

// ---------------------------------------------------------------------------
// Module start and end

bool DeviceEventInitialize() {
    TSystemTime epoch;
    epoch.Year = 2007;
    epoch.Month = 1;
    epoch.Day = 1;
    EventEpoch = SystemTimeToUnix(epoch);
    TDeviceEvent::RemoveRewriteLeftovers();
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

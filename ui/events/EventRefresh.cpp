// The events pane's listing thread and the pure pieces around it.
//
// Threads: TEventRefresh::Execute runs on the refresh thread; everything
// else on the caller's. The refresh thread reads the event worker's listing
// (file image and ref list), which belongs to whoever holds the worker's
// ListingLock, so two refresh threads (one abandoned by a stop) never share
// it. Rows leave the thread only inside the posts, so no row is shared.
// Memory freed here goes back to the system on this thread, before the
// last post; the listing the worker keeps, on the worker's thread.

#include "EventRefresh.h"

#include "DeviceEvent.h"
#include "Folders.h"
#include "Format.h"
#include "MStruct.h"
#include "datatree.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using platform::Format;

namespace {

// Frames between two looks at the stop event.
constexpr uint32_t StopCheckFrames = 256;

// Heap that rows hold at least (their texts come on top).
size_t RowBytes(size_t rows) {
    return rows * sizeof(TCacheRow);
}

std::string Hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

bool WriteAll(int fd, std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    text.clear();
    return true;
}

} // namespace

TCodeFilter::TCodeFilter(std::string_view condition) {
    Active_ = condition.find_first_not_of(' ') != std::string_view::npos;
    constexpr std::string_view Key = "code=";
    for (size_t at = condition.find(Key); at != std::string_view::npos;
         at = condition.find(Key, at + 1)) {
        const char* first = condition.data() + at + Key.size();
        int64_t code = -1;
        std::from_chars(first, condition.data() + condition.size(), code);
        if (code >= 0 && code <= 0xFFFF) Codes.set(static_cast<size_t>(code));
    }
}

TCacheRows::TCacheRows(std::initializer_list<TCacheRow> rows) {
    for (const TCacheRow& row : rows)
        push_back(row);
}

const TCacheRow& TCacheRows::operator[](size_t i) const {
    const size_t batch =
        static_cast<size_t>(std::upper_bound(Ends.begin(), Ends.end(), i) - Ends.begin());
    return Batches[batch][i - (batch > 0 ? Ends[batch - 1] : 0)];
}

void TCacheRows::Append(TCacheRowBatch rows) {
    if (rows.empty()) return;
    Ends.push_back(size() + rows.size());
    Batches.push_back(std::move(rows));
}

void TCacheRows::push_back(TCacheRow row) {
    if (Batches.empty()) {
        Batches.emplace_back();
        Ends.push_back(0);
    }
    Batches.back().push_back(std::move(row));
    ++Ends.back();
}

void TCacheRows::clear() {
    Batches.clear();
    Ends.clear();
}

void TCacheRows::swap(TCacheRows& other) noexcept {
    Batches.swap(other.Batches);
    Ends.swap(other.Ends);
}

uint16_t HashText(uint16_t seed, std::string_view text) {
    for (char c : text)
        seed = Crc16Update(seed, static_cast<uint8_t>(c));
    return seed;
}

uint32_t TLocalTimes::ToLocal(uint32_t utc) {
    // Zone offsets change at quarter hours at most often.
    int64_t bucket = utc / 900;
    if (bucket != Bucket) {
        Bucket = bucket;
        Bias = UtcBiasSecondsAt(static_cast<int64_t>(bucket) * 900);
    }
    return static_cast<uint32_t>(static_cast<int64_t>(utc) + Bias);
}

// ---------------------------------------------------------------------------
// TEventRefresh

TEventRefresh::TEventRefresh(TSettings settings)
    : TThreadBase("EventRefresh"), FuFilter(settings.FuFilter), Predicate{settings.FuFilter},
      Since(settings.Since), Settings(std::move(settings)) {}

void TEventRefresh::Execute() {
    TThreadBase::Execute();
    // The old rows go first, and nothing is posted meanwhile.
    const size_t freed = RowBytes(Settings.OldRows.size());
    TCacheRows().swap(Settings.OldRows);
    // A stop comes from the pane, which waits: no trim then; the next
    // listing takes the memory up again.
    if (StopEvent.IsSet()) return;
    UnitNames.clear();
    List(freed);
}

void TEventRefresh::GiveBack(size_t freed, size_t taken) const {
    // A reload takes about what the last listing held: nothing to give back.
    // The trim is the listing's own last step, before its last post: made
    // later, while the window takes the rows over or once this thread has
    // ended, it finds the freed memory merged where it no longer reaches
    // (the top of this thread's heap).
    if (Settings.Worker && freed >= taken + ListingTrimBytes) Settings.Worker->TrimHeap();
}

void TEventRefresh::List(size_t freed) {
    TCacheRowBatch batch;
    uint32_t count = 0;
    size_t taken = 0;
    bool stopped = false;
    if (Settings.Worker && Settings.Node) {
        TDeviceEvent& worker = *Settings.Worker;
        std::lock_guard<std::mutex> guard(worker.ListingLock);
        freed += worker.ListingBytes();
        TLocalTimes times;
        uint32_t seen = 0;
        // Where the name last seen with each unit number stands in UnitNames:
        // most frames are found known with one compare.
        std::array<size_t, 32> unitAt;
        unitAt.fill(SIZE_MAX);
        try {
            for (TEventRef* ref = worker.GetDeviceEvents(*Settings.Node, Since); ref;
                 ref = ref->Next) {
                if (++seen % StopCheckFrames == 0 && StopEvent.IsSet()) {
                    stopped = true;
                    break;
                }
                const uint8_t* frame = ref->Frame;
                uint16_t code = EventFrameCode(frame);
                // One look-up of the code's texts serves the level and the text.
                const int info = worker.FindEventInfo(code);
                if (info >= 0 && worker.Texts.EventInfos[static_cast<size_t>(info)].Level != 0)
                    continue;
                uint32_t length = EventFrameDataLength(frame);
                TFormattedEvent event =
                    worker.FormatEvent(code, info, length ? EventFrameData(frame) : nullptr,
                                       static_cast<int32_t>(length));
                // Every listed frame names its unit, also one the filters
                // drop: an applied unit stays in the box.
                size_t& at = unitAt[event.Fu % unitAt.size()];
                if (at >= UnitNames.size() || UnitNames[at].first != event.UnitName) {
                    auto unit =
                        std::find_if(UnitNames.begin(), UnitNames.end(),
                                     [&](const auto& u) { return u.first == event.UnitName; });
                    if (unit == UnitNames.end())
                        unit = UnitNames.emplace(unit, event.UnitName, event.Fu);
                    at = static_cast<size_t>(unit - UnitNames.begin());
                }
                if (!Settings.Codes.Passes(code) || !Predicate(event.Fu)) continue;
                batch.emplace_back(times.ToLocal(EventFrameTime(frame)), code, event.Fu,
                                   std::move(event.Text));
                if (++count % EventsProgressStep == 0) {
                    Settings.Post(count, false, std::move(batch));
                    batch = {};
                    batch.reserve(EventsProgressStep);
                    if (Settings.AfterPost) Settings.AfterPost(StopEvent);
                }
            }
        } catch (const std::exception&) {
            // A frame that cannot be listed ends the listing; its rows stay.
        }
        // The rows are copies: the file image goes now; the lists' memory
        // stays for a reload of the unit.
        worker.FreeLoadedFile();
        taken = worker.ListingBytes();
    }
    // A stopped listing ends without further posts.
    if (stopped) return;
    GiveBack(freed, taken + RowBytes(count));
    Settings.Post(count, true, std::move(batch));
}

void ReleaseListing(TDeviceEvent& worker) {
    {
        // A listing that runs uses its memory; with none held there is
        // nothing to give back.
        std::unique_lock<std::mutex> guard(worker.ListingLock, std::try_to_lock);
        if (!guard.owns_lock() || worker.ListingBytes() == 0) return;
    }
    worker.ReleaseListingSoon();
}

// ---------------------------------------------------------------------------
// Export

std::string ExportHeaderText(const TExportHeader& header) {
    std::string text = "Events export file\r\n";
    text += Format("Creation date: %s\tHostname: %s\r\n", {header.CreationDate, header.HostName});
    text += Format("Device: %d.%s-%s-%s\r\n", {header.Position, header.Name,
                                               PackedDateToStr(header.FwDate), Hex4(header.FwChk)});
    text += Format("Event filter: %s\r\n", {header.Filter});
    text += std::string(140, '-') + "\r\n";
    return text;
}

std::string ExportRowText(const TCacheRow& row, std::string_view unitText) {
    std::string line = UnixToStr(row.Time);
    line += '\t';
    line += unitText;
    line += '\t';
    line += row.Text;
    line += "\r\n";
    return line;
}

namespace {

// Named temporaries of an export are "<target>.part-" and six characters.
constexpr std::string_view PartMark = ".part-";
constexpr size_t PartNameChars = 6;

std::string FolderOf(const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? std::string(".") : folder;
}

// A random temporary name beside path.
std::string PartName(const std::string& path) {
    static constexpr char Chars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static thread_local std::minstd_rand random(std::random_device{}());
    std::string name = path + std::string(PartMark);
    for (size_t i = 0; i < PartNameChars; ++i)
        name += Chars[random() % (sizeof Chars - 1)];
    return name;
}

// What an export killed before its end left beside the target where the
// file system has no unnamed files.
void RemoveStaleParts(const std::string& path) {
    const std::string prefix =
        std::filesystem::path(path).filename().string() + std::string(PartMark);
    std::error_code ec;
    std::filesystem::directory_iterator it(FolderOf(path), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() == prefix.size() + PartNameChars &&
            name.compare(0, prefix.size(), prefix) == 0)
            ::unlink(it->path().c_str());
    }
}

// Gives the unnamed file of fd the name path. A link never replaces a file,
// so it gets a fresh name first and is renamed over the target.
bool LinkIntoPlace(int fd, const std::string& path) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int tries = 0; tries < 16; ++tries) {
        const std::string part = PartName(path);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, part.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (::rename(part.c_str(), path.c_str()) == 0) return true;
        ::unlink(part.c_str());
        return false;
    }
    return false;
}

} // namespace

bool WriteEventExport(const std::string& path, const TExportHeader& header, const TCacheRows& rows,
                      const TRowPredicate& keep, const TUnitTextOf& unitText) {
    RemoveStaleParts(path);
    // An unnamed file: a kill during the export leaves nothing behind. Like
    // any new file it takes the user's file-creation mask.
    std::string part;
    int fd = ::open(FolderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        for (int tries = 0; fd < 0 && tries < 16; ++tries) {
            part = PartName(path);
            fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST) break;
        }
    }
    if (fd < 0) return false;
    std::string text = ExportHeaderText(header);
    bool ok = true;
    size_t index = 0;
    for (const TCacheRow& row : rows) {
        if (keep(row.Fu)) text += ExportRowText(row, unitText(row.Fu));
        if (index++ % ExportPieceRows == 0 && !WriteAll(fd, text)) {
            ok = false;
            break;
        }
    }
    ok = ok && WriteAll(fd, text);
    // On the disk before it takes the name: a power loss leaves the old
    // file or the whole new one, never a short one under the name.
    ok = ok && ::fsync(fd) == 0;
    if (part.empty()) ok = ok && LinkIntoPlace(fd, path);
    ok = ::close(fd) == 0 && ok;
    if (!part.empty()) {
        ok = ok && ::rename(part.c_str(), path.c_str()) == 0;
        if (!ok) ::unlink(part.c_str());
    }
    if (ok) platform::SyncFolder(FolderOf(path));
    return ok;
}

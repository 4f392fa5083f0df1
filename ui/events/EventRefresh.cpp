// The events pane's listing thread and the pure pieces around it.
//
// Threads: TEventRefresh::Execute runs on the refresh thread; everything
// else on the caller's. The refresh thread reads the event worker's listing
// (file image and ref list), which belongs to whoever lists; ListingLock
// keeps two refresh threads (one abandoned by a stop) from sharing it. Rows
// leave the thread only inside the posts, so no row is shared.

#include "EventRefresh.h"

#include "DeviceEvent.h"
#include "Format.h"
#include "MStruct.h"
#include "datatree.h"

#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

using platform::Format;

namespace {

std::mutex ListingLock;

// Frames between two looks at the stop event.
constexpr uint32_t StopCheckFrames = 256;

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
    TCacheRows().swap(Settings.OldRows);
    if (StopEvent.IsSet()) return;
    UnitNames.clear();
    List();
}

void TEventRefresh::List() {
    TCacheRowBatch batch;
    uint32_t count = 0;
    if (Settings.Worker && Settings.Node) {
        std::lock_guard<std::mutex> guard(ListingLock);
        TDeviceEvent& worker = *Settings.Worker;
        TLocalTimes times;
        uint32_t seen = 0;
        try {
            for (TEventRef* ref = worker.GetDeviceEvents(*Settings.Node, Since); ref;
                 ref = ref->Next) {
                if (++seen % StopCheckFrames == 0 && StopEvent.IsSet()) return;
                const uint8_t* frame = ref->Frame;
                uint16_t code = EventFrameCode(frame);
                if (worker.GetEventLevel(code) != 0 || !Settings.Codes.Passes(code)) continue;
                uint32_t length = EventFrameDataLength(frame);
                TFormattedEvent event =
                    worker.FormatEvent(code, -1, length ? EventFrameData(frame) : nullptr,
                                       static_cast<int32_t>(length));
                if (UnitNames.empty() || UnitNames.back().first != event.UnitName) {
                    bool known = false;
                    for (const auto& unit : UnitNames)
                        known = known || unit.first == event.UnitName;
                    if (!known) UnitNames.emplace_back(event.UnitName, event.Fu);
                }
                if (!Predicate(event.Fu)) continue;
                batch.push_back(
                    {times.ToLocal(EventFrameTime(frame)), code, event.Fu, std::move(event.Text)});
                if (++count % EventsProgressStep == 0) {
                    Settings.Post(count, false, std::move(batch));
                    batch = {};
                    batch.reserve(EventsProgressStep);
                }
            }
        } catch (const std::exception&) {
            // A frame that cannot be listed ends the listing; its rows stay.
        }
    }
    Settings.Post(count, true, std::move(batch));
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

bool WriteEventExport(const std::string& path, const TExportHeader& header, const TCacheRows& rows,
                      const TRowPredicate& keep, const TUnitTextOf& unitText) {
    std::string temp = path + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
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
    ok = ::fchmod(fd, 0644) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

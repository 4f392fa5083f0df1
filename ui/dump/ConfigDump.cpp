// The configuration dump: a unit's configuration block saved into a .dcf
// file with 'L' reads, or a checked file written back with 'l' writes and
// applied with 's'.
//
// Threads: the dump thread ("DumpThread") runs Execute and owns its one
// request record except between posting and completion, when the request
// sink (the Connection thread) holds it and hands it back through this
// thread's queue. The GUI thread only reads Result, Terminated and the
// progress atomics. The base class's Lock guards the queue.

#include "ConfigDump.h"

#include "ByteOrder.h"
#include "Clock.h"
#include "CommandSender.h"
#include "Format.h"
#include "Text.h"
#include "datatree.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace Field {
constexpr size_t Version = 0;
constexpr size_t Name = 4;
constexpr size_t Date = 35;
constexpr size_t Address = 56;
constexpr size_t Length = 60;
} // namespace Field

// Copies at most room characters after a single length byte, so the field takes room + 1 bytes;
// nothing after the characters is written here, which is why WriteDcfHeader clears the whole
// header first.
void PutShortString(std::string_view text, size_t room, uint8_t* out) {
    const size_t length = std::min(text.size(), room);
    out[0] = static_cast<uint8_t>(length);
    std::memcpy(out + 1, text.data(), length);
}

// A length byte and its characters; nothing when the length passes room.
std::optional<std::string> GetShortString(const uint8_t* in, size_t room) {
    if (in[0] > room) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(in + 1), in[0]);
}

// A header holds the unit's name as the unit gives it, in Latin-1, so files
// interchange with other installations; one byte a character, cut to 30.
std::string DcfName(const std::string& name) {
    std::string latin1 = platform::Utf8ToLatin1(name);
    // Cutting to 30 bytes here, as well as in PutShortString, makes the saved name and the name
    // compared by CheckFile the same string, so a long name still matches on load.
    latin1.resize(std::min(latin1.size(), DcfNameMax));
    return latin1;
}

} // namespace

// ---------------------------------------------------------------------------
// .dcf header

void WriteDcfHeader(const TDcfHeader& header, std::span<uint8_t, DcfHeaderSize> out) {
    // The zero fill leaves the unused name and date bytes at 0. The offsets follow from the field
    // sizes: name 4 + 1 + 30 = 35, date 35 + 1 + 20 = 56, address 56 + 4 = 60, length 60 + 2 = 62,
    // the header size.
    std::fill(out.begin(), out.end(), 0);
    platform::PutLE32(out.data() + Field::Version, header.Version);
    PutShortString(header.Name, DcfNameMax, out.data() + Field::Name);
    PutShortString(header.Date, DcfDateMax, out.data() + Field::Date);
    platform::PutLE32(out.data() + Field::Address, header.Address);
    platform::PutLE16(out.data() + Field::Length, header.Length);
}

// The version is taken as it stands and not checked; CheckFile compares it before it calls this.
std::optional<TDcfHeader> ReadDcfHeader(std::span<const uint8_t, DcfHeaderSize> in) {
    std::optional<std::string> name = GetShortString(in.data() + Field::Name, DcfNameMax);
    std::optional<std::string> date = GetShortString(in.data() + Field::Date, DcfDateMax);
    if (!name || !date) return std::nullopt;
    TDcfHeader header;
    header.Version = platform::GetLE32(in.data() + Field::Version);
    header.Name = std::move(*name);
    header.Date = std::move(*date);
    header.Address = platform::GetLE32(in.data() + Field::Address);
    header.Length = platform::GetLE16(in.data() + Field::Length);
    return header;
}

bool SaveDcfFile(const std::string& path, std::span<const uint8_t> bytes) {
    return ReplaceFileWith(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// On an open failure size is left unchanged. A file that is not regular, or that gives fewer bytes
// than expected, returns false. For example, a 70000-byte file fills bytes with 65597 bytes and
// sets size to 70000.
bool LoadDcfFile(const std::string& path, std::vector<uint8_t>& bytes, uint64_t& size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        size = static_cast<uint64_t>(st.st_size);
        // A larger file cannot match its header; its head is enough to say so.
        bytes.resize(static_cast<size_t>(std::min<uint64_t>(size, DcfFileMax)));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            // Zero is end of file and a negative value is an error; either one leaves done short,
            // so ok becomes false below.
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ok = done == bytes.size();
    }
    ::close(fd);
    return ok;
}

// ---------------------------------------------------------------------------
// TDumpThread

TDumpThread::TDumpThread(std::shared_ptr<TDeviceNodeBase> node, std::string fileName,
                         std::shared_ptr<TThreadBase> sink, std::shared_ptr<TDumpProgress> progress)
    : TThreadBase("DumpThread"), Sink(std::move(sink)), Progress(std::move(progress)),
      Node(std::move(node)), FileName_(std::move(fileName)) {
    // A progress record always exists, so SetProgress can dereference it without a check.
    if (!Progress) Progress = std::make_shared<TDumpProgress>();
    Record.Family = AF_INET;
    // The port is stored in network byte order, as htons gives it.
    Record.PortBE = htons(ElementManagerUdpPort);
    Record.Kind = RequestKindRR;
    Record.Timeout = DumpRequestTimeoutMs;
    // The owner is how the sink finds this thread's queue to hand the record back.
    Record.Owner = this;
    // Without a node the record stays unaddressed; TConfigDump::Execute then ends with cdError and
    // sends nothing.
    if (!Node) return;
    AddressRequest(*Node, Record);
    SlotByte = static_cast<uint8_t>(Node->GetSlot());
}

TDumpThread::~TDumpThread() = default;

bool TDumpThread::Request(uint8_t cmd, std::span<const uint8_t> data) {
    SetRequest(Record.RR, cmd, SlotByte, data);
    // Nothing of an earlier reply may be taken for this one.
    Record.RR.RStatus = 0;
    Record.RR.RCmd = 0;
    Record.RR.RLen = 0;
    Record.RR.RData.fill(0);
    // Unless the sink sets rrOk, the request counts as failed, even when reply fields are present.
    Record.Result = rrTransferBreak;
    // Without a sink nothing is posted and nothing is waited for.
    if (!Sink) return false;
    Sink->PostItems({static_cast<void*>(&Record)});
    // The sink completes every record it takes within the record's
    // time-out, or at once when it has stopped; a stop of this thread
    // waits here for the record in flight.
    WorkEvent.Wait();
    {
        std::lock_guard<std::mutex> guard(Lock);
        // The handed-back record leaves the queue, and the event is reset under the same lock, so
        // the next Request waits for its own completion and not this one's.
        Queue.Pop();
        WorkEvent.Reset();
    }
    return Record.Result == rrOk && Record.RR.RStatus == 0;
}

bool TDumpThread::ReadBlock(uint32_t address, uint8_t selector, uint8_t count) {
    // Request layout: the address as little-endian 32 bits, then the selector, then the byte
    // count.
    std::array<uint8_t, 6> data{};
    platform::PutLE32(data.data(), address);
    data[4] = selector;
    data[5] = count;
    return Request(DumpReadCommand, data);
}

bool TDumpThread::WriteBlock(uint32_t address, uint8_t selector, std::span<const uint8_t> data) {
    std::array<uint8_t, 255> frame{};
    // With 5 bytes of address and selector, at most 250 data bytes fit in the 255-byte frame; for
    // example, 300 bytes would send 250. WriteConfig already keeps chunks within this.
    const size_t count = std::min(data.size(), frame.size() - DumpWriteOverhead);
    platform::PutLE32(frame.data(), address);
    frame[4] = selector;
    std::copy_n(data.begin(), count, frame.begin() + DumpWriteOverhead);
    return Request(DumpWriteCommand,
                   std::span<const uint8_t>(frame.data(), count + DumpWriteOverhead));
}

void TDumpThread::SetProgress(uint32_t position, uint32_t max) {
    // Max is stored before Position, and ShowProgress clamps Position to Max, so a reader between
    // the two stores never shows more than full.
    Progress->Max.store(max);
    Progress->Position.store(position);
}

bool TDumpThread::ReadConfig(std::vector<uint8_t>& stream, uint32_t address, uint32_t limit,
                             uint32_t size) {
    SetProgress(0, size);
    // The count goes out in one byte, so one block is at most 255 bytes. A limit of 0 would never
    // advance, which is why it fails at once.
    limit = std::min<uint32_t>(limit, 255);
    if (limit == 0) return false;
    uint32_t done = 0;
    // A size of 0 returns true with nothing read.
    while (done < size) {
        // A short answer moves on by only what came. For example, size 600 with limit 255 asks for
        // 255, 255 and then 90; if the first reply brings only 200, the next request asks for 255
        // from address + 200.
        const uint8_t chunk = static_cast<uint8_t>(std::min(size - done, limit));
        bool answered = false;
        for (int t = 0; t < DumpTries && !answered; ++t) {
            // The stop is checked before each of the DumpTries attempts, so a stop ends the read
            // within one request's time-out.
            if (Stopping()) return false;
            // An empty or overlong answer would stall or overrun the block.
            answered =
                ReadBlock(address, 0, chunk) && Record.RR.RLen > 0 && Record.RR.RLen <= chunk;
        }
        if (!answered) return false;
        const uint8_t got = Record.RR.RLen;
        stream.insert(stream.end(), Record.RR.RData.begin(), Record.RR.RData.begin() + got);
        address += got;
        done += got;
        SetProgress(done, size);
    }
    return true;
}

bool TDumpThread::WriteConfig(std::span<const uint8_t> data, uint32_t address, uint32_t limit) {
    const uint32_t size = static_cast<uint32_t>(data.size());
    SetProgress(0, size);
    limit = std::min<uint32_t>(limit, 255);
    // A frame needs room for its 5 bytes of address and selector plus at least one data byte.
    if (limit <= DumpWriteOverhead) return false;
    uint32_t done = 0;
    while (done < size) {
        // For example, size 600 with limit 255 writes 250, 250 and then 100 bytes.
        const uint32_t chunk = std::min<uint32_t>(size - done, limit - DumpWriteOverhead);
        bool written = false;
        for (int t = 0; t < DumpTries && !written; ++t) {
            // Retries pause 200 ms first. A stop set during the pause ends the write at once,
            // because the wait returns true.
            if (t > 0 && StopEvent.Wait(DumpWriteRetryPauseMs)) return false;
            if (Stopping()) return false;
            written = WriteBlock(address, 0, data.subspan(done, chunk));
        }
        if (!written) return false;
        address += chunk;
        done += chunk;
        SetProgress(done, size);
    }
    return true;
}

std::string TDumpThread::DateText() {
    const time_t now = static_cast<time_t>(platform::SystemClock().UnixSeconds());
    struct tm local {};
    localtime_r(&now, &local);
    // Gives "YYYY.MM.DD hh:mm:ss", 19 characters, which fits the 20-character date field.
    return platform::Format("%.4d.%.2d.%.2d %.2d:%.2d:%.2d",
                            {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                             local.tm_min, local.tm_sec});
}

// ---------------------------------------------------------------------------
// TConfigDump

TConfigDump::TConfigDump(std::shared_ptr<TDeviceNodeBase> node, bool load, std::string fileName,
                         std::shared_ptr<TThreadBase> sink, std::shared_ptr<TDumpProgress> progress)
    : TDumpThread(std::move(node), std::move(fileName), std::move(sink), std::move(progress)),
      Direction(load ? 1 : 0) {}

std::string_view TConfigDump::ResultText() const {
    // Any result outside the table falls back to the "Error" text.
    const int index = Result();
    if (index < 0 || static_cast<size_t>(index) >= ConfigDumpMessages.size())
        return ConfigDumpMessages[cdError];
    return ConfigDumpMessages[static_cast<size_t>(index)];
}

void TConfigDump::Execute() {
    // The base Execute runs before any request is posted.
    TThreadBase::Execute();
    int result = cdError;
    try {
        if (Node) result = Direction ? Load() : Save();
    } catch (const std::bad_alloc&) {
        result = cdNoStream;
    } catch (...) {
        result = cdError;
    }
    // Result is stored before Ended, so a reader that sees Ended true also sees the final result.
    Result_.store(result);
    Ended_.store(true);
}

int TConfigDump::Save() {
    const uint32_t length = Node->ConfigLength.load();
    std::vector<uint8_t> stream;
    // Reserving header plus data once lets ReadConfig append without growing the buffer.
    stream.reserve(DcfHeaderSize + length);
    TDcfHeader header;
    header.Name = DcfName(Node->Name());
    header.Date = DateText();
    header.Address = Node->ConfigAddress.load();
    header.Length = static_cast<uint16_t>(length);
    // The header takes the first 62 bytes; ReadConfig appends the configuration after it.
    stream.resize(DcfHeaderSize);
    WriteDcfHeader(header, std::span<uint8_t, DcfHeaderSize>(stream.data(), DcfHeaderSize));
    // A failed read returns before any file is written, so an existing file at FileName_ stays as
    // it was.
    if (!ReadConfig(stream, header.Address, Node->MaxRun.load(), length)) return cdReadFailed;
    return SaveDcfFile(FileName_, stream) ? cdSaved : cdFileWriteFailed;
}

int TConfigDump::CheckFile(const std::vector<uint8_t>& file, uint64_t fileSize,
                           TDcfHeader& header) const {
    // The checks run in this order, and the first failure is the one reported.
    if (fileSize < DcfHeaderSize) return cdFileTooSmall;
    const std::span<const uint8_t, DcfHeaderSize> head(file.data(), DcfHeaderSize);
    if (platform::GetLE32(head.data()) != DcfVersion) return cdVersionMismatch;
    // This uses the raw length field before the name is parsed. Once it passes, fileSize is at
    // most 62 + 65535, so LoadDcfFile read the whole file. For example, 574 bytes with a length of
    // 512 passes.
    if (fileSize - DcfHeaderSize != platform::GetLE16(head.data() + Field::Length))
        return cdFileSizeMismatch;
    std::optional<TDcfHeader> read = ReadDcfHeader(head);
    // A header whose name or date length byte passes its field also reports a name mismatch here.
    if (!read || read->Name != DcfName(Node->Name())) return cdNameMismatch;
    header = std::move(*read);
    if (Node->ConfigLength.load() != header.Length) return cdLengthMismatch;
    if (Node->ConfigAddress.load() != header.Address) return cdAddressMismatch;
    return cdLoaded;
}

int TConfigDump::Load() {
    std::vector<uint8_t> file;
    uint64_t fileSize = 0;
    if (!LoadDcfFile(FileName_, file, fileSize)) return cdFileReadFailed;
    TDcfHeader header;
    if (int check = CheckFile(file, fileSize, header); check != cdLoaded) return check;
    // Valid because CheckFile found exactly header.Length bytes after the header.
    const std::span<const uint8_t> data(file.data() + DcfHeaderSize, header.Length);
    if (!WriteConfig(data, header.Address, Node->MaxRun.load())) return cdWriteFailed;
    // The apply command is sent only after every block was written, and it is retried up to
    // DumpTries times; a stop in between reports cdApplyFailed.
    for (int t = 0; t < DumpTries; ++t) {
        if (Stopping()) return cdApplyFailed;
        if (Request(DumpApplyCommand, DumpApplyData)) return cdLoaded;
    }
    return cdApplyFailed;
}

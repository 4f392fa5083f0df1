// The event path: downloaded ring bytes cut into frames and appended to the
// per-device files, a 50 MB event file loaded for a listing, the same file
// purged of its older frames at start-up, and the walk of a 300 MB file
// before the first append of a run. Each figure has a baseline of plain file
// I/O on the same bytes in the same run; the stream has two: the work the
// files need done the plain way (CRC check, stamp and re-seal, one write per
// file), and the bare writes alone.

#include "DeviceEvent.h"
#include "MStruct.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr size_t StreamFrames = 100000;
constexpr size_t ChunkSize = 243;
constexpr uint16_t Units = 24;
constexpr size_t BigFileBytes = 50u << 20;

std::vector<uint8_t> Frame(std::mt19937& rng, uint32_t time, uint16_t position) {
    size_t dataLength = rng() % 48;
    std::vector<uint8_t> f(EventFrameMinLen + dataLength);
    f[0] = static_cast<uint8_t>(f.size());
    platform::PutLE32(&f[1], time);
    platform::PutLE16(&f[9], position);
    platform::PutLE16(&f[25], static_cast<uint16_t>(rng() % 400));
    for (size_t i = 0; i < dataLength; ++i)
        f[27 + i] = static_cast<uint8_t>(rng());
    SealEventFrame(f.data());
    return f;
}

uint16_t UnitPosition(size_t unit) {
    return static_cast<uint16_t>(0x0100 | (unit % 4) << 8 | (unit / 4 % 8) << 4 | (unit % 14 + 1));
}

struct TStream {
    std::vector<uint8_t> Bytes;
    // The same frames as stored, grouped per device file.
    std::map<uint16_t, std::vector<uint8_t>> PerUnit;
};

// A fresh data root in a temporary folder, with an events.txt, made the
// engine's paths; its folder.
std::string MakeBenchDataRoot(const char* prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    std::string root = mkdtemp(pattern.data());
    Paths.DataDir = root + "/Data/";
    Paths.EventsDir = Paths.DataDir + "Events/";
    Paths.ExeDir = root + "/";
    fs::create_directories(Paths.EventsDir);
    std::ofstream(Paths.DataDir + "events.txt") << "1=bench\n";
    return root;
}

class TBenchFolders {
public:
    TBenchFolders() {
        Root = MakeBenchDataRoot("telvoran_event_bench_");
        BuildStream();
        BuildBigFile();
    }
    ~TBenchFolders() {
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
    void ClearEventFolders() const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(Paths.EventsDir, ec))
            fs::remove_all(entry.path(), ec);
    }

    std::string Root;
    TStream Stream;
    std::string BigFile;
    size_t BigFileFrames = 0;
    uint32_t BigFileFirstTime = 1300000000;

private:
    void BuildStream() {
        std::mt19937 rng(7);
        TEventHost host;
        host.IPv4 = 0x0100000A;
        for (size_t i = 0; i < StreamFrames; ++i) {
            uint16_t position = UnitPosition(rng() % Units);
            std::vector<uint8_t> f = Frame(rng, 1300000000 + static_cast<uint32_t>(i), position);
            Stream.Bytes.insert(Stream.Bytes.end(), f.begin(), f.end());
            std::memcpy(&f[5], &host.IPv4, 4);
            SealEventFrame(f.data());
            auto& unit = Stream.PerUnit[position];
            unit.insert(unit.end(), f.begin(), f.end());
        }
    }
    void BuildBigFile() {
        std::mt19937 rng(11);
        BigFile = Root + "/big.dat";
        std::vector<uint8_t> bytes;
        bytes.reserve(BigFileBytes + 256);
        for (uint32_t t = BigFileFirstTime; bytes.size() < BigFileBytes; ++t) {
            std::vector<uint8_t> f = Frame(rng, t, 0x0101);
            bytes.insert(bytes.end(), f.begin(), f.end());
            ++BigFileFrames;
        }
        std::ofstream(BigFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
};

TBenchFolders& Folders() {
    static TBenchFolders folders;
    return folders;
}

std::shared_ptr<TDeviceEvent> Worker() {
    static std::shared_ptr<TDeviceEvent> worker =
        TThreadBase::New<TDeviceEvent>("EventWorker", 0xFFFFFFFFu);
    return worker;
}

// Downloaded chunks through ParseEventBuffer, then one writing pass of the
// worker.
void BM_StreamToFiles(benchmark::State& state) {
    TBenchFolders& folders = Folders();
    auto worker = Worker();
    TEventHost host;
    host.Id = 1;
    host.Name = "Bench";
    host.IPv4 = 0x0100000A;
    const std::vector<uint8_t>& bytes = folders.Stream.Bytes;
    std::array<uint8_t, EventBufSize> buf{};
    for (auto _ : state) {
        state.PauseTiming();
        folders.ClearEventFolders();
        state.ResumeTiming();
        uint32_t count = 0;
        for (size_t at = 0; at < bytes.size(); at += ChunkSize) {
            size_t n = std::min(ChunkSize, bytes.size() - at);
            AppendEventBytes(count, buf, std::span<const uint8_t>(bytes.data() + at, n));
            worker->ParseEventBuffer(count, buf, host);
        }
        worker->WriteQueuedEvents();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * StreamFrames));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Baseline: the same stored bytes, one open, write and close per file.
void BM_StreamToFiles_PlainWrite(benchmark::State& state) {
    TBenchFolders& folders = Folders();
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (const auto& [position, data] : folders.Stream.PerUnit)
        files.emplace_back(std::to_string(position) + ".dat", data);
    for (auto _ : state) {
        state.PauseTiming();
        folders.ClearEventFolders();
        fs::create_directories(Paths.EventsDir + "plain");
        state.ResumeTiming();
        for (const auto& [name, data] : files) {
            std::string path = Paths.EventsDir + "plain/" + name;
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, data.data(), data.size()) < 0)
                state.SkipWithError("write failed");
            if (fd >= 0) ::close(fd);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * StreamFrames));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * folders.Stream.Bytes.size()));
}

// Fair baseline: one walk over the stream checking each CRC, each frame
// copied into its file's buffer, stamped and sealed again, then one open,
// write and close per file.
void BM_StreamToFiles_FairBaseline(benchmark::State& state) {
    TBenchFolders& folders = Folders();
    const std::vector<uint8_t>& bytes = folders.Stream.Bytes;
    const uint32_t source = 0x0100000A;
    for (auto _ : state) {
        state.PauseTiming();
        folders.ClearEventFolders();
        fs::create_directories(Paths.EventsDir + "fair");
        state.ResumeTiming();
        std::map<uint16_t, std::vector<uint8_t>> files;
        for (size_t p = 0; p + EventFrameMinLen <= bytes.size();) {
            const uint8_t* f = bytes.data() + p;
            const size_t length = f[0];
            if (length < EventFrameMinLen || p + length > bytes.size() ||
                EventCrc(f, length - 2) != platform::GetLE16(f + length - 2)) {
                ++p;
                continue;
            }
            std::vector<uint8_t>& file = files[EventFramePosition(f)];
            const size_t at = file.size();
            file.insert(file.end(), f, f + length);
            std::memcpy(file.data() + at + 5, &source, 4);
            SealEventFrame(file.data() + at);
            p += length;
        }
        for (const auto& [position, data] : files) {
            std::string path = Paths.EventsDir + "fair/" + std::to_string(position) + ".dat";
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, data.data(), data.size()) < 0)
                state.SkipWithError("write failed");
            if (fd >= 0) ::close(fd);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * StreamFrames));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_LoadEventFile(benchmark::State& state) {
    TBenchFolders& folders = Folders();
    auto worker = Worker();
    for (auto _ : state) {
        if (!worker->LoadEventFile(folders.BigFile)) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(worker->LoadedFileSize());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * folders.BigFileFrames));
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * fs::file_size(folders.BigFile)));
}

// The whole listing: load and order newest first.
void BM_GetDeviceEvents(benchmark::State& state) {
    TBenchFolders& folders = Folders();
    auto worker = Worker();
    for (auto _ : state)
        benchmark::DoNotOptimize(worker->GetDeviceEvents(folders.BigFile, 0));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * folders.BigFileFrames));
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * fs::file_size(folders.BigFile)));
}

// Baseline: open, read the whole file into a fresh block, close.
void BM_LoadEventFile_PlainRead(benchmark::State& state) {
    TBenchFolders& folders = Folders();
    for (auto _ : state) {
        int fd = ::open(folders.BigFile.c_str(), O_RDONLY | O_CLOEXEC);
        size_t size = static_cast<size_t>(::lseek(fd, 0, SEEK_END));
        ::lseek(fd, 0, SEEK_SET);
        std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::read(fd, block.get() + done, size - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        benchmark::DoNotOptimize(block.get());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * folders.BigFileFrames));
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * fs::file_size(folders.BigFile)));
}

// The file a purge works on: a copy of the big file in a host folder; the
// cut-off drops the given percentage of its frames (the oldest).
struct TPurgeTarget {
    std::string Path;
    int64_t CutOff = 0;
};

TPurgeTarget PreparePurge(benchmark::State& state) {
    TBenchFolders& folders = Folders();
    folders.ClearEventFolders();
    const std::string folder = Paths.EventsDir + "0001 - Bench";
    fs::create_directories(folder);
    TPurgeTarget target{folder + "/101.01.dat", 0};
    fs::copy_file(folders.BigFile, target.Path, fs::copy_options::overwrite_existing);
    target.CutOff = folders.BigFileFirstTime +
                    static_cast<int64_t>(folders.BigFileFrames) * state.range(0) / 100;
    return target;
}

void BM_DeleteOldEventFiles(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const TPurgeTarget target = PreparePurge(state);
        state.ResumeTiming();
        TDeviceEvent::DeleteOldEventFiles(target.CutOff);
    }
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * fs::file_size(Folders().BigFile)));
}

// Baseline: read the whole file, check every frame's CRC and time, write
// what stays to a new file, sync it and rename it over the old one.
void BM_DeleteOldEventFiles_PlainRewrite(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const TPurgeTarget target = PreparePurge(state);
        state.ResumeTiming();
        int fd = ::open(target.Path.c_str(), O_RDONLY | O_CLOEXEC);
        const size_t size = static_cast<size_t>(::lseek(fd, 0, SEEK_END));
        std::vector<uint8_t> image(size);
        if (::pread(fd, image.data(), size, 0) != static_cast<ssize_t>(size))
            state.SkipWithError("read failed");
        ::close(fd);
        size_t kept = 0;
        for (size_t p = 0; p + EventFrameMinLen <= size;) {
            const size_t length = image[p];
            if (length < EventFrameMinLen || p + length > size ||
                !EventFrameValid(std::span<const uint8_t>(image.data() + p, length))) {
                ++p;
                continue;
            }
            if (EventFrameTime(image.data() + p) >= target.CutOff) {
                std::memmove(image.data() + kept, image.data() + p, length);
                kept += length;
            }
            p += length;
        }
        if (kept == size) continue;
        const std::string temp = target.Path + ".tmp";
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (kept && ::write(fd, image.data(), kept) != static_cast<ssize_t>(kept))
            state.SkipWithError("write failed");
        ::fsync(fd);
        ::close(fd);
        ::rename(temp.c_str(), target.Path.c_str());
    }
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * fs::file_size(Folders().BigFile)));
}

// A 300 MB unit file of a host, in a temporary folder of its own: made by a
// benchmark's setup, removed by its teardown.
constexpr size_t CheckFileBytes = 300u << 20;
constexpr int32_t CheckHostId = 1;
const char* const CheckHostName = "Bench";

class TCheckFile {
public:
    TCheckFile() : SavedPaths(Paths) {
        Root = MakeBenchDataRoot("telvoran_check_bench_");
        Path = EventFilePath(CheckHostId, CheckHostName, "101.01");
        std::mt19937 rng(13);
        std::vector<uint8_t> block;
        block.reserve(EventRewriteChunk + EventFrameMaxLen);
        std::ofstream out(Path, std::ios::binary);
        for (uint32_t t = 1300000000; Bytes < CheckFileBytes; ++t) {
            const std::vector<uint8_t> f = Frame(rng, t, 0x0101);
            block.insert(block.end(), f.begin(), f.end());
            Bytes += f.size();
            if (block.size() >= EventRewriteChunk || Bytes >= CheckFileBytes) {
                out.write(reinterpret_cast<const char*>(block.data()),
                          static_cast<std::streamsize>(block.size()));
                block.clear();
            }
        }
        out.close();
        Settle();
    }
    ~TCheckFile() {
        Paths = SavedPaths;
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
    TCheckFile(const TCheckFile&) = delete;
    TCheckFile& operator=(const TCheckFile&) = delete;

    // On the disk; with cold set, out of the page cache too, as after a boot.
    void Settle(bool cold = false) const {
        const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        ::fdatasync(fd);
        if (cold) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }

    std::string Root;
    std::string Path;
    size_t Bytes = 0;

private:
    TPaths SavedPaths;
};

std::unique_ptr<TCheckFile> CheckFile;

void MakeCheckFile(const benchmark::State&) {
    CheckFile = std::make_unique<TCheckFile>();
}

void RemoveCheckFile(const benchmark::State&) {
    CheckFile.reset();
}

// The first append of a run to a 300 MB file that walks to its end: the
// walk of the whole file, then the append of one frame. A worker per
// iteration, made and stopped outside the timing. Argument 1: the file
// starts out of the page cache.
void BM_FirstAppendCheck(benchmark::State& state) {
    TEventHost host;
    host.Id = CheckHostId;
    host.Name = CheckHostName;
    host.IPv4 = 0x0100000A;
    std::mt19937 rng(17);
    const std::vector<uint8_t> frame = Frame(rng, 1400000000, 0x0101);
    for (auto _ : state) {
        state.PauseTiming();
        CheckFile->Settle(state.range(0) != 0);
        auto worker = TThreadBase::New<TDeviceEvent>("EventWorker", 0xFFFFFFFFu);
        worker->AddEvent(frame, host);
        state.ResumeTiming();
        if (!worker->WriteQueuedEvents() || worker->AppendCount() != 1)
            state.SkipWithError("append failed");
        state.PauseTiming();
        worker->Stop();
        worker->Destroy();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CheckFile->Bytes));
}

// Baseline: open the same file, read it whole through one buffer of the
// rewrites' chunk size, close.
void BM_FirstAppendCheck_PlainRead(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        CheckFile->Settle(state.range(0) != 0);
        state.ResumeTiming();
        std::vector<uint8_t> buffer(EventRewriteChunk);
        const int fd = ::open(CheckFile->Path.c_str(), O_RDONLY | O_CLOEXEC);
        size_t total = 0;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
            total += static_cast<size_t>(n);
        ::close(fd);
        if (total < CheckFileBytes) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CheckFile->Bytes));
}

} // namespace

BENCHMARK(BM_StreamToFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamToFiles_FairBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamToFiles_PlainWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadEventFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetDeviceEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadEventFile_PlainRead)->Unit(benchmark::kMillisecond);
// Arguments: the percentage of frames older than the cut-off.
BENCHMARK(BM_DeleteOldEventFiles)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteOldEventFiles_PlainRewrite)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond);
// Argument: 1 when the file starts out of the page cache. A fixed count of
// iterations: the 300 MB file is made once per benchmark.
static void OnCheckFile(benchmark::internal::Benchmark* b) {
    b->Arg(0)->Arg(1)->Iterations(10)->Setup(MakeCheckFile)->Teardown(RemoveCheckFile);
    b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_FirstAppendCheck)->Apply(OnCheckFile);
BENCHMARK(BM_FirstAppendCheck_PlainRead)->Apply(OnCheckFile);

BENCHMARK_MAIN();

// The events pane on one device's 300,000 events: the time from a new
// listing until the pane shows the count, beside loading the same file and
// formatting every frame with the event worker alone, and the pane's peak
// memory per listed row; the window thread's time when a host is selected
// right after that listing, beside the same selection with nothing listed.
// Runs on the offscreen platform.

#include "EventFileMaker.h"
#include "EventSurface.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <string>
#include <unistd.h>

using namespace eventfiles;

namespace {

constexpr uint32_t ListedEvents = 300000;
constexpr int64_t Now = 1704070800;

// Load + format of the same run, for the ratio.
double BaselineSeconds = 0;
// A host selected with nothing listed, for the ratio.
double NothingHeldSeconds = 0;

// The heap trims (the event worker's or a listing's) and their time.
std::atomic<int> Trims{0};
std::atomic<int64_t> TrimNanoseconds{0};

std::unique_ptr<TEventScene> SceneHolder;

TEventScene& Scene() {
    if (!SceneHolder) {
        SceneHolder = std::make_unique<TEventScene>();
        // The scene's widgets go before the application does.
        qAddPostRoutine([] { SceneHolder.reset(); });
        TEventScene* s = SceneHolder.get();
        s->Worker->SetHeapTrim([] {
            auto start = std::chrono::steady_clock::now();
            ::malloc_trim(0);
            TrimNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
            ++Trims;
        });
        std::ofstream out(s->UnitFile, std::ios::binary);
        for (uint32_t i = 0; i < ListedEvents; ++i) {
            uint32_t fu = std::array<uint32_t, 4>{1, 4, 8, 12}[i % 4];
            uint16_t code = i % 5 == 4 ? CodeDoor : i % 2 ? CodeFan : CodePower;
            Bytes data = code == CodeDoor ? Bytes{} : Bytes{UnitByte(fu), static_cast<uint8_t>(i)};
            // Oldest first, all within the last day.
            Bytes f = MakeFrame(static_cast<uint32_t>(Now - 1 - (ListedEvents - i) / 4), 0x0123,
                                code, data);
            out.write(reinterpret_cast<const char*>(f.data()),
                      static_cast<std::streamsize>(f.size()));
        }
    }
    return *SceneHolder;
}

// Bytes allocated on the heap, every thread's arena and mapped blocks
// together.
double HeapBytes() {
    struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

void BM_LoadEventFileAndFormat(benchmark::State& state) {
    TEventScene& scene = Scene();
    TDeviceEvent& worker = *scene.Worker;
    size_t formatted = 0;
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        worker.LoadEventFile(scene.UnitFile);
        formatted = 0;
        for (TEventRef* ref = worker.BuildSortedList(0); ref; ref = ref->Next) {
            uint32_t length = EventFrameDataLength(ref->Frame);
            TFormattedEvent event = worker.FormatEvent(
                EventFrameCode(ref->Frame), -1, length ? EventFrameData(ref->Frame) : nullptr,
                static_cast<int32_t>(length));
            benchmark::DoNotOptimize(event);
            ++formatted;
        }
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        total += took.count();
    }
    BaselineSeconds = total / static_cast<double>(state.iterations());
    worker.FreeLoadedFile();
    state.counters["frames"] = static_cast<double>(formatted);
}

struct TListing {
    double Seconds = 0;
    double PeakBytes = 0; // above the heap before the listing, when sampled
    double KeptBytes = 0;
    size_t Rows = 0;
};

// A new pane lists the unit until it shows the full count.
TListing ListOnce(TEventScene& scene, bool sampleHeap) {
    TListing result;
    auto pane = std::make_unique<TfrmEvents>();
    pane->SetEventWorker(scene.Worker);
    pane->SetUnixNow([] { return Now; });
    QLabel* count = pane->findChild<QLabel*>("lblEventNumber");
    const QString expected = QString::number(ListedEvents);
    const double before = HeapBytes();
    auto start = std::chrono::steady_clock::now();
    pane->SetNode(scene.Unit);
    while (count->text() != expected || pane->Busy()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        if (sampleHeap) result.PeakBytes = std::max(result.PeakBytes, HeapBytes() - before);
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    result.Seconds = took.count();
    result.KeptBytes = HeapBytes() - before;
    result.PeakBytes = std::max(result.PeakBytes, result.KeptBytes);
    result.Rows = pane->Rows().size();
    return result;
}

void BM_PaneListingUntilCountShows(benchmark::State& state) {
    TEventScene& scene = Scene();
    TListing timed;
    double total = 0;
    for (auto _ : state) {
        timed = ListOnce(scene, false);
        state.SetIterationTime(timed.Seconds);
        total += timed.Seconds;
    }
    // Sampling the heap slows the listing, so it runs apart from the timing.
    TListing sampled = ListOnce(scene, true);
    state.counters["rows"] = static_cast<double>(timed.Rows);
    // The peak includes the event worker's refs; its file image has a
    // mapping of its own, outside the heap, and is counted apart.
    state.counters["peak_bytes_per_row"] = sampled.PeakBytes / ListedEvents;
    state.counters["image_bytes_per_row"] =
        static_cast<double>(std::filesystem::file_size(scene.UnitFile)) / ListedEvents;
    state.counters["kept_bytes_per_row"] = sampled.KeptBytes / ListedEvents;
    if (BaselineSeconds > 0)
        state.counters["ratio_to_load_format"] =
            total / static_cast<double>(state.iterations()) / BaselineSeconds;
}

// Resident bytes of the process.
double ResidentBytes() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Runs the window's loop, with a small allocation a turn as any window
// makes, until the worker has made count trims or the limit passed; the
// longest turn.
double RunWindowUntilTrims(int count, std::chrono::milliseconds limit) {
    double longest = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Trims.load() < count && std::chrono::steady_clock::now() < deadline) {
        const auto start = std::chrono::steady_clock::now();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        benchmark::DoNotOptimize(std::make_unique<char[]>(64).get());
        const std::chrono::duration<double> turn = std::chrono::steady_clock::now() - start;
        longest = std::max(longest, turn.count());
    }
    return longest;
}

// The process's memory once a pane that listed the unit selects another
// unit: what the listing took should go back.
void BM_MemoryAfterAnotherUnit(benchmark::State& state) {
    TEventScene& scene = Scene();
    std::shared_ptr<TDeviceNode> other = DataTree->FindOrAddDevice(scene.Host.get(), 1, 0x24);
    // The panes of the benchmarks before went without giving their rows'
    // memory back (a pane goes with the window): start from a trimmed heap.
    ::malloc_trim(0);
    const double before = ResidentBytes();
    double listed = 0, after = 0;
    for (auto _ : state) {
        TfrmEvents pane;
        pane.SetEventWorker(scene.Worker);
        pane.SetUnixNow([] { return Now; });
        pane.SetNode(scene.Unit);
        while (pane.Busy())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        listed = ResidentBytes();
        const int trims = Trims.load();
        pane.SetNode(other);
        while (pane.Busy())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        // The listing of the other unit trims, as its last step.
        RunWindowUntilTrims(trims + 1, std::chrono::seconds(10));
        after = ResidentBytes();
    }
    state.counters["rss_before_mb"] = before / 1e6;
    state.counters["rss_listed_mb"] = listed / 1e6;
    state.counters["rss_other_unit_mb"] = after / 1e6;
}

struct TSelection {
    double Seconds = 0;     // in the pane's SetNode
    double LongestTurn = 0; // of the window's loop while the worker gives back
};

// What selecting a host does to the device's pane: it lists no unit any
// more. The pane first lists the unit given (the large one, or one without
// events) and lets a trim that listing asked for pass.
TSelection SelectNoUnitAfterListing(TEventScene& scene, std::shared_ptr<TDeviceNode> unit) {
    TfrmEvents pane;
    pane.SetEventWorker(scene.Worker);
    pane.SetUnixNow([] { return Now; });
    pane.SetNode(std::move(unit));
    while (pane.Busy())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    RunWindowUntilTrims(Trims.load() + 1, std::chrono::milliseconds(200));
    TSelection selection;
    const int trims = Trims.load();
    const auto start = std::chrono::steady_clock::now();
    pane.SetNode(nullptr);
    selection.Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    selection.LongestTurn = RunWindowUntilTrims(trims + 1, std::chrono::milliseconds(200));
    return selection;
}

void BM_SelectHostWithNothingListed(benchmark::State& state) {
    TEventScene& scene = Scene();
    std::shared_ptr<TDeviceNode> empty = DataTree->FindOrAddDevice(scene.Host.get(), 1, 0x25);
    double total = 0, longest = 0;
    for (auto _ : state) {
        const TSelection selection = SelectNoUnitAfterListing(scene, empty);
        state.SetIterationTime(selection.Seconds);
        total += selection.Seconds;
        longest = std::max(longest, selection.LongestTurn);
    }
    NothingHeldSeconds = total / static_cast<double>(state.iterations());
    state.counters["window_longest_turn_ms"] = longest * 1e3;
}

void BM_SelectHostAfterLargeListing(benchmark::State& state) {
    TEventScene& scene = Scene();
    const int trims = Trims.load();
    const int64_t trimNs = TrimNanoseconds.load();
    double total = 0, longest = 0;
    for (auto _ : state) {
        const TSelection selection = SelectNoUnitAfterListing(scene, scene.Unit);
        state.SetIterationTime(selection.Seconds);
        total += selection.Seconds;
        longest = std::max(longest, selection.LongestTurn);
    }
    const double iterations = static_cast<double>(state.iterations());
    // Done by the event worker, off the window's thread.
    state.counters["worker_trims"] = (Trims.load() - trims) / iterations;
    state.counters["worker_trim_ms"] =
        static_cast<double>(TrimNanoseconds.load() - trimNs) / 1e6 / iterations;
    state.counters["window_longest_turn_ms"] = longest * 1e3;
    if (NothingHeldSeconds > 0)
        state.counters["ratio_to_nothing_listed"] = total / iterations / NothingHeldSeconds;
}

BENCHMARK(BM_LoadEventFileAndFormat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PaneListingUntilCountShows)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_MemoryAfterAnotherUnit)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SelectHostWithNothingListed)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5);
BENCHMARK(BM_SelectHostAfterLargeListing)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5);

} // namespace

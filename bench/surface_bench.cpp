// Device surface benchmarks on the offscreen platform: loading and building
// generated description files of growing size (the time per entry should
// stay flat), one refresh of 2,000 controls over a 64 KiB image with one
// changed byte and its painting, beside the same refresh repainting the
// whole page and one CRC-32 pass over the image (the floor of a refresh),
// the read runs of 65,536 offsets beside sorting them, and descriptions of
// 50 and 400 tab sheets that each read the whole image.

#include "DeviceSurface.h"
#include "SurfaceControls.h"
#include "SurfaceLoad.h"
#include "SurfaceValues.h"
#include "datatree.h"
#include "utils.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr int EntriesPerGroup = 20;
constexpr int GroupsPerPage = 10;

// A description of `entries` value panels on pages of group boxes, with the
// offsets spread over `imageSize` bytes.
std::string MakeDescription(int entries, uint32_t imageSize) {
    static const char* natures[] = {"COUNTER", "STATUS", "SECCOUNTER", "IP", "HEXDUMP", "DATEW"};
    std::string text = "[STATE]\n0=Normal,OK,clGreen,clWhite\n1=Alarm,ALARM,clRed,clWhite,,BOLD\n";
    const uint32_t stride = std::max<uint32_t>(1, (imageSize - 4) / static_cast<uint32_t>(entries));
    for (int i = 0; i < entries; ++i) {
        const int group = i / EntriesPerGroup;
        if (i % (EntriesPerGroup * GroupsPerPage) == 0)
            text += "[ENTRY]\nTYP=ETABSHEET\nNAME=P" + std::to_string(group / GroupsPerPage) +
                    "\nCAPTION=Page\nSTRSECTION=STATE\nOFFS=0\n";
        if (i % EntriesPerGroup == 0)
            text += "[ENTRY]\nTYP=EGROUPBOX\nNAME=G" + std::to_string(group) + "\nPAGENUM=P" +
                    std::to_string(group / GroupsPerPage) + "\nCAPTION=Group\nDIM=5," +
                    std::to_string(5 + (group % GroupsPerPage) * 130) + ",600,125\n";
        const int row = i % EntriesPerGroup;
        const char* nature = natures[i % 6];
        const uint32_t offset = 1 + static_cast<uint32_t>(i) * stride;
        const int count = std::string(nature) == "IP" || std::string(nature) == "HEXDUMP" ? 4 : 2;
        text += "[ENTRY]\nTYP=EPANEL\nGROUPNUM=G" + std::to_string(group) +
                "\nDIM=" + std::to_string(10 + (row % 4) * 140) + "," +
                std::to_string(15 + (row / 4) * 22) + ",120,20\nNATURE=" + nature +
                "\nSTRSECTION=STATE\nOFFS=" + std::to_string(offset) + "," + std::to_string(count) +
                "\n";
    }
    // One entry at the last byte makes the image exactly imageSize bytes.
    text +=
        "[ENTRY]\nTYP=EPANEL\nGROUPNUM=G0\nDIM=1,1,10,10\nOFFS=" + std::to_string(imageSize - 1) +
        "\n";
    return text;
}

void BM_LoadAndBuild(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    const std::string text = MakeDescription(entries, 65536);
    QWidget host;
    for (auto _ : state) {
        auto surface = std::make_unique<TfrmDeviceSurface>(&host);
        surface->SetLogicalDpi(96);
        if (!LoadSurfaceText(*surface, text)) state.SkipWithError("description rejected");
        benchmark::DoNotOptimize(surface->MaxOffset);
        // The event loop would run before the surface is ever freed: without
        // it every freed widget searches all pending events.
        state.PauseTiming();
        QCoreApplication::sendPostedEvents();
        surface.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * entries);
    state.counters["us_per_entry"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * entries,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                           benchmark::Counter::OneK::kIs1000);
}
BENCHMARK(BM_LoadAndBuild)->Arg(100)->Arg(500)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// Tab sheets that each read the whole 64 KiB image: their common offsets
// are the same 65,536 addresses however many sheets list them, so the time
// per sheet stays flat (each page still gets its 65,536 offsets and runs).
void BM_LoadFullTabSheets(benchmark::State& state) {
    const int sheets = static_cast<int>(state.range(0));
    std::string text;
    for (int p = 0; p < sheets; ++p)
        text += "[ENTRY]\nTYP=ETABSHEET\nNAME=T" + std::to_string(p) + "\nOFFS=0,65536\n";
    QWidget host;
    size_t common = 0;
    for (auto _ : state) {
        auto surface = std::make_unique<TfrmDeviceSurface>(&host);
        surface->SetLogicalDpi(96);
        if (!LoadSurfaceText(*surface, text)) state.SkipWithError("description rejected");
        surface->BuildRuns(255);
        common = surface->CommonOffsets.size();
        state.PauseTiming();
        QCoreApplication::sendPostedEvents();
        surface.reset();
        state.ResumeTiming();
    }
    state.counters["common_offsets"] = static_cast<double>(common);
    state.counters["time_per_sheet"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * sheets,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                           benchmark::Counter::OneK::kIs1000);
}
BENCHMARK(BM_LoadFullTabSheets)->Arg(50)->Arg(400)->Unit(benchmark::kMillisecond);

class TRefreshFixture {
public:
    TRefreshFixture() : Surface(&Host) {
        Surface.SetLogicalDpi(96);
        Loaded = LoadSurfaceText(Surface, MakeDescription(2000, 65536));
        Node = TNodeBase::New<TDeviceNode>(MakeTreeContext());
        Host.resize(1280, 1024);
        Host.show();
        Surface.setGeometry(Host.rect());
        QCoreApplication::processEvents();
        Surface.SetDevice(Node);
        // The first refresh shows the data; what follows is the steady state.
        Node->Updated = 1;
        Surface.RefreshValues();
        Paint();
    }

    // Paints what the refresh marked dirty, as the event loop would at its
    // next window update.
    void Paint() {
        QEvent request(QEvent::UpdateRequest);
        QCoreApplication::sendEvent(&Host, &request);
    }

    QWidget Host;
    TfrmDeviceSurface Surface;
    std::shared_ptr<TDeviceNode> Node;
    bool Loaded = false;
};

// One refresh of 2,000 controls with one changed counter, and its painting.
// wholePage adds what the refresh used to ask for on top: a repaint of the
// whole page control and side panel (the baseline of this figure).
void RefreshOneChangedByte(benchmark::State& state, bool wholePage) {
    TRefreshFixture fixture;
    if (!fixture.Loaded || fixture.Node->ConfigSize.load() != 65536) {
        state.SkipWithError("surface not built");
        return;
    }
    // The byte of one counter panel, flipped at every refresh.
    const uint32_t offset = fixture.Surface.Entries.at(5).Offsets.at(0);
    uint8_t value = 0;
    for (auto _ : state) {
        value ^= 1;
        fixture.Node->WriteData(offset, std::span<const uint8_t>(&value, 1));
        fixture.Node->Updated = 1;
        fixture.Surface.RefreshValues();
        if (wholePage) {
            fixture.Surface.m_Pages->update();
            fixture.Surface.trelmpanel->update();
        }
        fixture.Paint();
    }
    state.counters["controls"] = static_cast<double>(fixture.Surface.Entries.size());
}

void BM_RefreshOneChangedByte(benchmark::State& state) {
    RefreshOneChangedByte(state, false);
}
BENCHMARK(BM_RefreshOneChangedByte)->Unit(benchmark::kMicrosecond);

void BM_RefreshRepaintingWholePage(benchmark::State& state) {
    RefreshOneChangedByte(state, true);
}
BENCHMARK(BM_RefreshRepaintingWholePage)->Unit(benchmark::kMicrosecond);

void BM_Crc32Image64K(benchmark::State& state) {
    std::vector<uint8_t> image(65536, 0x5A);
    for (auto _ : state)
        benchmark::DoNotOptimize(CalcCrc32(image.data(), image.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.size()));
}
BENCHMARK(BM_Crc32Image64K)->Unit(benchmark::kMicrosecond);

TTabOffsets SpreadOffsets() {
    TTabOffsets offsets;
    for (uint32_t i = 0; i < 65536; ++i)
        offsets.push_back(static_cast<uint16_t>((i * 40503u) & 0xFFFF));
    return offsets;
}

void BM_BuildRuns64K(benchmark::State& state) {
    TTabOffsets offsets = SpreadOffsets();
    SortOffsets(offsets);
    for (auto _ : state)
        benchmark::DoNotOptimize(MakeRuns(offsets, 255));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(offsets.size()));
}
BENCHMARK(BM_BuildRuns64K)->Unit(benchmark::kMicrosecond);

void BM_SortOffsets64K(benchmark::State& state) {
    const TTabOffsets spread = SpreadOffsets();
    for (auto _ : state) {
        TTabOffsets offsets = spread;
        SortOffsets(offsets);
        benchmark::DoNotOptimize(offsets.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(spread.size()));
}
BENCHMARK(BM_SortOffsets64K)->Unit(benchmark::kMicrosecond);

} // namespace

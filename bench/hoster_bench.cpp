// Polling scale: the whole engine polls 1,000, 5,000 or 10,000 hosts, each a
// scripted element manager on its own loopback address. The element
// managers live in child processes of this program (one per 1,250 sites,
// each with its own serving thread), so they are neither the limit nor
// counted in the engine's figures.
//
// The benchmark runs the polling passes itself, on its own thread, with the
// pause the polling thread keeps between passes, so that each pass is timed
// on its own. Once every answering host has been scanned twice, one window
// reports:
//   pass_ms, pass_max_ms   wall time of one pass (the pause excluded)
//   pass_cpu_ms            CPU time of one pass
//   scan_period_ms         mean time between two scans of one host
//   cpu_us_per_host_s      CPU of the whole engine process (passes,
//                          Connection, EventWorker) per host and second
//   heap_kb_per_host       heap memory the hosts added, per host
//   rss_kb_per_host        resident memory they added (low after an earlier
//                          case: freed memory stays with the process)
//   em_cpu_max_pct         the busiest element-manager process's CPU share
// A second case mutes most hosts after init, so their unanswered requests
// hold every request ID, and reports how the answering hosts fare meanwhile.
// Figures, not pass/fail.

#include "FakeElementManager.h"
#include "MStruct.h"
#include "Modules.h"
#include "SQLiteAccess.h"
#include "TempHome.h"
#include "TreeViewPort.h"
#include "hoster.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int WindowSeconds = 15;
// Logging in and reading every unit takes longer with more hosts: they share
// the 8191 request IDs.
constexpr int RampUpBaseSeconds = 60;
constexpr int RampUpMsPerHost = 30;
constexpr auto PassPause = std::chrono::milliseconds(5);
constexpr size_t SitesPerProcess = 1250;
// A host is scanned about once a second: looking every few passes sees each
// scan and keeps the bench's own work out of the way.
constexpr size_t ScanCountEvery = 10;
constexpr const char* ChildFlag = "--fake-sites";

// 127.2.0.1, 127.2.0.2, ... (250 per third octet), host order.
uint32_t SiteAddress(size_t i) {
    return 0x7F020000u | static_cast<uint32_t>((i / 250) << 8) | static_cast<uint32_t>(1 + i % 250);
}

std::string Dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

double Seconds(SteadyClock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(u.ru_utime) + s(u.ru_stime);
}

// CPU seconds of another process, from /proc; 0 when it is gone.
double ChildCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    // Fields after the name in parentheses: state is field 3, utime 14, stime 15.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Bytes the allocator has handed out and not taken back, over every arena:
// unlike the resident size, not hidden by memory an earlier case freed.
size_t HeapBytes() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

size_t ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

// ---- The element managers' side: a child process serving a range of sites.

void AddSite(fakeem::Server& server, size_t index, bool muted) {
    auto site = server.AddSite(SiteAddress(index), 0x10000);
    site->MuteRunning = muted;
    for (uint8_t slot : {0x01, 0x02}) {
        fakeem::Unit unit;
        unit.Name = "UNIT" + std::to_string(slot);
        unit.Inventory.push_back(fakeem::MakeInventoryRecord(0, unit.Name, 1, "HW", slot, 1));
        site->AddUnit(1, slot, unit);
    }
    fakeem::Unit line;
    line.Name = "LINE";
    line.Inventory.push_back(fakeem::MakeInventoryRecord(0, "LINE", 1, "HW", 9, 1));
    site->AddUnit(2, 0x11, line);
    for (int e = 0; e < 20; ++e)
        site->StoreFrame(fakeem::MakeEventFrame(1700000000 + e, 0x0101, 100, {1, 2, 3}));
}

// Serves sites [first, first + count) until its standard input ends (the
// parent closed its pipe or went away); the first `muted` of all sites go
// silent once running. Writes one byte when it serves.
int RunSites(size_t first, size_t count, size_t muted) {
    fakeem::Server server;
    for (size_t i = first; i < first + count; ++i)
        AddSite(server, i, i < muted);
    server.Start();
    const char ready = 'r';
    if (write(STDOUT_FILENO, &ready, 1) != 1) return 1;
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    server.Stop();
    return 0;
}

// One child process, started by exec of this program, so that it shares no
// state with the engine.
class SiteProcess {
public:
    SiteProcess(size_t first, size_t count, size_t muted) {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
        const std::string args[] = {std::to_string(first), std::to_string(count),
                                    std::to_string(muted)};
        Pid = fork();
        if (Pid == 0) {
            dup2(toChild[0], STDIN_FILENO);
            dup2(fromChild[1], STDOUT_FILENO);
            execl("/proc/self/exe", "hoster_bench", ChildFlag, args[0].c_str(), args[1].c_str(),
                  args[2].c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        Control = toChild[1];
        Ready = fromChild[0];
    }
    ~SiteProcess() {
        if (Control >= 0) close(Control);
        if (Ready >= 0) close(Ready);
        if (Pid > 0) waitpid(Pid, nullptr, 0);
    }
    SiteProcess(const SiteProcess&) = delete;
    SiteProcess& operator=(const SiteProcess&) = delete;

    // True once the child serves its sites.
    bool WaitReady() {
        char byte = 0;
        return Pid > 0 && read(Ready, &byte, 1) == 1;
    }
    pid_t Id() const { return Pid; }

private:
    pid_t Pid = -1;
    int Control = -1;
    int Ready = -1;
};

// ---- The engine's side.

struct TSnapshot {
    SteadyClock::time_point At;
    double ProcessCpu = 0;
    std::vector<double> EmCpu;
};

class TScaleRun {
public:
    TScaleRun(size_t hosts, size_t muted) : Hosts(hosts), Muted(muted) {
        Temp.emplace("hoster_bench_");
        Root = Temp->Root();
        for (size_t first = 0; first < hosts; first += SitesPerProcess)
            Sites.push_back(std::make_unique<SiteProcess>(
                first, std::min(SitesPerProcess, hosts - first), muted));
    }

    ~TScaleRun() {
        Sites.clear();
        Temp.reset();
    }

    bool Start() {
        for (auto& site : Sites)
            if (!site->WaitReady()) return false;
        const char* argv[] = {"telvoran", "LOGIN=admin:secret"};
        Modules = EngineModules(2, argv);
        if (!Modules.Start()) return false;
        std::string error;
        SqlExec("BEGIN", error);
        for (size_t i = 0; i < Hosts; ++i)
            SqlExec("INSERT INTO host(name, address, hgroup) VALUES(?, ?, 0)",
                    {"Host " + std::to_string(i), Dotted(SiteAddress(i))}, error);
        SqlExec("COMMIT", error);
        BaseKb = ResidentKb();
        BaseHeap = HeapBytes();
        return StartPolling();
    }

    void Stop() {
        Poller->SignalStop();
        // Every host logs out; a host that does not answer times out.
        const auto limit = SteadyClock::now() + std::chrono::seconds(60);
        while (!Poller->RunPass() && SteadyClock::now() < limit) {
        }
        Poller->Destroy();
        Hoster.reset();
        Poller.reset();
        DataTree.reset();
        Modules.Stop();
    }

    // One pass and the pause after it; the pass's own times are added up.
    void Pass() {
        const auto start = SteadyClock::now();
        const double cpu = ThreadCpuSeconds();
        Poller->RunPass();
        const double took = Seconds(SteadyClock::now() - start);
        PassCpu += ThreadCpuSeconds() - cpu;
        PassWall += took;
        PassMax = std::max(PassMax, took);
        if (++PassCount % ScanCountEvery == 0) CountScans();
        std::this_thread::sleep_for(PassPause);
    }

    // Passes until every answering host has been scanned twice.
    bool RampUp() {
        const auto limit = SteadyClock::now() + std::chrono::seconds(RampUpBaseSeconds) +
                           std::chrono::milliseconds(RampUpMsPerHost * Hosts);
        while (SteadyClock::now() < limit) {
            Pass();
            if (Running()) return true;
        }
        return false;
    }

    void ResetFigures() {
        PassWall = PassCpu = PassMax = 0;
        PassCount = 0;
        Scans = 0;
    }

    TSnapshot Snapshot() const {
        TSnapshot s;
        s.At = SteadyClock::now();
        s.ProcessCpu = ProcessCpuSeconds();
        for (const auto& site : Sites)
            s.EmCpu.push_back(ChildCpuSeconds(site->Id()));
        return s;
    }

    void Report(benchmark::State& state, const TSnapshot& a, const TSnapshot& b) const {
        const double seconds = Seconds(b.At - a.At);
        const double answering = static_cast<double>(Hosts - Muted);
        const double passes = static_cast<double>(std::max<size_t>(PassCount, 1));
        double emMax = 0;
        for (size_t i = 0; i < a.EmCpu.size(); ++i)
            emMax = std::max(emMax, (b.EmCpu[i] - a.EmCpu[i]) / seconds);
        state.counters["hosts"] = static_cast<double>(Hosts);
        state.counters["muted"] = static_cast<double>(Muted);
        state.counters["pass_ms"] = 1000 * PassWall / passes;
        state.counters["pass_max_ms"] = 1000 * PassMax;
        state.counters["pass_cpu_ms"] = 1000 * PassCpu / passes;
        state.counters["scan_period_ms"] =
            Scans ? 1000 * seconds * answering / static_cast<double>(Scans) : 0;
        state.counters["cpu_us_per_host_s"] =
            1e6 * (b.ProcessCpu - a.ProcessCpu) / seconds / static_cast<double>(Hosts);
        const size_t heap = HeapBytes();
        state.counters["heap_kb_per_host"] = static_cast<double>(heap - std::min(heap, BaseHeap)) /
                                             1024.0 / static_cast<double>(Hosts);
        const size_t rss = ResidentKb();
        state.counters["rss_kb_per_host"] =
            static_cast<double>(rss - std::min(rss, BaseKb)) / static_cast<double>(Hosts);
        state.counters["em_cpu_max_pct"] = 100 * emMax;
        state.counters["em_processes"] = static_cast<double>(Sites.size());
    }

private:
    // As StartHostPolling, except that the passes run on this thread.
    bool StartPolling() {
        Poller = std::make_shared<THoster>();
        Poller->SetPassPauseMs(0);
        Hoster = Poller;
        DataTree = std::make_unique<TDataTree>(MakeHeadlessTreeView(), Config.LoginUser,
                                               Config.LoginPassword,
                                               [this](const std::shared_ptr<THostNode>& host) {
                                                   Poller->AddHost(host);
                                                   Nodes.push_back({host, std::nullopt});
                                               });
        Poller->StartPolling(DataTree.get());
        Poller->PrepareInventoryFiles();
        return Nodes.size() == Hosts;
    }

    // The polling data belong to the thread that runs the passes: this one.
    void CountScans() {
        for (auto& node : Nodes) {
            const auto data = std::static_pointer_cast<const THosterData>(node.Host->HosterData());
            if (!data || !data->LastScan || data->LastScan == node.LastScan) continue;
            node.LastScan = data->LastScan;
            ++node.ScanCount;
            ++Scans;
        }
    }

    bool Running() const {
        size_t ready = 0;
        for (const auto& node : Nodes)
            if (node.ScanCount >= 2) ++ready;
        return ready >= Hosts - Muted;
    }

    struct TNode {
        std::shared_ptr<THostNode> Host;
        std::optional<uint64_t> LastScan;
        size_t ScanCount = 0;
    };

    size_t Hosts;
    size_t Muted;
    std::optional<TempHome> Temp;
    fs::path Root;
    std::vector<std::unique_ptr<SiteProcess>> Sites;
    TModuleSequence Modules;
    std::shared_ptr<THoster> Poller;
    std::vector<TNode> Nodes;
    size_t BaseKb = 0;
    size_t BaseHeap = 0;
    double PassWall = 0;
    double PassCpu = 0;
    double PassMax = 0;
    size_t PassCount = 0;
    size_t Scans = 0;
};

void BM_HostPolling(benchmark::State& state) {
    const size_t hosts = static_cast<size_t>(state.range(0));
    const size_t muted = static_cast<size_t>(state.range(1));
    for (auto _ : state) {
        TScaleRun run(hosts, muted);
        if (!run.Start()) {
            state.SkipWithError("engine or element managers did not start");
            return;
        }
        if (!run.RampUp()) {
            run.Stop();
            state.SkipWithError("hosts did not reach their running phase");
            return;
        }
        run.ResetFigures();
        const TSnapshot a = run.Snapshot();
        while (SteadyClock::now() - a.At < std::chrono::seconds(WindowSeconds))
            run.Pass();
        const TSnapshot b = run.Snapshot();
        run.Report(state, a, b);
        const auto stopStart = SteadyClock::now();
        run.Stop();
        state.counters["stop_ms"] = 1000 * Seconds(SteadyClock::now() - stopStart);
    }
}

// Hosts, and how many of them stop answering once running: 600 muted hosts
// keep about 600 x 18 requests waiting for their time-out, more than the
// 8191 request IDs.
BENCHMARK(BM_HostPolling)
    ->Args({1000, 0})
    ->Args({5000, 0})
    ->Args({10000, 0})
    ->Args({1000, 600})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], ChildFlag) == 0)
        return RunSites(std::stoul(argv[2]), std::stoul(argv[3]), std::stoul(argv[4]));
    // A child that went away must not end this process on a write.
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

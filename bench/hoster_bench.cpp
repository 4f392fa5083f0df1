// Polling scale: the whole engine polls 200 or 1,000 hosts, each a scripted
// element manager on its own loopback address, all served by one thread.
// After every host has reached its running phase, one measuring window
// reports how often each host is scanned (its pass period), how many
// requests the element managers answer per second, and the CPU time of the
// Connection and Hoster threads. A second case mutes most hosts after init,
// so their unanswered requests hold every request ID, and reports how the
// answering hosts fare meanwhile. Figures, not pass/fail.

#include "../tests/support/FakeElementManager.h"
#include "../tests/support/TempHome.h"
#include "MStruct.h"
#include "Modules.h"
#include "SQLiteAccess.h"
#include "TreeViewPort.h"
#include "hoster.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int WindowSeconds = 15;

// 127.2.0.1, 127.2.0.2, ... (250 per third octet), host order.
uint32_t SiteAddress(size_t i) {
    return 0x7F020000u | static_cast<uint32_t>((i / 250) << 8) | static_cast<uint32_t>(1 + i % 250);
}

std::string Dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// CPU seconds of the threads of this process with the given name.
double ThreadCpuSeconds(const std::string& name) {
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    double total = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string threadName;
        std::getline(comm, threadName);
        if (threadName != name) continue;
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // Fields after the name in parentheses: state is field 3, utime 14, stime 15.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        total += static_cast<double>(utime + stime) / tick;
    }
    return total;
}

struct TSnapshot {
    std::vector<size_t> Scans; // per site, scans begun so far
    uint64_t Requests = 0;
    double ConnectionCpu = 0;
    double HosterCpu = 0;
    double EventWorkerCpu = 0;
    SteadyClock::time_point At;
};

class TScaleRun {
public:
    TScaleRun(size_t hosts, size_t muted) : Muted(muted) {
        Root = MakeTempHome("hoster_bench_");
        for (size_t i = 0; i < hosts; ++i)
            Sites.push_back(MakeSite(SiteAddress(i), i < muted));
        Server.Start();
    }

    ~TScaleRun() {
        Server.Stop();
        fs::remove_all(Root);
    }

    bool Start() {
        const char* argv[] = {"telvoran", "LOGIN=admin:secret"};
        Modules = EngineModules(2, argv);
        if (!Modules.Start()) return false;
        std::string error;
        SqlExec("BEGIN", error);
        for (size_t i = 0; i < Sites.size(); ++i)
            SqlExec("INSERT INTO host(name, address, hgroup) VALUES(?, ?, 0)",
                    {"Host " + std::to_string(i), Dotted(SiteAddress(i))}, error);
        SqlExec("COMMIT", error);
        return StartHostPolling(MakeHeadlessTreeView(), Config.LoginUser, Config.LoginPassword);
    }

    void Stop() {
        StopHostPolling();
        Modules.Stop();
    }

    // Every answering host has been scanned twice.
    bool WaitRunning(int seconds) {
        const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
        while (SteadyClock::now() < deadline) {
            bool all = true;
            for (size_t i = Muted; i < Sites.size() && all; ++i) {
                std::lock_guard<std::mutex> guard(Sites[i]->Lock);
                all = Sites[i]->Commands['N'] >= 16;
            }
            if (all) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    TSnapshot Snapshot() {
        TSnapshot s;
        for (auto& site : Sites) {
            std::lock_guard<std::mutex> guard(site->Lock);
            s.Scans.push_back(site->ScanTimes.size());
            s.Requests += site->RRRequests + static_cast<uint64_t>(site->Logins + site->Logouts);
        }
        s.ConnectionCpu = ThreadCpuSeconds("Connection");
        s.HosterCpu = ThreadCpuSeconds("Hoster");
        s.EventWorkerCpu = ThreadCpuSeconds("EventWorker");
        s.At = SteadyClock::now();
        return s;
    }

    size_t Muted;
    std::vector<std::shared_ptr<fakeem::Site>> Sites;

private:
    std::shared_ptr<fakeem::Site> MakeSite(uint32_t address, bool muted) {
        auto site = Server.AddSite(address, 0x10000);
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
        return site;
    }

    fs::path Root;
    fakeem::Server Server;
    TModuleSequence Modules;
};

// Mean time between two scans of one host inside the window.
double ScanPeriodSeconds(fakeem::Site& site, size_t from, size_t to) {
    std::lock_guard<std::mutex> guard(site.Lock);
    if (to > site.ScanTimes.size() || to < from + 2) return -1;
    return std::chrono::duration<double>(site.ScanTimes[to - 1] - site.ScanTimes[from]).count() /
           static_cast<double>(to - from - 1);
}

void Report(benchmark::State& state, TScaleRun& run, const TSnapshot& a, const TSnapshot& b) {
    const double seconds = std::chrono::duration<double>(b.At - a.At).count();
    double periodSum = 0, periodMax = 0;
    size_t counted = 0;
    for (size_t i = run.Muted; i < run.Sites.size(); ++i) {
        double period = ScanPeriodSeconds(*run.Sites[i], a.Scans[i], b.Scans[i]);
        if (period < 0) period = seconds; // fewer than two scans in the window
        periodSum += period;
        periodMax = std::max(periodMax, period);
        ++counted;
    }
    state.counters["hosts"] = static_cast<double>(run.Sites.size());
    state.counters["muted"] = static_cast<double>(run.Muted);
    state.counters["pass_period_ms"] = counted ? 1000 * periodSum / counted : 0;
    state.counters["pass_period_max_ms"] = 1000 * periodMax;
    state.counters["requests_per_s"] = static_cast<double>(b.Requests - a.Requests) / seconds;
    state.counters["connection_cpu_pct"] = 100 * (b.ConnectionCpu - a.ConnectionCpu) / seconds;
    state.counters["hoster_cpu_pct"] = 100 * (b.HosterCpu - a.HosterCpu) / seconds;
    state.counters["eventworker_cpu_pct"] = 100 * (b.EventWorkerCpu - a.EventWorkerCpu) / seconds;
}

void BM_HostPolling(benchmark::State& state) {
    const size_t hosts = static_cast<size_t>(state.range(0));
    const size_t muted = static_cast<size_t>(state.range(1));
    for (auto _ : state) {
        TScaleRun run(hosts, muted);
        if (!run.Start()) {
            state.SkipWithError("engine did not start");
            return;
        }
        if (!run.WaitRunning(120)) {
            run.Stop();
            state.SkipWithError("hosts did not reach their running phase");
            return;
        }
        const TSnapshot a = run.Snapshot();
        std::this_thread::sleep_for(std::chrono::seconds(WindowSeconds));
        const TSnapshot b = run.Snapshot();
        const auto stopStart = SteadyClock::now();
        run.Stop();
        state.counters["stop_ms"] =
            std::chrono::duration<double, std::milli>(SteadyClock::now() - stopStart).count();
        Report(state, run, a, b);
    }
}

// Hosts, and how many of them stop answering once running: 600 muted hosts
// keep about 600 x 18 requests waiting for their time-out, more than the
// 8191 request IDs.
BENCHMARK(BM_HostPolling)
    ->Args({200, 0})
    ->Args({1000, 0})
    ->Args({1000, 600})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();

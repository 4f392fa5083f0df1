// Loading the network tree from a database of 1,000 hosts and 50,000 units,
// beside the same SELECTs stepped without building any node.
#include "SQLiteAccess.h"
#include "TreeViewPort.h"
#include "datatree.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

constexpr int GroupCount = 20;
constexpr int HostCount = 1000;
constexpr int UnitsPerHost = 50;
constexpr int TypeCount = 40;

void Exec(const std::string& sql) {
    sqlite3_exec(DbHandle, sql.c_str(), nullptr, nullptr, nullptr);
}

// One database for the whole run, in a temporary file.
class TBenchDatabase {
public:
    TBenchDatabase() {
        Path = (std::filesystem::temp_directory_path() /
                ("datatree_bench_" + std::to_string(getpid()) + ".db"))
                   .string();
        std::remove(Path.c_str());
        sqlite3_open(Path.c_str(), &DbHandle);
        CreateSchema(DbHandle);
        Fill();
    }
    ~TBenchDatabase() {
        CloseDatabase();
        std::remove(Path.c_str());
    }

private:
    void Fill() {
        Exec("BEGIN");
        for (int g = 1; g <= GroupCount; ++g) {
            // Every fourth group lies inside the one before it.
            const int parent = g % 4 == 0 ? g - 1 : 0;
            Exec("INSERT INTO hgroup(id, name, parent, expanded, note) VALUES(" +
                 std::to_string(g) + ", 'Group " + std::to_string(g) + "', " +
                 std::to_string(parent) + ", 0, '')");
        }
        for (int t = 1; t <= TypeCount; ++t) {
            Exec("INSERT INTO devtype(id, fwname, fwdate, fwchksum) VALUES(" + std::to_string(t) +
                 ", 'Card" + std::to_string(t) + "', 6703, " + std::to_string(t * 97) + ")");
        }
        for (int h = 1; h <= HostCount; ++h) {
            // Loopback addresses other than 127.0.0.1: resolved without any
            // lookup, and no library is bound.
            const std::string address =
                "127.0." + std::to_string(1 + h / 250) + "." + std::to_string(h % 250 + 1);
            Exec("INSERT INTO host(id, eventptr, name, address, hgroup, expanded, note, widerack, "
                 "mdfid) VALUES(" +
                 std::to_string(h) + ", " + std::to_string(h * 1000) + ", 'Site " +
                 std::to_string(h) + "', '" + address + "', " +
                 std::to_string(h % (GroupCount + 1)) + ", 0, '', " + std::to_string(h % 2) +
                 ", '')");
            for (int u = 0; u < UnitsPerHost; ++u) {
                const int shelf = 1 + u / 14;
                const int slot = 1 + u % 14;
                const int position = shelf * 10000 + 100 + slot;
                Exec("INSERT INTO device(host, devtype, position, status) VALUES(" +
                     std::to_string(h) + ", " + std::to_string(1 + (h + u) % TypeCount) + ", " +
                     std::to_string(position) + ", " + std::to_string((h * 7 + u) % 4) + ")");
            }
        }
        Exec("COMMIT");
    }

    std::string Path;
};

TBenchDatabase& Database() {
    static TBenchDatabase database;
    return database;
}

// Steps a query and reads every column, as the tree load does.
int64_t StepAll(const char* sql, int columns) {
    sqlite3_stmt* stmt = nullptr;
    std::string error;
    std::string text;
    int64_t sum = 0;
    if (!SqlPrepare(stmt, sql, error)) return 0;
    while (SqlStep(stmt, error)) {
        for (int c = 0; c < columns; ++c) {
            if (sqlite3_column_type(stmt, c) == SQLITE_TEXT) {
                SqlColumnText(stmt, c, text);
                sum += static_cast<int64_t>(text.size());
            } else {
                sum += SqlColumnInt(stmt, c);
            }
        }
    }
    SqlFinalize(stmt);
    return sum;
}

void BM_SelectsOnly(benchmark::State& state) {
    Database();
    for (auto _ : state) {
        int64_t sum =
            StepAll("SELECT id, name, parent, expanded, note FROM hgroup ORDER BY parent", 5);
        sum +=
            StepAll("SELECT id, name, address, hgroup, expanded, note, eventptr, widerack, mdfid "
                    "FROM host",
                    9);
        sum += StepAll("SELECT d.id, d.host, d.position, d.status, t.fwname, t.fwdate, t.fwchksum "
                       "FROM device as d, devtype as t WHERE d.devtype = t.id",
                       7);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["nodes"] = GroupCount + HostCount + HostCount * UnitsPerHost;
}
BENCHMARK(BM_SelectsOnly)->Unit(benchmark::kMillisecond);

// The tree without a window: every view command is dropped at once.
void BM_TreeLoadHeadless(benchmark::State& state) {
    Database();
    for (auto _ : state) {
        auto tree =
            std::make_unique<TDataTree>(MakeHeadlessTreeView(), "user", "password", THostStarter());
        benchmark::DoNotOptimize(tree->Root().get());
        state.PauseTiming();
        tree.reset(); // saves every node: not part of the load
        state.ResumeTiming();
    }
    state.counters["nodes"] = GroupCount + HostCount + HostCount * UnitsPerHost;
}
BENCHMARK(BM_TreeLoadHeadless)->Unit(benchmark::kMillisecond);

// A port that takes every command and does nothing with it, but counts as
// showing items, so the tree makes them.
class TDiscardingPort : public TNullTreeViewPort {
public:
    bool ShowsItems() const override { return true; }
};

// The tree with a view: commands queued, then drained as the GUI thread
// would (into a port that does nothing, so the view itself costs nothing).
void BM_TreeLoadQueued(benchmark::State& state) {
    Database();
    TDiscardingPort port;
    for (auto _ : state) {
        auto view = std::make_shared<TTreeView>(port);
        auto tree = std::make_unique<TDataTree>(view, "user", "password", THostStarter());
        view->Drain();
        state.PauseTiming();
        tree.reset();
        view->Drain();
        state.ResumeTiming();
    }
    state.counters["nodes"] = GroupCount + HostCount + HostCount * UnitsPerHost;
}
BENCHMARK(BM_TreeLoadQueued)->Unit(benchmark::kMillisecond);

// Freeing the tree: every host and unit saves its row in one transaction.
void BM_TreeFreeHeadless(benchmark::State& state) {
    Database();
    for (auto _ : state) {
        state.PauseTiming();
        auto tree =
            std::make_unique<TDataTree>(MakeHeadlessTreeView(), "user", "password", THostStarter());
        state.ResumeTiming();
        tree.reset();
    }
    state.counters["nodes"] = GroupCount + HostCount + HostCount * UnitsPerHost;
}
BENCHMARK(BM_TreeFreeHeadless)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

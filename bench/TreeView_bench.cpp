// The main window's tree filled from a database of 1,000 hosts and 50,000
// units, from the start of the load to the last item shown (offscreen),
// beside the headless load of the same database in the same run. The view
// is fed through the engine's queue and drained as one batch. Then one
// host's state change (its caption and image) in that tree with every host
// expanded, until it is painted.
#include "FoUnit.h"
#include "SQLiteAccess.h"
#include "TreeViewPort.h"
#include "TreeViewQt.h"
#include "datatree.h"

#include <QApplication>
#include <QHeaderView>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int GroupCount = 20;
constexpr int HostCount = 1000;
constexpr int UnitsPerHost = 50;
constexpr int NodeCount = 1 + GroupCount + HostCount + HostCount * UnitsPerHost;

void Insert(const char* sql, std::initializer_list<TSqlValue> values) {
    std::string error;
    SqlExec(sql, values, error);
}

// One database for the whole run, in a temporary file, filled with bound
// statements.
class TTreeDatabase {
public:
    TTreeDatabase() {
        Path = (std::filesystem::temp_directory_path() /
                ("treeview_bench_" + std::to_string(getpid()) + ".db"))
                   .string();
        std::remove(Path.c_str());
        sqlite3_open(Path.c_str(), &DbHandle);
        CreateSchema(DbHandle);
        std::string error;
        SqlExec("BEGIN", error);
        for (int g = 1; g <= GroupCount; ++g)
            Insert("INSERT INTO hgroup(id, name, parent, expanded, note) VALUES(?, ?, ?, 0, '')",
                   {g, "Area " + std::to_string(g), g % 5 == 0 ? g - 1 : 0});
        Insert("INSERT INTO devtype(id, fwname, fwdate, fwchksum) VALUES(1, 'LINE-X', 6703, 7)",
               {});
        for (int h = 1; h <= HostCount; ++h) {
            const std::string address =
                "127.1." + std::to_string(h / 250) + "." + std::to_string(h % 250 + 1);
            Insert("INSERT INTO host(id, name, address, hgroup, widerack) VALUES(?, ?, ?, ?, 0)",
                   {h, "Rack " + std::to_string(HostCount - h), address, h % (GroupCount + 1)});
            for (int u = 0; u < UnitsPerHost; ++u)
                Insert("INSERT INTO device(host, devtype, position, status) VALUES(?, 1, ?, 3)",
                       {h, (1 + u / 14) * 10000 + 100 + 1 + u % 14});
        }
        SqlExec("COMMIT", error);
    }
    ~TTreeDatabase() {
        CloseDatabase();
        std::remove(Path.c_str());
    }

private:
    std::string Path;
};

TTreeDatabase& Database() {
    static TTreeDatabase database;
    return database;
}

void BM_TreeLoadHeadless(benchmark::State& state) {
    Database();
    for (auto _ : state) {
        auto tree = std::make_unique<TDataTree>(MakeHeadlessTreeView(), "u", "p", THostStarter());
        benchmark::DoNotOptimize(tree->Root().get());
        state.PauseTiming();
        tree.reset();
        state.ResumeTiming();
    }
    state.counters["nodes"] = NodeCount;
}
BENCHMARK(BM_TreeLoadHeadless)->Unit(benchmark::kMillisecond);

void BM_TreeLoadIntoWindow(benchmark::State& state) {
    Database();
    TFoForm form(nullptr);
    form.show();
    QApplication::processEvents();
    for (auto _ : state) {
        DataTree = std::make_unique<TDataTree>(form.TreeView().View(), "u", "p", THostStarter());
        form.DrainTree();
        form.m_Tree->viewport()->repaint();
        state.PauseTiming();
        if (form.TreeView().Port().ItemCount() != static_cast<size_t>(NodeCount))
            state.SkipWithError("not every node has its item");
        DataTree.reset();
        form.DrainTree();
        state.ResumeTiming();
    }
    state.counters["nodes"] = NodeCount;
}
BENCHMARK(BM_TreeLoadIntoWindow)->Unit(benchmark::kMillisecond);

void BM_HostStateChangeAllExpanded(benchmark::State& state) {
    Database();
    TFoForm form(nullptr);
    form.show();
    DataTree = std::make_unique<TDataTree>(form.TreeView().View(), "u", "p", THostStarter());
    std::vector<std::shared_ptr<TNodeBase>> hosts;
    std::vector<std::shared_ptr<TNodeBase>> pending{DataTree->Root()};
    while (!pending.empty()) {
        const std::shared_ptr<TNodeBase> node = pending.back();
        pending.pop_back();
        if (node->GetKind() == NodeHost) {
            hosts.push_back(node);
            continue;
        }
        form.TreeView().View()->Expand(node->TreeNode(), true, false);
        for (const auto& child : node->Children())
            pending.push_back(child);
    }
    for (const auto& host : hosts)
        form.TreeView().View()->Expand(host->TreeNode(), true, false);
    form.DrainTree();
    QApplication::processEvents();
    form.m_Tree->viewport()->repaint();
    // A host in the middle of the list, scrolled into view.
    const std::shared_ptr<TNodeBase> host = hosts[hosts.size() / 2];
    form.m_Tree->scrollTo(form.TreeView().Port().Index(host->TreeNode()));
    QApplication::processEvents();
    bool inventory = false;
    for (auto _ : state) {
        inventory = !inventory;
        host->SetNote(inventory ? "Inventory" : "");
        host->SetState(inventory ? StateDisconnected : StateAlarm);
        form.DrainTree();
        QApplication::processEvents();
        form.m_Tree->viewport()->repaint();
    }
    state.counters["hosts"] = static_cast<double>(hosts.size());
    state.counters["rows"] = static_cast<double>(form.TreeView().Port().ItemCount());
    DataTree.reset();
    form.DrainTree();
}
BENCHMARK(BM_HostStateChangeAllExpanded)->Unit(benchmark::kMillisecond);

// Every host of the loaded tree expanded at once, until painted: each unit
// row is measured as its level is first shown. With argument 0 the model
// measures nothing, the cost of the rest in the same run.
void BM_ExpandEveryHost(benchmark::State& state) {
    Database();
    TFoForm form(nullptr);
    form.show();
    auto measure = form.TreeView().Port().Model().Measure;
    if (state.range(0) == 0) form.TreeView().Port().Model().Measure = nullptr;
    for (auto _ : state) {
        state.PauseTiming();
        DataTree = std::make_unique<TDataTree>(form.TreeView().View(), "u", "p", THostStarter());
        form.DrainTree();
        QApplication::processEvents();
        std::vector<TTreeItemId> hosts;
        std::vector<std::shared_ptr<TNodeBase>> pending{DataTree->Root()};
        while (!pending.empty()) {
            const std::shared_ptr<TNodeBase> node = pending.back();
            pending.pop_back();
            hosts.push_back(node->TreeNode());
            if (node->GetKind() == NodeHost) continue;
            for (const auto& child : node->Children())
                pending.push_back(child);
        }
        state.ResumeTiming();
        for (TTreeItemId item : hosts)
            form.TreeView().View()->Expand(item, true, false);
        form.DrainTree();
        QApplication::processEvents();
        form.m_Tree->viewport()->repaint();
        state.PauseTiming();
        state.counters["column"] = form.m_Tree->header()->sectionSize(0);
        DataTree.reset();
        form.DrainTree();
        state.ResumeTiming();
    }
    form.TreeView().Port().Model().Measure = measure;
    state.counters["rows"] = NodeCount;
}
BENCHMARK(BM_ExpandEveryHost)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

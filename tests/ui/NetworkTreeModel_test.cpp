#include "NetworkTreeModel.h"

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Warnings;

void CollectWarning(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type != QtDebugMsg && type != QtInfoMsg) Warnings.push_back(text.toStdString());
}

// The model under Qt's own contract checker (warnings collected, none
// allowed), with its insert and remove signals counted.
class NetworkTreeModelTest : public testing::Test {
protected:
    NetworkTreeModelTest() {
        Warnings.clear();
        Previous = qInstallMessageHandler(CollectWarning);
        QObject::connect(&Model, &QAbstractItemModel::rowsInserted,
                         [this](const QModelIndex&, int first, int last) {
                             Inserted += last - first + 1;
                             ++InsertSignals;
                         });
        QObject::connect(&Model, &QAbstractItemModel::rowsRemoved,
                         [this](const QModelIndex&, int, int) { ++RemoveSignals; });
    }
    ~NetworkTreeModelTest() override {
        Tester.reset();
        qInstallMessageHandler(Previous);
        EXPECT_TRUE(Warnings.empty()) << Warnings.front();
    }

    void Check() {
        Tester = std::make_unique<QAbstractItemModelTester>(
            &Model, QAbstractItemModelTester::FailureReportingMode::Warning);
    }
    void Add(TTreeItemId id, TTreeItemId parent, const std::string& caption) {
        if (parent == 0) {
            Model.Create(id, {}, 0);
            Model.SetCaption(id, caption);
            return;
        }
        Model.CreateChild(id, {}, 0, parent, caption);
    }
    std::vector<std::string> Captions(const QModelIndex& parent) const {
        std::vector<std::string> captions;
        for (int row = 0; row < Model.rowCount(parent); ++row)
            captions.push_back(Model.index(row, 0, parent).data().toString().toStdString());
        return captions;
    }

    TNetworkTreeModel Model;
    std::unique_ptr<QAbstractItemModelTester> Tester;
    QtMessageHandler Previous = nullptr;
    int Inserted = 0;
    int InsertSignals = 0;
    int RemoveSignals = 0;
};

TEST_F(NetworkTreeModelTest, WhatABatchBuildsEntersAsOneSubtreeAtSettle) {
    Check();
    Add(1, 0, "Summary");
    Add(2, 1, "beta");
    Add(3, 1, "Alpha");
    Add(4, 3, "101.01 - X");
    Model.Move(5, 1); // no such row: nothing
    EXPECT_EQ(Model.rowCount(), 0) << "nothing is shown before the batch ends";
    Model.Settle();
    EXPECT_EQ(InsertSignals, 1);
    EXPECT_EQ(Inserted, 1);
    ASSERT_EQ(Model.rowCount(), 1);
    const QModelIndex root = Model.index(0, 0);
    EXPECT_EQ(root.data().toString(), "Summary");
    EXPECT_EQ(Captions(root), (std::vector<std::string>{"Alpha", "beta"}));
    EXPECT_EQ(Captions(Model.IndexOf(3)), std::vector<std::string>{"101.01 - X"});
    EXPECT_EQ(Model.IdAt(Model.IndexOf(4)), 4u);
    EXPECT_EQ(Model.Count(), 4u);
}

TEST_F(NetworkTreeModelTest, LevelsSortByCaptionIgnoringCaseThenByCase) {
    Add(1, 0, "Summary");
    for (TTreeItemId id = 2; const char* caption : {"beta", "alpha", "Gamma", "Alpha", "Zürich",
                                                    "zebra", "Äpfel", "10", "9"})
        Add(id++, 1, caption);
    Model.Settle();
    EXPECT_EQ(Captions(Model.index(0, 0)),
              (std::vector<std::string>{"10", "9", "Alpha", "alpha", "beta", "Gamma", "zebra",
                                        "Zürich", "Äpfel"}));
}

TEST_F(NetworkTreeModelTest, ACollapsedLevelIsSortedOnlyWhenTheViewFirstAsksForIt) {
    Add(1, 0, "Summary");
    Add(2, 1, "Rack");
    for (TTreeItemId id = 3; const char* caption : {"103.01 - C", "101.01 - A", "102.01 - B"})
        Add(id++, 2, caption);
    Model.Settle();
    EXPECT_FALSE(Model.Observed(2));
    const QModelIndex rack = Model.IndexOf(2);
    EXPECT_EQ(Model.rowCount(rack), 3);
    EXPECT_FALSE(Model.Observed(2)) << "counting the children does not sort them";
    EXPECT_EQ(Captions(rack), (std::vector<std::string>{"101.01 - A", "102.01 - B", "103.01 - C"}));
    EXPECT_TRUE(Model.Observed(2));
}

TEST_F(NetworkTreeModelTest, AShownLevelStaysSortedAndPersistentIndexesFollowTheirRows) {
    Add(1, 0, "Summary");
    Add(2, 1, "b");
    Add(3, 1, "c");
    Model.Settle();
    Check();
    const QModelIndex root = Model.index(0, 0);
    QPersistentModelIndex held = Model.IndexOf(3);
    ASSERT_EQ(held.row(), 1);

    Model.SetCaption(3, "a");
    Model.Settle();
    EXPECT_EQ(Captions(root), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(held.row(), 0);
    EXPECT_EQ(held.data().toString(), "a");

    Add(4, 1, "aa");
    Add(5, 0, "Orphan");
    Model.Settle();
    EXPECT_EQ(Captions(root), (std::vector<std::string>{"a", "aa", "b"}));
    EXPECT_EQ(Captions({}), (std::vector<std::string>{"Orphan", "Summary"}));
    EXPECT_EQ(Model.IdAt(held), 3u);
}

TEST_F(NetworkTreeModelTest, AFreedSubtreeLeavesAsOneRowAndUnshownRowsGoSilently) {
    Add(1, 0, "Summary");
    Add(2, 1, "Rack");
    for (TTreeItemId id = 3; id < 53; ++id)
        Add(id, 2, "Unit " + std::to_string(id));
    Model.Settle();
    Check();
    // Made and freed in one batch: the view never hears of it.
    Add(60, 2, "Short-lived");
    Model.Free(60);
    // Children first, as the engine frees them.
    for (TTreeItemId id = 3; id < 53; ++id)
        Model.Free(id);
    Model.Free(2);
    Model.Settle();
    EXPECT_EQ(RemoveSignals, 1);
    EXPECT_EQ(Model.Count(), 1u);
    EXPECT_FALSE(Model.Contains(2));
    EXPECT_FALSE(Model.Contains(30));
    EXPECT_EQ(Model.rowCount(Model.index(0, 0)), 0);
    // Ids of freed rows stay dead: commands for them do nothing.
    Model.SetCaption(30, "late");
    Model.Move(30, 1);
    EXPECT_EQ(Model.Count(), 1u);
}

// Every row freed, then a tree loaded again: the rows come from the pool
// again and the new tree is whole. The second tree is larger than everything the
// first one took from the pool, so every freed row is handed out again.
TEST_F(NetworkTreeModelTest, ATreeLoadedAgainAfterEveryRowWasFreedIsWhole) {
    auto load = [this](TTreeItemId first, TTreeItemId units) {
        Add(first, 0, "Summary");
        Add(first + 1, first, "Rack");
        for (TTreeItemId id = first + 2; id < first + 2 + units; ++id)
            Add(id, first + 1, "Unit " + std::to_string(id - first));
        Model.Settle();
    };
    load(1, 1500);
    Check();
    ASSERT_EQ(Model.rowCount(Model.IndexOf(2)), 1500);
    // Children first, as the engine frees them.
    for (TTreeItemId id = 1501; id > 2; --id)
        Model.Free(id);
    Model.Free(2);
    Model.Free(1);
    Model.Settle();
    EXPECT_EQ(Model.Count(), 0u);
    EXPECT_EQ(Model.rowCount(), 0);
    EXPECT_EQ(RemoveSignals, 1);

    constexpr TTreeItemId First = 2000;
    constexpr TTreeItemId Units = 3000;
    load(First, Units);
    EXPECT_EQ(Model.Count(), Units + 2);
    ASSERT_EQ(Model.rowCount(), 1);
    const QModelIndex root = Model.index(0, 0);
    EXPECT_EQ(Model.IdAt(root), First);
    EXPECT_EQ(Captions(root), std::vector<std::string>{"Rack"});
    const QModelIndex rack = Model.IndexOf(First + 1);
    ASSERT_EQ(Model.rowCount(rack), static_cast<int>(Units));
    std::vector<std::string> expected;
    for (TTreeItemId n = 2; n < Units + 2; ++n)
        expected.push_back("Unit " + std::to_string(n));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Captions(rack), expected);
    // Each id has a row of its own, with its own caption and place.
    for (TTreeItemId id = First + 2; id < First + 2 + Units; ++id) {
        const QModelIndex unit = Model.IndexOf(id);
        ASSERT_EQ(Model.IdAt(unit), id);
        ASSERT_EQ(unit.parent(), rack);
        ASSERT_EQ(unit.data().toString().toStdString(), "Unit " + std::to_string(id - First));
    }
    EXPECT_FALSE(Model.Contains(3)) << "ids of the first tree stay dead";
}

TEST_F(NetworkTreeModelTest, AShownRowMovesToAnotherParentWithItsSubtree) {
    Add(1, 0, "Summary");
    Add(2, 1, "G1");
    Add(3, 1, "G2");
    Add(4, 2, "Host");
    Add(5, 4, "Unit");
    Model.Settle();
    Check();
    Model.Move(4, 3);
    Model.Move(3, 5); // into its own subtree: refused
    Model.Settle();
    EXPECT_EQ(Model.rowCount(Model.IndexOf(2)), 0);
    EXPECT_EQ(Captions(Model.IndexOf(3)), std::vector<std::string>{"Host"});
    EXPECT_EQ(Captions(Model.IndexOf(4)), std::vector<std::string>{"Unit"});
    EXPECT_TRUE(Model.Shown(5));
    // The refused move left the group where it was and the unit childless.
    EXPECT_EQ(Model.IdAt(Model.IndexOf(3).parent()), 1u);
    EXPECT_EQ(Captions(Model.IndexOf(1)), (std::vector<std::string>{"G1", "G2"}));
    EXPECT_EQ(Model.rowCount(Model.IndexOf(5)), 0);
    EXPECT_EQ(Model.ChildIds(5), std::vector<TTreeItemId>{});
    EXPECT_EQ(Model.Count(), 5u);
}

// Widths are measured (here ten per character, one hundred per level) as
// rows enter a level the view asked for and when a caption or image
// changes; the widest is that of the rows in view (every row above open) and
// follows rows that grow, shrink, open, close, move and go.
TEST_F(NetworkTreeModelTest, TheWidestRowFollowsChangesMovesAndRemovals) {
    std::vector<std::string> measured;
    int changes = 0;
    Model.Measure = [&measured](const QString& caption, const QIcon&, int depth) {
        measured.push_back(caption.toStdString());
        return 100 * depth + 10 * static_cast<int>(caption.size());
    };
    Model.WidestChanged = [&changes] { ++changes; };
    Add(1, 0, "Summary");
    Add(2, 1, "G1");
    Add(3, 2, "A rather long unit");
    Model.Settle();
    EXPECT_TRUE(measured.empty()) << "nothing the view never asked for is measured";
    Model.IndexOf(2);
    EXPECT_EQ(Model.Widest(), 70) << "the group level is asked for, but Summary is closed";
    Model.SetOpen(Model.IndexOf(1), true);
    EXPECT_EQ(Model.Widest(), 120) << "the group level is in view; the units' is not asked for";
    Captions(Model.IndexOf(2));
    EXPECT_EQ(Model.Widest(), 120) << "the units' level is asked for, but G1 is closed";
    Model.SetOpen(Model.IndexOf(2), true);
    EXPECT_EQ(Model.Widest(), 380);
    Check();

    measured.clear();
    Add(4, 2, "Short");
    Model.SetCaption(4, "The longest unit of all");
    Model.SetImage(2, 3);
    Model.Settle();
    EXPECT_EQ(measured, (std::vector<std::string>{"Short", "The longest unit of all", "G1"}));
    EXPECT_EQ(Model.Widest(), 430);

    Model.SetCaption(4, "Short");
    EXPECT_EQ(Model.Widest(), 380) << "a shrunk widest row leaves the next one widest";
    // Rows below a closed row are out of view; an open row below it shows
    // its own again once the closed one opens.
    Model.SetOpen(Model.IndexOf(1), false);
    EXPECT_EQ(Model.Widest(), 70);
    Model.SetOpen(Model.IndexOf(1), true);
    EXPECT_EQ(Model.Widest(), 380);
    Model.Free(3);
    Model.Settle();
    EXPECT_EQ(Model.Widest(), 250);
    // Up a level with its subtree: measured again at its new depth.
    Model.Move(4, 1);
    Model.Settle();
    EXPECT_EQ(Model.Widest(), 150);
    // A row that moves arrives closed (the view forgets what was expanded
    // below a row that leaves it): its units leave the count.
    Add(5, 2, "A unit that moved away");
    Model.Settle();
    EXPECT_EQ(Model.Widest(), 420);
    Model.Move(2, 1);
    Model.Settle();
    EXPECT_EQ(Model.Widest(), 150);
    Model.Free(2);
    Model.Free(4);
    Model.Free(1);
    Model.Settle();
    EXPECT_EQ(Model.Widest(), 0);
    EXPECT_EQ(changes, 12);
}

} // namespace

#include "CaseName.h"
#include "TreeViewQt.h"

#include <QApplication>
#include <QHeaderView>
#include <QIcon>
#include <QMouseEvent>
#include <QPixmap>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The engine's queued view on a real tree widget, drained in batches as
// the main window drains it.
class TreeViewQtTest : public testing::Test {
protected:
    TreeViewQtTest() {
        Tree.resize(300, 400);
        Tree.setHeaderHidden(true);
        Tree.setUniformRowHeights(true);
        Tree.show();
        // Image i is a square of grey level 10 * i.
        Port().Model().Icons = [](int image) {
            QPixmap square(16, 16);
            square.fill(QColor(10 * image, 10 * image, 10 * image));
            return QIcon(square);
        };
    }

    TTreeItemId Add(TTreeItemId parent, const std::string& text) {
        if (parent == 0) {
            const TTreeItemId item = View().CreateItem({}, 16);
            View().SetText(item, text);
            return item;
        }
        return View().CreateItem({}, 0, parent, text);
    }
    TTreeView& View() { return *Queued.View(); }
    TQtTreeViewPort& Port() { return Queued.Port(); }
    std::string Caption(TTreeItemId item) {
        return Port().Index(item).data().toString().toStdString();
    }
    // The grey level of the item's image; -1 for none.
    int Image(TTreeItemId item) {
        const QIcon icon = Port().Index(item).data(Qt::DecorationRole).value<QIcon>();
        if (icon.isNull()) return -1;
        return icon.pixmap(16, 16).toImage().pixelColor(8, 8).red() / 10;
    }

    TNetworkTree Tree;
    TQtTreeView Queued{&Tree};
};

TEST_F(TreeViewQtTest, ALoadInOneBatchEndsExpandedSortedAndScrolledAsAsked) {
    View().BeginUpdate();
    const TTreeItemId root = Add(0, "Summary");
    View().SetTopItem(root);
    const TTreeItemId rack = Add(root, "Rack");
    Add(rack, "102.01 - B");
    const TTreeItemId unit = Add(rack, "101.01 - A");
    View().Expand(rack, true, false);
    View().SortAll();
    View().Expand(root, false, true);
    View().Expand(root, true, false);
    View().EndUpdate();
    Queued.Drain();

    EXPECT_TRUE(Tree.isExpanded(Port().Index(root)));
    EXPECT_FALSE(Tree.isExpanded(Port().Index(rack))) << "the recursive collapse came later";
    EXPECT_EQ(Port().TopItem(), root);
    EXPECT_EQ(Port().Index(unit).row(), 0);
    EXPECT_EQ(Port().ItemCount(), 4u);
}

TEST_F(TreeViewQtTest, ASelectionInTheBatchThatMadeTheItemSelectsIt) {
    const TTreeItemId root = Add(0, "Summary");
    Queued.Drain();
    const TTreeItemId host = Add(root, "New Host");
    View().Select(host);
    Queued.Drain();
    EXPECT_EQ(Port().Selected(), host);
    EXPECT_EQ(Tree.currentIndex(), Port().Index(host));

    // Freeing the selected item selects its parent first (the engine's
    // order), and the freed item's late commands do nothing.
    View().SelectIfSelected(host, root);
    View().FreeItem(host);
    View().SetText(host, "late");
    Queued.Drain();
    EXPECT_EQ(Port().Selected(), root);
    EXPECT_FALSE(Port().Index(host).isValid());
    EXPECT_EQ(Port().ItemCount(), 1u);
}

TEST_F(TreeViewQtTest, TheKeyboardMovesAndTypesToAUnitUnlessTheTreeIsFrozen) {
    const TTreeItemId root = Add(0, "Summary");
    const TTreeItemId rack = Add(root, "Rack");
    const TTreeItemId unit = Add(rack, "101.01 - LINE-X");
    Add(rack, "102.01 - LINE-Y");
    View().Expand(root, true, false);
    Queued.Drain();
    Tree.setFocus();

    QTest::keyClick(&Tree, Qt::Key_Home);
    QTest::keyClick(&Tree, Qt::Key_Down);
    EXPECT_EQ(Port().Selected(), rack);
    QTest::keyClick(&Tree, Qt::Key_Right);
    QTest::keyClicks(&Tree, "101");
    EXPECT_EQ(Port().Selected(), unit);

    bool canChange = false;
    Tree.CanChange = [&canChange] { return canChange; };
    QTest::keyClick(&Tree, Qt::Key_Down);
    EXPECT_EQ(Port().Selected(), unit);
    canChange = true;
    QTest::keyClick(&Tree, Qt::Key_Down);
    EXPECT_EQ(Caption(Port().Selected()), "102.01 - LINE-Y");
}

// A key pressed on the tree: a key with its modifiers, or letters typed.
struct TFrozenKeyCase {
    const char* Name;
    Qt::Key Key;
    const char* Typed;
};

void PrintTo(const TFrozenKeyCase& c, std::ostream* out) {
    *out << c.Name;
}

class TreeViewQtFrozenKeyTest : public TreeViewQtTest,
                                public testing::WithParamInterface<TFrozenKeyCase> {
protected:
    void Press(const TFrozenKeyCase& c) {
        if (c.Typed != nullptr)
            QTest::keyClicks(&Tree, c.Typed);
        else
            QTest::keyClick(&Tree, c.Key);
    }
};

// While the tree is frozen no key moves its current row away from the
// selected one, so the commands still find the row the operator sees; the
// same key moves both once the tree thaws.
TEST_P(TreeViewQtFrozenKeyTest, NoKeyMovesTheCurrentRowWhileTheTreeIsFrozen) {
    const TFrozenKeyCase& c = GetParam();
    const TTreeItemId root = Add(0, "Summary");
    const TTreeItemId rack = Add(root, "Rack");
    Add(rack, "101.01 - LINE-X");
    const TTreeItemId middle = Add(rack, "102.01 - LINE-Y");
    Add(rack, "103.01 - LINE-Z");
    View().Expand(root, true, true);
    View().Select(middle);
    Queued.Drain();
    Tree.setFocus();
    ASSERT_EQ(Port().Selected(), middle);

    bool canChange = false;
    Tree.CanChange = [&canChange] { return canChange; };
    Press(c);
    EXPECT_EQ(Caption(Port().Model().IdAt(Tree.currentIndex())), "102.01 - LINE-Y");
    EXPECT_EQ(Port().Selected(), middle);
    EXPECT_EQ(Tree.selectionModel()->selectedIndexes(), QModelIndexList{Port().Index(middle)});

    canChange = true;
    Press(c);
    EXPECT_NE(Port().Selected(), middle) << "the key moves nothing even unfrozen";
    EXPECT_NE(Port().Selected(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Keys, TreeViewQtFrozenKeyTest,
                         testing::Values(TFrozenKeyCase{"TypeAheadUnit", Qt::Key_unknown, "101"},
                                         TFrozenKeyCase{"TypeAheadRack", Qt::Key_unknown, "R"},
                                         TFrozenKeyCase{"Down", Qt::Key_Down, nullptr},
                                         TFrozenKeyCase{"Up", Qt::Key_Up, nullptr},
                                         TFrozenKeyCase{"Home", Qt::Key_Home, nullptr},
                                         TFrozenKeyCase{"End", Qt::Key_End, nullptr},
                                         TFrozenKeyCase{"PageUp", Qt::Key_PageUp, nullptr},
                                         TFrozenKeyCase{"PageDown", Qt::Key_PageDown, nullptr}),
                         CaseName{});

// Auto-expand acts on what the user selects (here by the keyboard), not on
// the program's selections, and only while it is on.
TEST_F(TreeViewQtTest, AutoExpandFollowsOnlyTheUsersSelections) {
    const TTreeItemId root = Add(0, "Summary");
    const TTreeItemId rackA = Add(root, "Rack A");
    const TTreeItemId unit = Add(rackA, "101.01 - LINE-X");
    const TTreeItemId rackB = Add(root, "Rack B");
    Add(rackB, "101.01 - LINE-Y");
    View().Expand(root, true, false);
    Queued.Drain();
    Tree.AutoExpand = true;
    Tree.setFocus();
    auto expanded = [this](TTreeItemId item) { return Tree.isExpanded(Port().Index(item)); };

    QTest::keyClick(&Tree, Qt::Key_Home);
    QTest::keyClick(&Tree, Qt::Key_Down);
    EXPECT_EQ(Port().Selected(), rackA);
    EXPECT_TRUE(expanded(rackA));
    QTest::keyClick(&Tree, Qt::Key_Down);
    EXPECT_EQ(Port().Selected(), unit);
    EXPECT_TRUE(expanded(rackA)) << "the new item lies below the one left";
    QTest::keyClick(&Tree, Qt::Key_Up);
    QTest::keyClick(&Tree, Qt::Key_Up);
    EXPECT_EQ(Port().Selected(), root);
    EXPECT_FALSE(expanded(rackA));
    EXPECT_TRUE(expanded(root));

    View().Select(rackB);
    Queued.Drain();
    EXPECT_FALSE(expanded(rackB));
    Tree.AutoExpand = false;
    QTest::keyClick(&Tree, Qt::Key_Up);
    EXPECT_EQ(Port().Selected(), rackA);
    EXPECT_FALSE(expanded(rackA));
}

// Where the mouse goes between a left press and its release, in rows and
// pixels from the press.
struct THeldMoveCase {
    const char* Name;
    int Rows;
    int Pixels;
};

void PrintTo(const THeldMoveCase& c, std::ostream* out) {
    *out << c.Name;
}

class TreeViewQtHeldMoveTest : public TreeViewQtTest,
                               public testing::WithParamInterface<THeldMoveCase> {
protected:
    void Mouse(QEvent::Type type, QPoint at, Qt::MouseButtons held) {
        QWidget* viewport = Tree.viewport();
        QMouseEvent event(type, at, viewport->mapToGlobal(at), Qt::LeftButton, held,
                          Qt::NoModifier);
        QApplication::sendEvent(viewport, &event);
    }
};

// With Rack A selected (so open on its units), a press on Rack B below them
// selects Rack B and closes Rack A, which moves the rows below up under the
// mouse. Moving the mouse before the release, by a pixel or across rows,
// selects none of them: the tree has no drag selection. Clicks and keys
// work as before afterwards.
TEST_P(TreeViewQtHeldMoveTest, APressSelectsTheRowUnderItWhereverTheMouseGoesBeforeTheRelease) {
    const TTreeItemId root = Add(0, "Summary");
    const TTreeItemId rackA = Add(root, "Rack A");
    for (const char* unit : {"101.01 - LINE-X", "102.01 - LINE-X", "103.01 - LINE-X"})
        Add(rackA, unit);
    const TTreeItemId rackB = Add(root, "Rack B");
    Add(rackB, "101.01 - LINE-Y");
    std::vector<TTreeItemId> below;
    for (const char* rack : {"Rack C", "Rack D", "Rack E", "Rack F", "Rack G"})
        below.push_back(Add(root, rack));
    View().Expand(root, true, false);
    Queued.Drain();
    Tree.AutoExpand = true;
    Tree.setFocus();
    QTest::keyClick(&Tree, Qt::Key_Home);
    QTest::keyClick(&Tree, Qt::Key_Down);
    ASSERT_EQ(Port().Selected(), rackA);
    ASSERT_TRUE(Tree.isExpanded(Port().Index(rackA)));

    const QRect row = Tree.visualRect(Port().Index(rackB));
    const QPoint press = row.center();
    const QPoint release =
        press + QPoint(GetParam().Pixels, GetParam().Rows * row.height() + GetParam().Pixels);
    Mouse(QEvent::MouseButtonPress, press, Qt::LeftButton);
    ASSERT_EQ(Port().Selected(), rackB);
    ASSERT_FALSE(Tree.isExpanded(Port().Index(rackA))) << "the rows did not move";
    ASSERT_TRUE(Tree.indexAt(release).isValid());
    ASSERT_NE(Tree.indexAt(release), Port().Index(rackB));
    if (release != press) Mouse(QEvent::MouseMove, release, Qt::LeftButton);
    Mouse(QEvent::MouseButtonRelease, release, Qt::NoButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(Caption(Port().Selected()), "Rack B");
    EXPECT_TRUE(Tree.isExpanded(Port().Index(rackB)));

    QTest::mouseClick(Tree.viewport(), Qt::LeftButton, {},
                      Tree.visualRect(Port().Index(below.back())).center());
    EXPECT_EQ(Caption(Port().Selected()), "Rack G") << "a click after the held move";
    QTest::keyClick(&Tree, Qt::Key_Up);
    EXPECT_EQ(Caption(Port().Selected()), "Rack F") << "a key after the held move";
}

INSTANTIATE_TEST_SUITE_P(Moves, TreeViewQtHeldMoveTest,
                         testing::Values(THeldMoveCase{"Still", 0, 0},
                                         THeldMoveCase{"OnePixel", 0, 1},
                                         THeldMoveCase{"FivePixels", 0, 5},
                                         THeldMoveCase{"TwoRowsDown", 2, 0}),
                         CaseName{});

// Where a left press begins (a row, or -1: the empty space below the
// rows), where it is released, and whether Ctrl is held.
struct TPressCase {
    const char* Name;
    int PressRow;
    int ReleaseRow;
    bool Ctrl;
};

void PrintTo(const TPressCase& c, std::ostream* out) {
    *out << c.Name;
}

class TreeViewQtPressTest : public TreeViewQtTest, public testing::WithParamInterface<TPressCase> {
protected:
    void Mouse(QEvent::Type type, QPoint at, Qt::MouseButtons held, Qt::KeyboardModifiers keys) {
        QWidget* viewport = Tree.viewport();
        QMouseEvent event(type, at, viewport->mapToGlobal(at), Qt::LeftButton, held, keys);
        QApplication::sendEvent(viewport, &event);
    }
};

// With Rack B selected (the rows: the root, Rack A, Rack B, its unit, Rack
// C), a press that begins on Rack B or on the empty space, wherever it is
// released, and a click with Ctrl on Rack B leave Rack B the one selected
// row and the current one (whose pane is shown); Ctrl with Space as well.
TEST_P(TreeViewQtPressTest, TheReleaseSelectsNothingButTheRowPressed) {
    const TPressCase& c = GetParam();
    Tree.resize(209, 400);
    const TTreeItemId root = Add(0, "Summary");
    Add(root, "Rack A");
    const TTreeItemId rackB = Add(root, "Rack B");
    Add(rackB, "101.01 - LINE-Y");
    Add(root, "Rack C");
    View().Expand(root, true, false);
    Queued.Drain();
    Tree.AutoExpand = true;
    Tree.setFocus();
    Tree.SelectAsUser(Port().Index(rackB));
    ASSERT_EQ(Port().Selected(), rackB);
    const int pitch = Tree.visualRect(Port().Index(rackB)).height();
    auto at = [&](int row) {
        return QPoint(60, row < 0 ? 5 * pitch + 3 * pitch : row * pitch + pitch / 2);
    };
    ASSERT_EQ(Tree.indexAt(at(2)), Port().Index(rackB));
    ASSERT_FALSE(Tree.indexAt(at(-1)).isValid());
    const Qt::KeyboardModifiers keys = c.Ctrl ? Qt::ControlModifier : Qt::NoModifier;

    Mouse(QEvent::MouseButtonPress, at(c.PressRow), Qt::LeftButton, keys);
    if (c.ReleaseRow != c.PressRow)
        Mouse(QEvent::MouseMove, at(c.ReleaseRow), Qt::LeftButton, keys);
    Mouse(QEvent::MouseButtonRelease, at(c.ReleaseRow), Qt::NoButton, keys);
    QCoreApplication::processEvents();
    EXPECT_EQ(Caption(Port().Selected()), "Rack B");
    EXPECT_EQ(Tree.selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(Tree.currentIndex(), Port().Index(rackB));

    QTest::keyClick(&Tree, Qt::Key_Space, Qt::ControlModifier);
    EXPECT_EQ(Caption(Port().Selected()), "Rack B") << "Ctrl with Space";
}

INSTANTIATE_TEST_SUITE_P(
    Presses, TreeViewQtPressTest,
    testing::Values(TPressCase{"OnTheSelectedRowReleasedTwoRowsDown", 2, 4, false},
                    TPressCase{"OnTheSelectedRowReleasedOnEmptySpace", 2, -1, false},
                    TPressCase{"OnEmptySpaceReleasedOnARow", -1, 1, false},
                    TPressCase{"OnEmptySpaceReleasedThere", -1, -1, false},
                    TPressCase{"WithCtrlOnTheSelectedRow", 2, 2, true}),
    CaseName{});

TEST_F(TreeViewQtTest, ARenamedOrImagedItemRepaintsInItsNewPlace) {
    const TTreeItemId root = Add(0, "Summary");
    const TTreeItemId a = Add(root, "A");
    const TTreeItemId b = Add(root, "B");
    View().Expand(root, true, false);
    Queued.Drain();
    View().Select(a);
    EXPECT_EQ(Image(a), 0);
    QSignalSpy changed(&Port().Model(), &QAbstractItemModel::dataChanged);
    View().SetText(a, "C");
    View().SetImage(a, 5);
    Queued.Drain();
    EXPECT_EQ(Port().Index(b).row(), 0);
    EXPECT_EQ(Port().Index(a).row(), 1);
    EXPECT_EQ(Port().Selected(), a) << "the selection follows the row";
    EXPECT_EQ(Caption(a), "C");
    EXPECT_EQ(Image(a), 5);
    EXPECT_EQ(Image(b), 0);
    // The view heard of both changes of the row, so it repaints it.
    std::vector<int> roles;
    for (const QList<QVariant>& signal : changed) {
        if (Port().Model().IdAt(signal.at(0).value<QModelIndex>()) != a) continue;
        for (int role : signal.at(2).value<QList<int>>())
            roles.push_back(role);
    }
    std::sort(roles.begin(), roles.end());
    EXPECT_EQ(roles, (std::vector<int>{Qt::DisplayRole, Qt::DecorationRole}));
}

// The column is as wide as the widest item of the levels shown, so the tree
// scrolls sideways instead of cutting it; a caption or image change among
// many open rows measures that row alone, and the column follows a widest
// row that grows, shrinks or goes.
TEST_F(TreeViewQtTest, TheColumnFollowsTheWidestItemMeasuringOnlyTheRowsThatChange) {
    Tree.resize(209, 400);
    const TTreeItemId root = Add(0, "Summary");
    std::vector<TTreeItemId> hosts;
    for (int h = 0; h < 300; ++h) {
        hosts.push_back(Add(root, "Rack " + std::to_string(h)));
        for (int u = 1; u <= 3; ++u)
            Add(hosts.back(), "10" + std::to_string(u) + ".01 - LINE");
    }
    View().Expand(root, true, false);
    for (TTreeItemId host : hosts)
        View().Expand(host, true, false);
    Queued.Drain();
    QCoreApplication::processEvents();
    auto column = [this] { return Tree.header()->sectionSize(0); };
    EXPECT_EQ(column(), Tree.viewport()->width()) << "every caption fits";
    EXPECT_EQ(Tree.horizontalScrollBar()->maximum(), 0);

    auto measured = std::make_shared<int>(0);
    Port().Model().Measure = [measured, measure = Port().Model().Measure](
                                 const QString& caption, const QIcon& image, int depth) {
        ++*measured;
        return measure(caption, image, depth);
    };
    const TTreeItemId host = hosts[150];
    const std::string wide = "Rack 150 - Inventory of every shelf, slot and line on the north side";
    View().SetText(host, wide);
    View().SetImage(host, 9);
    Queued.Drain();
    EXPECT_EQ(*measured, 2) << "the changed row alone";
    const int needed = Tree.ItemWidth(QString::fromStdString(wide), Port().Model().Icons(9), 1);
    EXPECT_EQ(column(), needed);
    // The view takes the new column width into its scroll range once the
    // event loop runs.
    QCoreApplication::processEvents();
    EXPECT_EQ(Tree.horizontalScrollBar()->maximum(), needed - Tree.viewport()->width());
    EXPECT_GE(Tree.visualRect(Port().Index(host)).right() + 1, needed);

    View().SetText(host, "Rack 150");
    Queued.Drain();
    QCoreApplication::processEvents();
    EXPECT_EQ(column(), Tree.viewport()->width());
    View().SetText(host, wide);
    View().FreeItem(host);
    Queued.Drain();
    // The view lays out the rows left before its scroll bars settle.
    QCoreApplication::processEvents();
    EXPECT_EQ(column(), Tree.viewport()->width()) << "the widest row went";
    EXPECT_LE(*measured, 4);
}

} // namespace

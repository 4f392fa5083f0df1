/*
 * Tests for the group edit pane TDlgGroup. Each test starts with one group row, North (id 1), and
 * one host row, Site A, in the engine's database. A TDataTree is built over a headless view so
 * that it loads those rows, and North is found among the root's children. Tests drive the pane
 * through Store, which fills the name, clicks Ok and returns the text of the last recorded message
 * box. The checks cover the node's Id and Name and the hgroup table.
 */
#include "GroupDlg.h"

#include "EngineRun.h"
#include "MessageBoxes.h"
#include "datatree.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Members are built in declaration order before the body runs, so Engine exists when the body
// inserts its rows. Tree is only created afterwards, so it loads both rows.
class GroupDlgTest : public testing::Test {
protected:
    GroupDlgTest() {
        EngineRun::Exec("INSERT INTO hgroup(id, name, parent, note) VALUES(1, 'North', 0, '')");
        EngineRun::Exec("INSERT INTO host(id, name, address, hgroup) VALUES(1, 'Site A', "
                        "'127.0.8.1', 1)");
        // The last argument is null here; the host pane's fixture passes a callback in that place.
        Tree = std::make_unique<TDataTree>(MakeHeadlessTreeView(), "u", "p", nullptr);
        // Only children of kind NodeGroup are taken, and if there were several the last one would
        // win. With the fixture's single group row, North is that group.
        for (const auto& child : Tree->Root()->Children())
            if (child->GetKind() == NodeGroup) North = std::static_pointer_cast<TGroupNode>(child);
    }

    // Stores the name in the pane; the error shown, empty when none.
    QString Store(const std::shared_ptr<TGroupNode>& node, const QString& name) {
        // SetNode is skipped for a node already shown, so text a test typed into other fields
        // first, such as the notes, reaches the store unchanged.
        if (Pane.Node() != node) Pane.SetNode(node);
        Pane.groupname->setText(name);
        Pane.btnOk->click();
        // This returns the last box ever recorded, not just one from this click. It is only
        // reliable because no test here expects a message after an earlier one.
        return Boxes.Shown.empty() ? QString() : Boxes.Shown.back().Text;
    }

    EngineRun Engine;
    std::unique_ptr<TDataTree> Tree;
    std::shared_ptr<TGroupNode> North;
    TDlgGroup Pane;
    TMessageBoxRecorder Boxes;
};

// One refused case: the name typed into the pane and the message expected for it.
struct Refused {
    const char* Name;
    const char* Text;
};

class GroupStoreRefusedTest : public GroupDlgTest, public testing::WithParamInterface<Refused> {};

TEST_P(GroupStoreRefusedTest, ShowsTheMessageAndChangesNothing) {
    // The new group is unstored (Id 0) and is renamed so the test can see that a refusal leaves
    // the name alone.
    auto group = Tree->AddGroup(Tree->Root().get());
    group->SetName("New Group");
    EXPECT_EQ(Store(group, GetParam().Name), GetParam().Text);
    EXPECT_EQ(group->Id.load(), 0);
    EXPECT_EQ(group->Name(), "New Group");
    // The single row is the fixture's North; a refusal must not insert anything.
    EXPECT_EQ(EngineRun::Column("SELECT count(*) FROM hgroup")[0], "1");
}

// Names are judged after trimming, so "  b  " is refused as one character. "Summary" clashes with
// the root item, "North" with the existing group and "Site A" with the host, so group and host
// names share one namespace.
INSTANTIATE_TEST_SUITE_P(
    Table, GroupStoreRefusedTest,
    testing::Values(Refused{"a", "Groupname has to be two length at least"},
                    Refused{"  b  ", "Groupname has to be two length at least"},
                    Refused{"Summary", "Name already exists as root item"},
                    Refused{"North", "Name already exists as an other groupname"},
                    Refused{"Site A", "Name already exists as a hostplace"}));

// The group hangs under North, so its parent column must read 1. The apostrophe has to survive
// into the row intact, and the spaces around both the name and the note are trimmed.
TEST_F(GroupDlgTest, NewGroupIsInsertedUnderItsParentWithItsNameExactly) {
    auto group = Tree->AddGroup(North.get());
    Pane.SetNode(group);
    Pane.groupnotes->setPlainText("  rack room  ");
    EXPECT_EQ(Store(group, " Rack'A "), "");
    EXPECT_EQ(Pane.groupname->text(), "Rack'A");
    EXPECT_EQ(group->Name(), "Rack'A");
    EXPECT_NE(group->Id.load(), 0);
    EXPECT_EQ(
        EngineRun::Column("SELECT name || '|' || parent || '|' || note FROM hgroup WHERE id=" +
                          std::to_string(group->Id.load())),
        std::vector<std::string>{"Rack'A|1|rack room"});
}

// Storing North under its own name is not a clash with itself. The root-item check is
// case-sensitive, so "summary" passes, and the rename reaches both the row and the node.
TEST_F(GroupDlgTest, LowerCaseSummaryAndTheOwnNameAreAccepted) {
    EXPECT_EQ(Store(North, "North"), "");
    EXPECT_EQ(Store(North, "summary"), "");
    EXPECT_EQ(EngineRun::Column("SELECT name FROM hgroup WHERE id=1"),
              std::vector<std::string>{"summary"});
    EXPECT_EQ(North->Name(), "summary");
}

// The child's parent still has Id 0, so the child is refused before any insert and keeps Id 0.
TEST_F(GroupDlgTest, GroupUnderAnUnstoredGroupIsRefused) {
    auto parent = Tree->AddGroup(Tree->Root().get());
    auto child = Tree->AddGroup(parent.get());
    EXPECT_EQ(Store(child, "Inner"), "Store the parent group first");
    EXPECT_EQ(child->Id.load(), 0);
    EXPECT_EQ(EngineRun::Column("SELECT count(*) FROM hgroup")[0], "1");
}

// After SetNode(nullptr) the pane is hidden and Ok has no node to store, so no message appears.
TEST_F(GroupDlgTest, NilHidesThePaneAndStoreDoesNothing) {
    Pane.SetNode(North);
    EXPECT_FALSE(Pane.isHidden());
    EXPECT_EQ(Pane.groupname->text(), "North");
    Pane.SetNode(nullptr);
    EXPECT_TRUE(Pane.isHidden());
    Pane.btnOk->click();
    EXPECT_TRUE(Boxes.Shown.empty());
}

// Tab in the notes moves on to the next control: the note keeps what was
// typed, without a tab character, and Store stores it so.
TEST_F(GroupDlgTest, TabInTheNotesMovesOnAndTheNoteKeepsItsText) {
    Pane.SetNode(North);
    // Key events and focus only reach the notes field once the window is active, so the test
    // asserts on that before typing.
    Pane.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Pane));
    Pane.groupnotes->setFocus();
    QTest::keyClicks(Pane.groupnotes, "abc");
    QTest::keyClick(Pane.groupnotes, Qt::Key_Tab);
    // The tab key moves focus instead of inserting a tab, so the text stays "abc".
    EXPECT_EQ(Pane.groupnotes->toPlainText().toStdString(), "abc");
    EXPECT_FALSE(Pane.groupnotes->hasFocus());
    EXPECT_EQ(Store(North, "North"), "");
    EXPECT_EQ(EngineRun::Column("SELECT note FROM hgroup WHERE id=1"),
              std::vector<std::string>{"abc"});
}

} // namespace

#include "CaseName.h"
#include "DeviceSurface.h"
#include "EventLoopWait.h"
#include "FoUnit.h"

#include "CloseThread.h"
#include "DeviceEvent.h"
#include "DeviceMonitor.h"
#include "DevicePages.h"
#include "EngineRun.h"
#include "EventFileMaker.h"
#include "EventSurface.h"
#include "Folders.h"
#include "FtpServerProcess.h"
#include "GroupDlg.h"
#include "HostDlg.h"
#include "LoaderSurface.h"
#include "Login.h"
#include "MessageBoxes.h"
#include "SiteRig.h"
#include "SurfaceControls.h"
#include "TreeViewQt.h"
#include "datatree.h"
#include "hoster.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QSpontaneKeyEvent>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <pthread.h>
#include <thread>

namespace {

constexpr const char* SettingsRow =
    "SELECT main_wnd_max || '|' || main_left || '|' || main_top || '|' || main_width || '|' || "
    "main_height || '|' || main_leftpanel_width || '|' || main_alarmpanel_height || '|' || "
    "trelmbox_visible FROM settings";

TEST(FoUnitSettingsTest, FreshDatabaseGetsTheDefaultsAndTheNextStartRestoresTheRow) {
    EngineRun engine;
    {
        TFoForm form(nullptr);
        EXPECT_FALSE(form.windowState() & Qt::WindowMaximized);
        EXPECT_EQ(form.size(), QSize(891, 711));
    }
    EXPECT_EQ(EngineRun::Column(SettingsRow),
              std::vector<std::string>{"0|343|240|891|711|209|50|1"});
    EngineRun::Exec("UPDATE settings SET main_wnd_max=1, main_left=10, main_width=1000, "
                    "main_leftpanel_width=300, main_alarmpanel_height=80, trelmbox_visible=0");
    {
        TFoForm form(nullptr);
        EXPECT_TRUE(form.windowState() & Qt::WindowMaximized);
        EXPECT_FALSE(TrelmBoxVisible);
    }
    EXPECT_EQ(EngineRun::Column(SettingsRow),
              std::vector<std::string>{"1|10|240|1000|711|300|80|0"});
    EXPECT_EQ(EngineRun::Column("SELECT count(*) FROM settings"), std::vector<std::string>{"1"});
    TrelmBoxVisible = 1;
}

// The left panel opens at the stored width, and a width the user drags it
// to is what the row keeps.
TEST(FoUnitSettingsTest, TheLeftPanelOpensAtItsStoredWidthAndKeepsTheDraggedOne) {
    EngineRun engine;
    { TFoForm form(nullptr); }
    EngineRun::Exec("UPDATE settings SET main_width=1000, main_leftpanel_width=300");
    int dragged = 0;
    {
        TFoForm form(nullptr);
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        EXPECT_EQ(form.LeftPanel->width(), 300);
        EXPECT_EQ(form.Splitter->sizes().value(0), 300);

        // The handle dragged about 40 pixels to the right.
        QSplitterHandle* handle = form.Splitter->handle(1);
        ASSERT_TRUE(handle);
        const QPoint grip(handle->width() / 2, handle->height() / 2);
        auto mouse = [handle](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
            QMouseEvent event(type, at, handle->mapToGlobal(at), Qt::LeftButton, buttons,
                              Qt::NoModifier);
            QApplication::sendEvent(handle, &event);
        };
        mouse(QEvent::MouseButtonPress, grip, Qt::LeftButton);
        mouse(QEvent::MouseMove, grip + QPoint(40, 0), Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, grip + QPoint(40, 0), Qt::NoButton);
        dragged = form.LeftPanel->width();
        EXPECT_NEAR(dragged, 340, 2);
    }
    EXPECT_EQ(EngineRun::Column("SELECT main_width || '|' || main_leftpanel_width FROM settings"),
              std::vector<std::string>{"1000|" + std::to_string(dragged)});
}

TEST(FoUnitCaptionTest, VersionAndProfile) {
    EngineRun engine({"PROFILE=lab"});
    TFoForm form(nullptr);
    EXPECT_EQ(form.windowTitle().toStdString(), "Corvane v" + platform::BuildVersion() + " - lab");
    // The boxes that speak for the program take the same text.
    EXPECT_EQ(ApplicationTitle().toStdString(), form.windowTitle().toStdString());
    SetApplicationTitle(QString());
}

// While armed, every new thread of the process asks for a stack larger than
// the address space, so its creation fails.
class TThreadsCannotStart {
public:
    TThreadsCannotStart() { pthread_getattr_default_np(&Saved); }
    ~TThreadsCannotStart() {
        pthread_setattr_default_np(&Saved);
        pthread_attr_destroy(&Saved);
    }
    TThreadsCannotStart(const TThreadsCannotStart&) = delete;
    TThreadsCannotStart& operator=(const TThreadsCannotStart&) = delete;

    void Arm() {
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, size_t{1} << 50);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }

private:
    pthread_attr_t Saved;
};

// Arms the failure when the tree's load shows its first box: a host at
// 127.0.0.1 whose emulation library is missing.
class TArmAtFirstBox : public TMessageBoxRecorder {
public:
    explicit TArmAtFirstBox(TThreadsCannotStart& threads) : Threads(threads) {}
    QMessageBox::StandardButton Show(QMessageBox::Icon icon, const QString& caption,
                                     const QString& text, QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton defaultButton) override {
        if (Shown.empty()) Threads.Arm();
        return TMessageBoxRecorder::Show(icon, caption, text, buttons, defaultButton);
    }

private:
    TThreadsCannotStart& Threads;
};

struct StartFailureCase {
    const char* Name;
    // Armed at the tree's load (the monitor's thread fails after it),
    // else before the start (the polling thread fails before it).
    bool AtLoad;
};

void PrintTo(const StartFailureCase& c, std::ostream* out) {
    *out << c.Name;
}

class FoUnitStartFailureTest : public testing::TestWithParam<StartFailureCase> {};

// An engine thread that cannot be created ends the window's start: the
// failure leaves StartMonitoring for the program entry (which writes it to
// stderr and exits 1) instead of a box over an empty window, and the entry's
// guard stops and frees what had started.
TEST_P(FoUnitStartFailureTest, AThreadThatCannotBeCreatedEndsTheStart) {
    EngineRun engine({"UDP=500"}, TModule::DataDump);
    EngineRun::Exec(
        "INSERT INTO host(id, name, address, hgroup) VALUES(1, 'Local', '127.0.0.1', 0)");
    const std::filesystem::path noLibrary = std::filesystem::path(std::getenv("HOME")) / "nolib";
    std::filesystem::create_directories(noLibrary);
    SetVessikFolder(noLibrary.string());
    TEngineMessageRoute route;
    auto form = std::make_unique<TFoForm>(nullptr);
    std::string failure;
    size_t boxes = 0;
    {
        TMonitoringGuard guard(form);
        TThreadsCannotStart threads;
        TArmAtFirstBox recorder(threads);
        if (!GetParam().AtLoad) threads.Arm();
        try {
            form->StartMonitoring();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        boxes = recorder.Shown.size();
    }
    SetVessikFolder("");
    EXPECT_NE(failure.find("monitoring could not start"), std::string::npos) << failure;
    // Only the library's box: no box of the failure itself.
    EXPECT_EQ(boxes, GetParam().AtLoad ? 1u : 0u);
    EXPECT_EQ(Hoster, nullptr);
    EXPECT_EQ(DeviceMonitor, nullptr);
    EXPECT_EQ(DataTree, nullptr);
    form.reset();
}

INSTANTIATE_TEST_SUITE_P(Threads, FoUnitStartFailureTest,
                         testing::Values(StartFailureCase{"PollingThread", false},
                                         StartFailureCase{"MonitorThreadAfterTheLoad", true}),
                         CaseName{});

class FoUnitTest : public testing::Test {
protected:
    // settingsRow: a statement that stores the window's settings row before
    // the window is made; empty for none.
    explicit FoUnitTest(const std::string& settingsRow = {}) {
        EngineRun::Exec("INSERT INTO hgroup(id, name, parent, note) VALUES(1, 'G', 0, '')");
        EngineRun::Exec(
            "INSERT INTO host(id, name, address, hgroup) VALUES(1, 'H', '10.0.0.1', 1)");
        if (!settingsRow.empty()) EngineRun::Exec(settingsRow);
        Login.UserName = "admin";
        Login.Password = "secret";
        Form = std::make_unique<TFoForm>(&Login);
        DataTree = std::make_unique<TDataTree>(Form->TreeView().View(), "admin", "secret", nullptr);
        DataTree->Context()->RemoveFromMonitor = [this](TDeviceNodeBase& node) {
            LeftMonitor.push_back(&node);
        };
        Group = std::static_pointer_cast<TGroupNode>(DataTree->Root()->Children().at(0));
        Host = std::static_pointer_cast<THostNode>(Group->Children().at(0));
        Device = DataTree->FindOrAddDevice(Host.get(), 1, 1);
        Form->DrainTree();
    }
    ~FoUnitTest() override {
        DataTree.reset();
        Form->DrainTree();
        Form.reset();
    }

    void Select(const std::shared_ptr<TNodeBase>& node) {
        Form->m_Tree->setCurrentIndex(node ? Form->TreeView().Port().Index(node->TreeNode())
                                           : QModelIndex());
    }
    QModelIndex IndexOf(const std::shared_ptr<TNodeBase>& node) {
        return Form->TreeView().Port().Index(node->TreeNode());
    }
    bool Open(const std::shared_ptr<TNodeBase>& node) {
        return Form->m_Tree->isExpanded(IndexOf(node));
    }
    void ShowWindow() {
        Form->show();
        Form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
    }
    // A left click on the node's row, as the user makes it.
    void Click(const std::shared_ptr<TNodeBase>& node) {
        TNetworkTree* tree = Form->m_Tree;
        tree->scrollTo(IndexOf(node));
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {},
                          tree->visualRect(IndexOf(node)).center());
    }
    // A right click at a point of the tree's viewport: the press, then the
    // context menu event the window system sends with it, then the release.
    void RightClick(QPoint at) {
        QWidget* viewport = Form->m_Tree->viewport();
        QTest::mousePress(viewport, Qt::RightButton, {}, at);
        QContextMenuEvent menu(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
        QApplication::sendEvent(viewport, &menu);
        QTest::mouseRelease(viewport, Qt::RightButton, {}, at);
    }
    // The enabling of Add Zelk, Add Group, Delete and Clear tree as a text.
    std::string Enabling() {
        Form->m_TreePopupPopup();
        std::string flags;
        for (QAction* action : {Form->mnuTree_AddZelk, Form->mnuTree_AddGroup, Form->mnuTree_Delete,
                                Form->mnuTree_Clear})
            flags += action->isEnabled() ? '1' : '0';
        return flags;
    }

    EngineRun Engine;
    TfrmLogin Login;
    std::unique_ptr<TFoForm> Form;
    std::shared_ptr<TGroupNode> Group;
    std::shared_ptr<THostNode> Host;
    std::shared_ptr<TDeviceNode> Device;
    std::vector<TDeviceNodeBase*> LeftMonitor;
    TMessageBoxRecorder Boxes;
};

TEST_F(FoUnitTest, TreeShowsTheLoadedNodesSortedWithTheRootExpanded) {
    const QAbstractItemModel* model = Form->m_Tree->model();
    const QModelIndex root = model->index(0, 0);
    ASSERT_TRUE(root.isValid());
    EXPECT_EQ(model->rowCount(), 1);
    EXPECT_EQ(root.data().toString(), "Summary");
    EXPECT_TRUE(Form->m_Tree->isExpanded(root));
    ASSERT_EQ(model->rowCount(root), 1);
    EXPECT_EQ(model->index(0, 0, root).data().toString(), "G");
    EXPECT_FALSE(Form->m_Tree->isExpanded(model->index(0, 0, root)));
    DataTree->AddGroup(DataTree->Root().get())->SetName("A first");
    Form->DrainTree();
    EXPECT_EQ(model->index(0, 0, root).data().toString(), "A first");
}

TEST_F(FoUnitTest, PopupEnablingFollowsTheSelectedKind) {
    EXPECT_EQ(Enabling(), "0000");
    Select(DataTree->Root());
    EXPECT_EQ(Enabling(), "1101");
    Select(Group);
    EXPECT_EQ(Enabling(), "1111");
    Select(Host);
    EXPECT_EQ(Enabling(), "0011");
    Select(Device);
    EXPECT_EQ(Enabling(), "0010");
}

// The four tree commands from the keyboard, right after the window opened:
// no popup was ever shown, yet each key acts by the popup's enabling of the
// selected kind.
struct ShortcutCase {
    const char* Name;
    uint8_t Kind; // the node selected
    QKeyCombination Key;
    const char* Effect; // "host", "group", "asked", "cleared" or "nothing"
};

class FoUnitShortcutTest : public FoUnitTest, public testing::WithParamInterface<ShortcutCase> {};

TEST_P(FoUnitShortcutTest, KeysActByTheSelectionsEnablingWithoutAPopup) {
    const ShortcutCase& c = GetParam();
    Device->SetState(StateDisconnected);
    const std::shared_ptr<TNodeBase> selected =
        std::array<std::shared_ptr<TNodeBase>, 4>{DataTree->Root(), Group, Host, Device}[c.Kind];
    Form->show();
    Form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
    Select(selected);
    Form->m_Tree->setFocus();
    const size_t rootChildren = DataTree->Root()->ChildCount();
    const size_t groupChildren = Group->ChildCount();

    QTest::keyClick(Form->m_Tree, c.Key.key(), c.Key.keyboardModifiers());

    const std::string effect = c.Effect;
    const std::shared_ptr<TNodeBase> now = Form->SelectedNode();
    if (effect == "host" || effect == "group") {
        ASSERT_TRUE(now);
        EXPECT_EQ(now->GetKind(), effect == "host" ? NodeHost : NodeGroup);
        EXPECT_EQ(now->Name(), effect == "host" ? "New Host" : "New Group");
        EXPECT_EQ(now->Parent(), selected);
    } else {
        EXPECT_EQ(now, selected);
        EXPECT_EQ(DataTree->Root()->ChildCount(), rootChildren);
        EXPECT_EQ(Group->ChildCount(), groupChildren);
    }
    ASSERT_EQ(Boxes.Shown.size(), effect == "asked" ? 1u : 0u);
    if (effect == "asked") {
        EXPECT_EQ(Boxes.Shown[0].Text.left(20), "Selected to delete: ");
        EXPECT_FALSE(selected->Freed()) << "the box's default answer is No";
    }
    EXPECT_EQ(Device->Freed(), effect == "cleared");
    EXPECT_TRUE(Form->m_TreePopup->isHidden());
}

INSTANTIATE_TEST_SUITE_P(
    Table, FoUnitShortcutTest,
    testing::Values(ShortcutCase{"SummaryIns", 0, Qt::Key_Insert, "host"},
                    ShortcutCase{"SummaryShiftIns", 0, Qt::SHIFT | Qt::Key_Insert, "group"},
                    ShortcutCase{"SummaryDel", 0, Qt::Key_Delete, "nothing"},
                    ShortcutCase{"SummaryCtrlDel", 0, Qt::CTRL | Qt::Key_Delete, "cleared"},
                    ShortcutCase{"GroupIns", 1, Qt::Key_Insert, "host"},
                    ShortcutCase{"GroupShiftIns", 1, Qt::SHIFT | Qt::Key_Insert, "group"},
                    ShortcutCase{"GroupDel", 1, Qt::Key_Delete, "asked"},
                    ShortcutCase{"GroupCtrlDel", 1, Qt::CTRL | Qt::Key_Delete, "cleared"},
                    ShortcutCase{"HostIns", 2, Qt::Key_Insert, "nothing"},
                    ShortcutCase{"HostShiftIns", 2, Qt::SHIFT | Qt::Key_Insert, "nothing"},
                    ShortcutCase{"HostDel", 2, Qt::Key_Delete, "asked"},
                    ShortcutCase{"HostCtrlDel", 2, Qt::CTRL | Qt::Key_Delete, "cleared"},
                    ShortcutCase{"DeviceIns", 3, Qt::Key_Insert, "nothing"},
                    ShortcutCase{"DeviceShiftIns", 3, Qt::SHIFT | Qt::Key_Insert, "nothing"},
                    ShortcutCase{"DeviceDel", 3, Qt::Key_Delete, "asked"},
                    ShortcutCase{"DeviceCtrlDel", 3, Qt::CTRL | Qt::Key_Delete, "nothing"}),
    CaseName{});

// Right after the start nothing was selected, only the first item made
// current: the tree's first focus selects it, so Shift+Ins adds a group at
// once.
TEST_F(FoUnitTest, KeysActOnTheFirstItemRightAfterTheStart) {
    Form->show();
    Form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
    Form->m_Tree->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([this] { return Form->m_Tree->hasFocus(); }));

    QTest::keyClick(Form->m_Tree, Qt::Key_Insert, Qt::ShiftModifier);

    const std::shared_ptr<TNodeBase> now = Form->SelectedNode();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->GetKind(), NodeGroup);
    EXPECT_EQ(now->Parent(), DataTree->Root());
}

// Load config and Save config in the tree's popup: offered for a unit that
// reported a configuration block, Load only with rights beyond viewing on a
// logged-in host. The handlers test the same again.
struct DumpMenuCase {
    const char* Name;
    uint8_t Kind; // the node selected; 4 is a sub-device of the device
    uint16_t ConfigLength;
    uint8_t LoginResult;
    uint32_t Rights;
    bool Offered;
    bool LoadEnabled;
};

class FoUnitDumpMenuTest : public FoUnitTest, public testing::WithParamInterface<DumpMenuCase> {};

TEST_P(FoUnitDumpMenuTest, LoadAndSaveConfigAreOfferedForAUnitWithABlock) {
    const DumpMenuCase& c = GetParam();
    std::vector<int> started;
    Form->StartDataDump = [&started](std::shared_ptr<TDeviceNodeBase>, int load) {
        started.push_back(load);
    };
    Device->SetSubDeviceTable({0x100});
    auto sub = TNodeBase::New<TSubDeviceNode>(DataTree->Context());
    ASSERT_TRUE(Device->AddChild(sub));
    Form->DrainTree();
    Device->ConfigLength = c.Kind == NodeDevice ? c.ConfigLength : 600;
    sub->ConfigLength = c.ConfigLength;
    Host->LoginResult = c.LoginResult;
    Host->Rights = c.Rights;
    const std::shared_ptr<TNodeBase> selected = std::array<std::shared_ptr<TNodeBase>, 5>{
        DataTree->Root(), Group, Host, Device, sub}[c.Kind];
    Select(selected);

    auto shown = [this] {
        Form->m_TreePopup->popup(QPoint(0, 0));
        std::string flags;
        for (QAction* action :
             {Form->mnuTree_Separator, Form->mnuTree_LoadConfig, Form->mnuTree_SaveConfig})
            flags += action->isVisible() ? '1' : '0';
        flags += Form->mnuTree_LoadConfig->isEnabled() ? '1' : '0';
        flags += Form->mnuTree_SaveConfig->isEnabled() ? '1' : '0';
        Form->m_TreePopup->hide();
        return flags;
    };
    const std::string offered = c.Offered ? "111" : "000";
    EXPECT_EQ(shown(),
              offered + (c.Offered && c.LoadEnabled ? '1' : '0') + (c.Offered ? '1' : '0'));
    Form->mnuTree_LoadConfigClick();
    Form->mnuTree_SaveConfigClick();
    std::vector<int> expected;
    if (c.Offered && c.LoadEnabled) expected.push_back(1);
    if (c.Offered) expected.push_back(0);
    EXPECT_EQ(started, expected);

    // Another node: the items go again.
    Select(Group);
    EXPECT_EQ(shown().substr(0, 3), "000");
}

constexpr uint32_t Administrator = 0xFFFFFFFF;

INSTANTIATE_TEST_SUITE_P(
    Table, FoUnitDumpMenuTest,
    testing::Values(DumpMenuCase{"Summary", 0, 600, 0, Administrator, false, false},
                    DumpMenuCase{"Group", 1, 600, 0, Administrator, false, false},
                    DumpMenuCase{"Host", 2, 600, 0, Administrator, false, false},
                    DumpMenuCase{"DeviceWithoutBlock", 3, 0, 0, Administrator, false, false},
                    DumpMenuCase{"DeviceAdministrator", 3, 600, 0, Administrator, true, true},
                    DumpMenuCase{"DeviceOperator", 3, 600, 0, 0x48000000, true, true},
                    DumpMenuCase{"DeviceBuiltInUser", 3, 600, 0, 0xF7FFFFFF, true, true},
                    DumpMenuCase{"DeviceViewer", 3, 600, 0, 0x08000000, true, false},
                    DumpMenuCase{"DeviceNoRights", 3, 600, 0, 0, true, false},
                    DumpMenuCase{"DeviceLoggedOut", 3, 600, 1, Administrator, true, false},
                    DumpMenuCase{"DeviceHeldElsewhere", 3, 600, 4, Administrator, true, false},
                    DumpMenuCase{"SubDeviceOperator", 4, 600, 0, 0x48000000, true, true},
                    DumpMenuCase{"SubDeviceViewer", 4, 600, 0, 0x08000000, true, false},
                    DumpMenuCase{"SubDeviceWithoutBlock", 4, 0, 0, Administrator, false, false}),
    CaseName{});

// A click of the user on an item expands it and collapses the item left,
// unless the new one lies below it; selections the program makes leave the
// expansion alone.
TEST_F(FoUnitTest, UserSelectionsExpandTheItemAndCollapseTheOneLeft) {
    auto other = DataTree->AddHost(Group.get());
    other->SetName("K");
    DataTree->FindOrAddDevice(other.get(), 1, 1);
    Form->DrainTree();
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    TNetworkTree* tree = Form->m_Tree;
    auto index = [this](const std::shared_ptr<TNodeBase>& node) {
        return Form->TreeView().Port().Index(node->TreeNode());
    };
    auto click = [tree, &index](const std::shared_ptr<TNodeBase>& node) {
        tree->scrollTo(index(node));
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {},
                          tree->visualRect(index(node)).center());
    };
    ASSERT_FALSE(tree->isExpanded(index(Group)));

    click(Group);
    EXPECT_EQ(Form->SelectedNode(), Group);
    EXPECT_TRUE(tree->isExpanded(index(Group)));
    click(Host);
    EXPECT_TRUE(tree->isExpanded(index(Host)));
    EXPECT_TRUE(tree->isExpanded(index(Group))) << "the item left holds the new one";
    EXPECT_EQ(Host->Expanded.load(), 1);
    click(other);
    EXPECT_TRUE(tree->isExpanded(index(other)));
    EXPECT_FALSE(tree->isExpanded(index(Host)));
    EXPECT_EQ(Host->Expanded.load(), 0);

    Select(Host);
    EXPECT_FALSE(tree->isExpanded(index(Host)));
    EXPECT_TRUE(tree->isExpanded(index(other)));
}

// Leaving a unit for another host closes the host of the unit, by the
// mouse and by the arrow keys; the group both hosts share stays open.
TEST_F(FoUnitTest, LeavingAUnitForAnotherHostClosesTheHostLeftBehind) {
    auto other = DataTree->AddHost(Group.get());
    other->SetName("K");
    auto otherUnit = DataTree->FindOrAddDevice(other.get(), 1, 1);
    Form->DrainTree();
    ASSERT_NO_FATAL_FAILURE(ShowWindow());

    Click(Group);
    Click(Host);
    Click(Device);
    ASSERT_EQ(Form->SelectedNode(), Device);
    ASSERT_TRUE(Open(Host));
    Click(other);
    EXPECT_EQ(Form->SelectedNode(), other);
    EXPECT_FALSE(Open(Host)) << "the host of the unit left stayed open";
    EXPECT_EQ(Host->Expanded.load(), 0);
    EXPECT_TRUE(Open(Group)) << "the common ancestor closed";
    EXPECT_TRUE(Open(other));

    // Down the tree from the top, one row at a time.
    Form->m_Tree->setFocus();
    QTest::keyClick(Form->m_Tree, Qt::Key_Home);
    EXPECT_EQ(Form->SelectedNode(), DataTree->Root());
    EXPECT_FALSE(Open(other));
    EXPECT_FALSE(Open(Group)) << "the path to the root closes up to the root";
    for (const std::shared_ptr<TNodeBase>& next :
         std::vector<std::shared_ptr<TNodeBase>>{Group, Host, Device, other, otherUnit}) {
        QTest::keyClick(Form->m_Tree, Qt::Key_Down);
        ASSERT_EQ(Form->SelectedNode(), next) << next->Name();
    }
    EXPECT_FALSE(Open(Host)) << "walking down left the first host open";
    EXPECT_TRUE(Open(other));
    EXPECT_TRUE(Open(Group));
    EXPECT_TRUE(Open(DataTree->Root()));
}

// A right click on the group below an open host: the group is the item
// found under the mouse, it is selected (which closes the host and moves
// the group up a row) and the menu opens where the mouse is. Over empty
// space no menu opens and the selection stays.
TEST_F(FoUnitTest, RightClickSelectsTheItemUnderTheMouseAndOpensTheMenuThere) {
    auto zone = DataTree->AddGroup(Group.get());
    zone->SetName("Zone");
    Form->DrainTree();
    ASSERT_NO_FATAL_FAILURE(ShowWindow());
    Click(Group);
    Click(Host);
    ASSERT_TRUE(Open(Host));
    TNetworkTree* tree = Form->m_Tree;
    const QPoint at = tree->visualRect(IndexOf(zone)).center();
    const QModelIndex below =
        tree->indexAt(at + QPoint(0, tree->visualRect(IndexOf(zone)).height()));
    ASSERT_FALSE(below.isValid()) << "the group is the last row";

    RightClick(at);
    EXPECT_TRUE(Form->m_TreePopup->isVisible()) << "no menu opened";
    EXPECT_EQ(Form->SelectedNode(), zone);
    EXPECT_FALSE(Open(Host));
    EXPECT_LE((Form->m_TreePopup->pos() - tree->viewport()->mapToGlobal(at)).manhattanLength(), 2);
    EXPECT_TRUE(Form->mnuTree_Delete->isEnabled());
    Form->m_TreePopup->hide();

    const QPoint empty(at.x(), tree->viewport()->height() - 5);
    ASSERT_FALSE(tree->indexAt(empty).isValid());
    RightClick(empty);
    EXPECT_FALSE(Form->m_TreePopup->isVisible()) << "a menu opened over empty space";
    EXPECT_EQ(Form->SelectedNode(), zone);
    EXPECT_FALSE(Form->GroupPane->isHidden());
}

// A wheel turned over a scroll box of the panes scrolls its vertical bar
// by the window's own handler; a horizontal wheel is left to the box.
TEST_F(FoUnitTest, AHorizontalWheelPassesToTheScrollBoxUnderTheMouse) {
    auto* box = new QScrollArea;
    auto* content = new QWidget;
    content->setFixedSize(3000, 3000);
    box->setWidget(content);
    Form->SetDevicePane(
        box, [box](std::shared_ptr<TDeviceNodeBase> node) { box->setVisible(node != nullptr); });
    Select(Device);
    ASSERT_NO_FATAL_FAILURE(ShowWindow());
    QCoreApplication::sendPostedEvents();
    const QPointF at =
        box->viewport()->mapTo(Form.get(), QPointF(box->viewport()->rect().center()));
    ASSERT_EQ(Form->childAt(at.toPoint()), content);
    auto turn = [&](QPoint delta) {
        QWheelEvent wheel(at, Form->mapToGlobal(at), QPoint(), delta, Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QSpontaneKeyEvent::setSpontaneous(&wheel);
        qApp->notify(Form->windowHandle(), &wheel);
    };

    turn(QPoint(0, -120));
    EXPECT_EQ(box->verticalScrollBar()->value(), 120);
    EXPECT_EQ(box->horizontalScrollBar()->value(), 0);
    turn(QPoint(-120, 0));
    EXPECT_GT(box->horizontalScrollBar()->value(), 0) << "the horizontal wheel was swallowed";
    EXPECT_EQ(box->verticalScrollBar()->value(), 120);
}

// At the left panel's width of 209, a host's caption with its state word
// and a unit's long caption are shown whole: the tree's column is as wide
// as its widest item needs and the tree scrolls sideways. A state change
// measures only its own row.
TEST_F(FoUnitTest, LongCaptionsAreShownWholeWithASidewaysScrollRange) {
    Host->SetName("North rack");
    Host->SetNote("Inventory");
    Device->SetName("CFX-48 line interface, north side");
    Form->DrainTree();
    ASSERT_NO_FATAL_FAILURE(ShowWindow());
    TNetworkTree* tree = Form->m_Tree;
    ASSERT_EQ(Form->LeftPanel->width(), 209);
    Click(Group);
    Click(Host);
    ASSERT_TRUE(Open(Host));
    ASSERT_TRUE(WaitFor([tree] { return tree->horizontalScrollBar()->maximum() > 0; }));

    // What the item delegate asks for the item: less is drawn cut.
    auto needed = [tree](const QModelIndex& index) {
        QStyleOptionViewItem option;
        option.initFrom(tree);
        option.font = tree->font();
        const int icon = tree->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, tree);
        option.decorationSize = tree->iconSize().isValid() ? tree->iconSize() : QSize(icon, icon);
        option.widget = tree;
        return tree->itemDelegateForIndex(index)->sizeHint(option, index).width();
    };
    auto shownWhole = [&](const std::shared_ptr<TNodeBase>& node) {
        const QModelIndex index = IndexOf(node);
        const QString caption = index.data().toString();
        const int width = tree->visualRect(index).width();
        if (width >= needed(index)) return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << caption.toStdString() << " needs " << needed(index) << ", has " << width;
    };
    EXPECT_EQ(IndexOf(Host).data().toString(), "North rack - Inventory");
    EXPECT_TRUE(shownWhole(Host));
    EXPECT_TRUE(shownWhole(Device));
    const int widest = tree->visualRect(IndexOf(Device)).left() + needed(IndexOf(Device));
    EXPECT_GT(widest, tree->viewport()->width()) << "the test's caption fits anyway";
    EXPECT_GE(tree->horizontalScrollBar()->maximum() + tree->viewport()->width(), widest);

    // A longer state word widens the column once the batch is drained;
    // only the host's row is measured for it.
    auto measured = std::make_shared<int>(0);
    Form->TreeView().Port().Model().Measure =
        [measured, measure = Form->TreeView().Port().Model().Measure](
            const QString& caption, const QIcon& image, int depth) {
            ++*measured;
            return measure(caption, image, depth);
        };
    Host->SetNote("Inventory of every shelf and every slot, the long way round");
    Host->SetState(StateAlarm);
    Form->DrainTree();
    EXPECT_EQ(*measured, 4) << "the host's caption and image, the group's and the root's image";
    EXPECT_TRUE(shownWhole(Host));
    EXPECT_TRUE(shownWhole(Device));

    // When the widest row goes, the column narrows to the next one.
    const int before = tree->header()->sectionSize(0);
    Host->SetNote("");
    Form->DrainTree();
    EXPECT_LT(tree->header()->sectionSize(0), before);
    EXPECT_TRUE(shownWhole(Device));

    // With the host closed (left for its group) every caption in view fits:
    // no sideways range. Opened again, the unit's range is back.
    Click(Group);
    ASSERT_FALSE(Open(Host));
    EXPECT_TRUE(WaitFor([tree] { return tree->horizontalScrollBar()->maximum() == 0; }))
        << tree->horizontalScrollBar()->maximum();
    Click(Host);
    ASSERT_TRUE(Open(Host));
    EXPECT_TRUE(WaitFor([tree] { return tree->horizontalScrollBar()->maximum() > 0; }));
    EXPECT_TRUE(shownWhole(Device));
}

TEST_F(FoUnitTest, SelectionRoutesToOnePane) {
    Select(Group);
    EXPECT_FALSE(Form->GroupPane->isHidden());
    EXPECT_TRUE(Form->HostPane->isHidden());
    Select(Host);
    EXPECT_TRUE(Form->GroupPane->isHidden());
    EXPECT_FALSE(Form->HostPane->isHidden());
    EXPECT_EQ(Form->HostPane->Node(), Host);
    Select(Device);
    EXPECT_TRUE(Form->HostPane->isHidden());
    EXPECT_FALSE(Form->DevicePane->isHidden());
    Select(DataTree->Root());
    EXPECT_TRUE(Form->DevicePane->isHidden());
    EXPECT_TRUE(Form->GroupPane->isHidden());
    EXPECT_EQ(Form->PreviousNode.lock(), DataTree->Root());
}

TEST_F(FoUnitTest, SubDeviceTableStaysWithinTheDeviceAndGoesWhenLeaving) {
    Device->SetSubDeviceTable({0x100});
    auto sub = TNodeBase::New<TSubDeviceNode>(DataTree->Context());
    ASSERT_TRUE(Device->AddChild(sub));
    Form->DrainTree();
    Select(Device);
    Select(sub);
    Select(Device);
    EXPECT_EQ(Device->MirrorTable().size(), 1u);
    EXPECT_EQ(Device->ChildCount(), 1u);
    Select(Host);
    EXPECT_TRUE(Device->MirrorTable().empty());
    EXPECT_EQ(Device->ChildCount(), 0u);
    EXPECT_TRUE(sub->Freed());
    EXPECT_EQ(LeftMonitor, std::vector<TDeviceNodeBase*>{sub.get()});
}

// The window's stored width and left panel width; 0 and 0 for no row.
struct TLeftPanelCase {
    const char* Name;
    int WindowWidth;
    int LeftPanelWidth;
    // The events sheet's row of boxes fits the client panel (the event
    // count shows without a scroll), else it runs past and scrolls.
    bool RowFits;
};

void PrintTo(const TLeftPanelCase& c, std::ostream* out) {
    *out << c.Name;
}

std::string SettingsRowOf(const TLeftPanelCase& c) {
    if (c.WindowWidth == 0) return {};
    return "INSERT INTO settings(id, main_wnd_max, main_left, main_top, main_width, main_height, "
           "main_leftpanel_width, main_alarmpanel_height, trelmbox_visible) VALUES(NULL, 0, 343, "
           "240, " +
           std::to_string(c.WindowWidth) + ", 711, " + std::to_string(c.LeftPanelWidth) +
           ", 50, 1)";
}

class FoUnitLeftPanelTest : public FoUnitTest, public testing::WithParamInterface<TLeftPanelCase> {
protected:
    FoUnitLeftPanelTest() : FoUnitTest(SettingsRowOf(GetParam())) {}
};

// Only the splitter sizes the left panel: whatever pane a group, a host, a
// unit or a sub-device shows (the device pages carry the events pane's
// wide row of boxes), the tree keeps its width, and neither the window nor
// its minimum grows. A pane wider than the client panel is clipped there.
TEST_P(FoUnitLeftPanelTest, TheTreeKeepsItsWidthWhateverPaneIsShown) {
    Device->SetSubDeviceTable({0x100});
    auto sub = TNodeBase::New<TSubDeviceNode>(DataTree->Context());
    ASSERT_TRUE(Device->AddChild(sub));
    sub->SetName("SUB");
    Form->DrainTree();
    ASSERT_NO_FATAL_FAILURE(ShowWindow());
    // Layout requests travel up the widgets one event at a time.
    auto settle = [] {
        for (int pass = 0; pass < 10; ++pass)
            QCoreApplication::processEvents();
    };
    settle();
    const int left = Form->LeftPanel->width();
    EXPECT_EQ(left, GetParam().LeftPanelWidth == 0 ? 209 : GetParam().LeftPanelWidth);
    const int width = Form->width();
    const int minimum = Form->minimumWidth();
    const int client = Form->Panel1->width();
    auto* pages = static_cast<TfrmDevicePages*>(Form->DevicePane);
    auto keeps = [&](const std::string& shown) {
        EXPECT_EQ(Form->LeftPanel->width(), left) << shown;
        EXPECT_EQ(Form->Panel1->width(), client) << shown;
        EXPECT_EQ(Form->width(), width) << shown;
        EXPECT_LE(Form->minimumWidth(), minimum) << shown;
    };

    for (const std::shared_ptr<TNodeBase>& node :
         std::vector<std::shared_ptr<TNodeBase>>{Group, Host, Device, sub, Group}) {
        Select(node);
        settle();
        ASSERT_EQ(Form->SelectedNode(), node);
        keeps(node->Name());
    }
    // The events sheet in front: the pages fit the client panel; in the
    // default window so does the row of boxes, in a narrower client panel
    // it runs past the edge of what the row shows and scrolls.
    Select(Device);
    pages->m_Pages->setCurrentIndex(1);
    settle();
    keeps("events sheet");
    EXPECT_EQ(pages->width(), Form->MonitorPanel->width());
    QGroupBox* info = pages->EventsPane->findChild<QGroupBox*>("GroupBox3");
    QAbstractScrollArea* row = nullptr;
    for (QAbstractScrollArea* area : pages->EventsPane->findChildren<QAbstractScrollArea*>())
        if (area->isAncestorOf(info)) row = area;
    ASSERT_TRUE(row);
    QWidget* shown = row->viewport();
    const int infoRight = info->mapTo(pages, QPoint(info->width(), 0)).x();
    const int shownRight = shown->mapTo(pages, QPoint(shown->width(), 0)).x();
    EXPECT_LE(shownRight, pages->width());
    if (GetParam().RowFits) {
        EXPECT_LE(infoRight, shownRight) << "the event count is cut off";
        EXPECT_FALSE(row->horizontalScrollBar()->isVisible());
    } else {
        EXPECT_GT(infoRight, shownRight) << "the row fits: the case tests nothing";
        EXPECT_TRUE(row->horizontalScrollBar()->isVisible());
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, FoUnitLeftPanelTest,
                         testing::Values(TLeftPanelCase{"Default", 0, 0, true},
                                         TLeftPanelCase{"StoredLeftPanel", 891, 300, false},
                                         // Narrower than the host pane.
                                         TLeftPanelCase{"WideLeftPanel", 891, 500, false},
                                         TLeftPanelCase{"NarrowWindow", 600, 209, false}),
                         CaseName{});

// Event counts for the default window's events sheet.
struct TCountCase {
    const char* Name;
    uint32_t Count;
    // Listed from the unit's event file; else the count comes as the last
    // progress post of a listing that long, which no test writes a file for.
    bool FromFile;
};

void PrintTo(const TCountCase& c, std::ostream* out) {
    *out << c.Name;
}

class FoUnitEventCountTest : public FoUnitTest, public testing::WithParamInterface<TCountCase> {};

// In the window at its default size the events sheet shows "Number of
// events" and the whole count, up to seven digits, inside the client panel:
// its row of boxes needs no sideways scroll, and the tree keeps its width.
TEST_P(FoUnitEventCountTest, TheDefaultWindowShowsTheWholeCountWithoutASidewaysScroll) {
    const TCountCase& c = GetParam();
    auto worker = TThreadBase::New<TDeviceEvent>("EventWorker", 0xFFFFFFFFu);
    auto* pages = static_cast<TfrmDevicePages*>(Form->DevicePane);
    TfrmEvents* pane = pages->EventsPane;
    ASSERT_TRUE(pane);
    pane->SetEventWorker(worker);
    // The pane lets the worker go before the worker stops.
    struct TWorkerStop {
        TfrmEvents* Pane;
        std::shared_ptr<TDeviceEvent> Worker;
        ~TWorkerStop() {
            Pane->SetNode(nullptr);
            Pane->SetEventWorker(nullptr);
            Worker->Stop();
            Worker->Destroy();
        }
    } stop{pane, worker};
    if (c.FromFile) {
        const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
        eventfiles::Bytes frames;
        for (uint32_t i = 0; i < c.Count; ++i) {
            const eventfiles::Bytes f =
                eventfiles::MakeFrame(now - c.Count + i, 0x0101, eventfiles::CodeDoor);
            frames.insert(frames.end(), f.begin(), f.end());
        }
        eventfiles::AppendTo(
            EventFilePath(Host->Id.load(), Host->Name(), Device->GetLocationText()), frames);
    }
    ASSERT_NO_FATAL_FAILURE(ShowWindow());
    auto settle = [] {
        for (int pass = 0; pass < 10; ++pass)
            QCoreApplication::processEvents();
    };
    Select(Device);
    pages->m_Pages->setCurrentIndex(1);
    ASSERT_TRUE(WaitFor([pane] { return !pane->Busy(); }));
    if (c.FromFile)
        ASSERT_EQ(pane->Rows().size(), c.Count);
    else
        pane->WMRefreshProgress(c.Count, true);
    settle();
    EXPECT_EQ(Form->LeftPanel->width(), 209);
    EXPECT_EQ(Form->size(), QSize(891, 711));

    QGroupBox* info = pane->findChild<QGroupBox*>("GroupBox3");
    QLabel* caption = pane->findChild<QLabel*>("Label1");
    QLabel* count = pane->findChild<QLabel*>("lblEventNumber");
    ASSERT_TRUE(info && caption && count);
    QAbstractScrollArea* row = nullptr;
    for (QAbstractScrollArea* area : pane->findChildren<QAbstractScrollArea*>())
        if (area->isAncestorOf(info)) row = area;
    ASSERT_TRUE(row);
    EXPECT_EQ(caption->text(), "Number of events");
    EXPECT_EQ(count->text(), QString::number(c.Count));
    EXPECT_FALSE(row->horizontalScrollBar()->isVisible());
    EXPECT_EQ(row->horizontalScrollBar()->maximum(), 0);
    // What shows of a label: the row's viewport, the sheet in front and the
    // client panel each clip it.
    for (QLabel* label : {caption, count}) {
        const std::string name = label->objectName().toStdString();
        for (auto [area, what] :
             {std::pair<QWidget*, const char*>{row->viewport(), "the row's view"},
              {pages->m_Pages->currentWidget(), "the events sheet"},
              {Form->Panel1, "the client panel"}}) {
            const QRect shown(label->mapTo(area, QPoint(0, 0)), label->size());
            EXPECT_TRUE(area->rect().contains(shown)) << name << " is cut by " << what;
        }
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()))
            << name << " is narrower than its text";
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, FoUnitEventCountTest,
                         testing::Values(TCountCase{"One", 1, true},
                                         TCountCase{"TenThousand", 10000, true},
                                         TCountCase{"SevenDigits", 9999999, false}),
                         CaseName{});

// The first close request clears the selection: every pane hides, and the
// sub-device table of the device left (selected itself or through one of
// its sub-devices) is emptied; the tree takes no selection after it.
class FoUnitFirstCloseTest : public FoUnitTest, public testing::WithParamInterface<bool> {};

TEST_P(FoUnitFirstCloseTest, HidesThePanesAndEmptiesTheSelectedDevicesTable) {
    const bool subDeviceSelected = GetParam();
    Device->SetSubDeviceTable({0x100});
    auto sub = TNodeBase::New<TSubDeviceNode>(DataTree->Context());
    ASSERT_TRUE(Device->AddChild(sub));
    Form->DrainTree();
    Select(Device);
    if (subDeviceSelected) Select(sub);
    ASSERT_FALSE(Form->DevicePane->isHidden());
    bool closed = false;
    QObject::connect(Form.get(), &TFoForm::FormClosed, [&closed] { closed = true; });

    EXPECT_FALSE(Form->close());
    EXPECT_TRUE(Form->DevicePane->isHidden());
    EXPECT_TRUE(Form->HostPane->isHidden());
    EXPECT_TRUE(Form->GroupPane->isHidden());
    EXPECT_EQ(Form->SelectedNode(), nullptr);
    EXPECT_EQ(Form->PreviousNode.lock(), nullptr);
    EXPECT_TRUE(Device->MirrorTable().empty());
    EXPECT_EQ(Device->ChildCount(), 0u);
    EXPECT_TRUE(sub->Freed());
    EXPECT_EQ(LeftMonitor, std::vector<TDeviceNodeBase*>{sub.get()});
    Select(Host);
    EXPECT_TRUE(Form->HostPane->isHidden()) << "a selection after the close began was routed";

    EXPECT_TRUE(WaitFor([&closed] { return closed; }));
}

INSTANTIATE_TEST_SUITE_P(Selected, FoUnitFirstCloseTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "SubDevice" : "Device";
                         });

TEST_F(FoUnitTest, DeleteAsksWithThePathAndDeletesOnlyOnYes) {
    Select(Host);
    Boxes.Answers.push_back(QMessageBox::No);
    Form->mnuTree_DeleteClick();
    ASSERT_EQ(Boxes.Shown.size(), 1u);
    // The CR of the text shows as a line break.
    EXPECT_EQ(Boxes.Shown[0].Text, "Selected to delete: G-H\nAre you sure you want to delete it ?");
    EXPECT_EQ(Group->ChildCount(), 1u);
    Boxes.Answers.push_back(QMessageBox::Yes);
    Form->mnuTree_DeleteClick();
    EXPECT_EQ(Group->ChildCount(), 0u);
    EXPECT_TRUE(Host->Freed());
    EXPECT_EQ(EngineRun::Column("SELECT count(*) FROM host"), std::vector<std::string>{"0"});
    EXPECT_EQ(LeftMonitor, std::vector<TDeviceNodeBase*>{Device.get()});
    // The group item is selected in its place.
    EXPECT_EQ(Form->SelectedNode(), Group);
    EXPECT_TRUE(Form->m_Tree->isEnabled());
}

TEST_F(FoUnitTest, ClearTreeFreesOnlyLostDevices) {
    auto kept = DataTree->FindOrAddDevice(Host.get(), 1, 2);
    Device->SetState(StateDisconnected);
    const TTreeItemId deviceItem = Device->TreeNode();
    Select(Group);
    Form->mnuTree_ClearClick();
    EXPECT_TRUE(Device->Freed());
    EXPECT_FALSE(kept->Freed());
    EXPECT_EQ(LeftMonitor, std::vector<TDeviceNodeBase*>{Device.get()});
    EXPECT_FALSE(Form->TreeView().Port().Model().Contains(deviceItem));
    EXPECT_TRUE(Form->TreeView().Port().Model().Contains(kept->TreeNode()));
}

TEST_F(FoUnitTest, AddZelkAndAddGroupSelectTheNewNode) {
    Select(Group);
    Form->mnuTree_AddZelkClick();
    auto host = std::dynamic_pointer_cast<THostNode>(Form->SelectedNode());
    ASSERT_TRUE(host);
    EXPECT_EQ(host->Name(), "New Host");
    EXPECT_EQ(host->UserName(), "admin");
    EXPECT_EQ(host->Password(), "secret");
    EXPECT_EQ(Form->HostPane->Node(), host);
    EXPECT_EQ(Form->HostPane->hostname->text(), "New Host");
    Select(Group);
    Form->mnuTree_AddGroupClick();
    auto group = std::dynamic_pointer_cast<TGroupNode>(Form->SelectedNode());
    ASSERT_TRUE(group);
    EXPECT_EQ(group->Name(), "New Group");
    EXPECT_EQ(group->Parent(), Group);
    EXPECT_FALSE(Form->GroupPane->isHidden());
}

TEST_F(FoUnitTest, StatusTextsAndProgressOperationsArriveThroughTheSink) {
    Form->show();
    PostToMainForm(2, "Polling host");
    Form->StatusText(9, "no such panel");
    Form->Progress(0, 1);
    Form->Progress(1, 10);
    Form->Progress(2, 20);
    Form->Progress(3, 4);
    Form->Progress(4, 12);
    Form->Progress(5, 0);
    Form->Progress(7, 3);
    EXPECT_EQ(Form->StatusPanels[2]->text(), "");
    QApplication::processEvents();
    EXPECT_EQ(Form->StatusPanels[2]->text(), "Polling host");
    EXPECT_FALSE(Form->ProgressBar->isHidden());
    EXPECT_EQ(Form->ProgressBar->minimum(), 10);
    EXPECT_EQ(Form->ProgressBar->maximum(), 20);
    EXPECT_EQ(Form->ProgressBar->value(), 16);
    EXPECT_EQ(Form->ProgressBar->geometry().left(), Form->StatusPanels[1]->geometry().left());
    Form->Progress(5, 0);
    Form->Progress(5, 0);
    Form->Progress(0, 0);
    QApplication::processEvents();
    EXPECT_EQ(Form->ProgressBar->value(), 10) << "past the maximum the bar starts over";
    EXPECT_TRUE(Form->ProgressBar->isHidden());
}

// The whole engine against a scripted element manager.
class FoUnitEngineTest : public testing::Test, protected TSiteRig {
protected:
    static fakeem::Unit LineX() {
        fakeem::Unit unit;
        unit.Name = "LINE-X";
        return unit;
    }

    explicit FoUnitEngineTest(const fakeem::Unit& unit = LineX()) : TSiteRig(83) {
        {
            std::lock_guard<std::mutex> guard(Site->Lock);
            Site->AddUnit(1, 0x01, unit);
        }
        EngineRun::Exec(HostRow(1, "H"));
        Login.UserName = "admin";
        Login.Password = "secret";
        Form = std::make_unique<TFoForm>(&Login);
        Form->StartMonitoring();
        Host = std::static_pointer_cast<THostNode>(DataTree->Root()->Children().at(0));
    }
    ~FoUnitEngineTest() override {
        if (Form && Form->CloseThread == nullptr && DataTree) Form->close();
        WaitFor([this] { return !DataTree; });
        Form.reset();
        Server.Stop();
    }

    EngineRun Engine{{"UDP=500", "LOST=3000"}, TModule::DataDump};
    TfrmLogin Login;
    std::unique_ptr<TFoForm> Form;
    std::shared_ptr<THostNode> Host;
    TMessageBoxRecorder Boxes;
};

TEST_F(FoUnitEngineTest, FirstCloseIsRefusedAndTheWindowClosesOnceTheEngineIsFreed) {
    ASSERT_TRUE(WaitFor([this] { return LoggedIn(); }));
    bool closed = false;
    QObject::connect(Form.get(), &TFoForm::FormClosed, [&closed] { closed = true; });
    const QString caption = Form->windowTitle();
    EXPECT_TRUE(Form->m_Tree->AutoExpand);
    EXPECT_FALSE(Form->close());
    EXPECT_EQ(Form->windowTitle(), caption + " - Shutting down please wait...");
    EXPECT_EQ(Form->ChangeRouting, 0);
    EXPECT_FALSE(Form->m_Tree->AutoExpand);
    ASSERT_TRUE(WaitFor([&closed] { return closed; }));
    EXPECT_EQ(Logouts(), 1);
    EXPECT_FALSE(DataTree);
    EXPECT_FALSE(Hoster);
    EXPECT_FALSE(DeviceMonitor);
    EXPECT_EQ(Form->CloseThread, nullptr);
}

TEST_F(FoUnitEngineTest, CloseWhileTheShutdownRunsWaitsForIt) {
    ASSERT_TRUE(WaitFor([this] { return LoggedIn(); }));
    EXPECT_FALSE(Form->close());
    EXPECT_TRUE(Form->close());
    EXPECT_FALSE(DataTree);
    EXPECT_EQ(Logouts(), 1);
}

TEST_F(FoUnitEngineTest, DeleteWhileTheHosterHoldsTheHostAndItsUnits) {
    ASSERT_TRUE(WaitFor([this] { return Host->FindDevice(1, 0x01) != nullptr; }));
    Form->DrainTree();
    Form->m_Tree->setCurrentIndex(Form->TreeView().Port().Index(Host->TreeNode()));
    Boxes.Answers.push_back(QMessageBox::Yes);
    Form->mnuTree_DeleteClick();
    EXPECT_TRUE(Host->Freed());
    ASSERT_TRUE(WaitFor([this] { return Form->m_Tree->isEnabled(); }));
    EXPECT_EQ(Host->LockCount(), 0);
    EXPECT_EQ(Logouts(), 1);
    EXPECT_EQ(EngineRun::Column("SELECT count(*) FROM host"), std::vector<std::string>{"0"});
}

// The events of a polled unit, read from the element manager's ring, are
// listed in the Events sheet once the unit is selected; another unit's
// event stays out.
TEST_F(FoUnitEngineTest, TheSelectedUnitsEventsAreListedInItsEventsSheet) {
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    {
        std::lock_guard<std::mutex> guard(Site->Lock);
        Site->StoreFrame(fakeem::MakeEventFrame(now - 300, 0x0101, 2, {}));
        Site->StoreFrame(fakeem::MakeEventFrame(now - 200, 0x070E, 2, {}));
        Site->StoreFrame(fakeem::MakeEventFrame(now - 100, 0x0101, 3, {}));
    }
    std::shared_ptr<TDeviceNode> unit;
    ASSERT_TRUE(WaitFor([&] {
        unit = Host->FindDevice(1, 0x01);
        return unit && unit->Name() == "LINE-X";
    }));
    // Both of the unit's frames are stored (each 29 bytes).
    const std::string file = EventFilePath(1, "H", unit->GetLocationText());
    ASSERT_TRUE(WaitFor([&] {
        std::error_code ec;
        return std::filesystem::file_size(file, ec) == 58 && !ec;
    })) << file;

    Form->DrainTree();
    Form->m_Tree->setCurrentIndex(Form->TreeView().Port().Index(unit->TreeNode()));
    auto* pane = Form->findChild<TfrmEvents*>();
    ASSERT_TRUE(pane);
    auto* list = pane->findChild<QTableView*>("List");
    ASSERT_TRUE(list);
    ASSERT_TRUE(WaitFor([pane] { return !pane->Busy(); }));
    ASSERT_EQ(list->model()->rowCount(), 2);
    EXPECT_EQ(pane->findChild<QLabel*>("lblEventNumber")->text(), "2");
    // Newest first, in the "Event" column (no event texts beside this test:
    // the codes are shown).
    EXPECT_EQ(list->model()->index(0, 3).data().toString().toStdString(), "Unknow=0003, Data=");
    EXPECT_EQ(list->model()->index(1, 3).data().toString().toStdString(), "Unknow=0002, Data=");

    // The host's pane replaces the device's: the list goes with the node.
    Form->m_Tree->setCurrentIndex(Form->TreeView().Port().Index(Host->TreeNode()));
    EXPECT_EQ(list->model()->rowCount(), 0);
}

// A large listing goes back to the system when the summary is selected:
// once, on the event worker's thread, never on the window's; the host
// selected next finds nothing held.
TEST_F(FoUnitEngineTest, SelectingTheSummaryGivesALargeListingBackOnTheEventWorker) {
    eventfiles::TTrimRecorder trims;
    trims.Attach(*EventWorker);
    std::shared_ptr<TDeviceNode> unit;
    ASSERT_TRUE(WaitFor([&] {
        unit = Host->FindDevice(1, 0x01);
        return unit && unit->Name() == "LINE-X";
    }));
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    constexpr uint32_t Frames = 40000;
    std::string frames;
    for (uint32_t i = 0; i < Frames; ++i) {
        const auto frame = fakeem::MakeEventFrame(now - Frames + i, 0x0101, 2, {});
        frames.append(frame.begin(), frame.end());
    }
    std::ofstream(EventFilePath(1, "H", unit->GetLocationText()), std::ios::binary | std::ios::app)
        << frames;

    Form->DrainTree();
    auto select = [this](const std::shared_ptr<TNodeBase>& node) {
        Form->m_Tree->setCurrentIndex(Form->TreeView().Port().Index(node->TreeNode()));
    };
    select(unit);
    auto* pane = Form->findChild<TfrmEvents*>();
    ASSERT_TRUE(pane);
    ASSERT_TRUE(WaitFor([pane] { return !pane->Busy(); }));
    ASSERT_GE(pane->Rows().size(), Frames);
    EXPECT_TRUE(trims.Threads().empty()) << "a listing that freed nothing trimmed";

    select(DataTree->Root());
    ASSERT_TRUE(WaitFor([&trims] { return !trims.Threads().empty(); }));
    select(Host);
    EXPECT_EQ(trims.Threads(), std::vector<std::string>{"EventWorker"});
}

// The whole engine against a scripted element manager whose one unit, at
// shelf 1 slot 1, each test names; the unit is selected in the tree and its
// description file is looked up under the name the engine gave it.
class FoUnitSelectedUnitTest : public testing::Test, protected TSiteRig {
protected:
    // One page; a group box with a Latin-1 caption; a panel showing the
    // string at image offset 0.
    static constexpr const char* Description = "[ENTRY]\nTYP=ETABSHEET\nNAME=Main\nOFFS=0\n"
                                               "[ENTRY]\nTYP=EGROUPBOX\nNAME=G1\nPAGENUM=Main\n"
                                               "CAPTION=\xC4nderung\nDIM=5,5,600,400\n"
                                               "[ENTRY]\nTYP=EPANEL\nGROUPNUM=G1\n"
                                               "DIM=10,10,200,20\nNATURE=STRING\nOFFS=0,8\n";
    static constexpr size_t PanelEntry = 2;

    FoUnitSelectedUnitTest() : TSiteRig(87) {
        Folder =
            std::filesystem::temp_directory_path() / ("fo_unit_ned_" + std::to_string(::getpid()));
        std::filesystem::remove_all(Folder);
        std::filesystem::create_directories(Folder / "ned");
        std::filesystem::create_directories(Folder / "served");
    }
    ~FoUnitSelectedUnitTest() override {
        if (Form && Form->CloseThread == nullptr && DataTree) Form->close();
        WaitFor([this] { return !DataTree; });
        Form.reset();
        Server.Stop();
        Engine.reset();
        std::filesystem::remove_all(Folder);
    }

    // Starts the engine and the window with the unit in place; keys are
    // added to the command line.
    void Start(const std::string& unitName, const std::string& image,
               std::vector<std::string> keys) {
        fakeem::Unit unit;
        unit.Name = unitName;
        unit.Image.assign(128, 0);
        std::copy(image.begin(), image.end(), unit.Image.begin());
        {
            std::lock_guard<std::mutex> guard(Site->Lock);
            Site->AddUnit(1, 0x01, unit);
        }
        keys.insert(keys.begin(), {"UDP=500", "LOST=3000"});
        Engine.emplace(keys, TModule::DataDump);
        EngineRun::Exec(HostRow(1, "H"));
        Login.UserName = "admin";
        Login.Password = "secret";
        Form = std::make_unique<TFoForm>(&Login);
        Form->show();
        Form->StartMonitoring();
        Host = std::static_pointer_cast<THostNode>(DataTree->Root()->Children().at(0));
    }

    // Waits for the element manager to identify the unit and selects it.
    std::shared_ptr<TDeviceNode> SelectUnit() {
        std::shared_ptr<TDeviceNode> unit;
        const bool identified = WaitFor([&] {
            unit = Host->FindDevice(1, 0x01);
            return unit && unit->Name() != QueryingName && !unit->Name().empty();
        });
        if (!identified) return nullptr;
        Form->DrainTree();
        Form->m_Tree->setCurrentIndex(Form->TreeView().Port().Index(unit->TreeNode()));
        return unit;
    }

    TfrmDevicePages* Pages() const {
        for (QWidget* w : Form->findChildren<QWidget*>())
            if (auto* pages = dynamic_cast<TfrmDevicePages*>(w)) return pages;
        return nullptr;
    }

    // The surface the device pane shows, once its load has ended.
    TfrmDeviceSurface* ShownSurface() const {
        for (QWidget* w : Pages()->TabSheet1->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (auto* surface = dynamic_cast<TfrmDeviceSurface*>(w))
                if (surface->isVisible()) return surface;
        return nullptr;
    }

    // The shown surface's string panel once it shows the unit's bytes;
    // nothing when the load failed.
    TIniPanel* PanelShowingTheUnit(const QString& text) {
        TIniPanel* panel = nullptr;
        WaitFor([&] {
            const TfrmLoaderSurface* loader = Pages()->Loader;
            if (!loader->Loading() && loader->Status != ssLoaded) return true;
            TfrmDeviceSurface* surface = ShownSurface();
            if (!surface || surface->Entries.size() <= PanelEntry) return false;
            panel = dynamic_cast<TIniPanel*>(surface->Entries[PanelEntry].Control);
            return panel && panel->text() == text;
        });
        return panel && panel->text() == text ? panel : nullptr;
    }

    int ImageReads() const {
        std::lock_guard<std::mutex> guard(Site->Lock);
        return static_cast<int>(Site->Reads.size());
    }

    void Put(const std::filesystem::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    std::filesystem::path Folder;
    std::optional<EngineRun> Engine;
    TfrmLogin Login;
    std::unique_ptr<TFoForm> Form;
    std::shared_ptr<THostNode> Host;
    TMessageBoxRecorder Boxes;
};

// A unit the element manager names "LTU/2" uses the file shipped as
// "LTU-2-<firmware date>-<checksum>.ned" from a description folder.
TEST_F(FoUnitSelectedUnitTest, UnitWithASlashInItsNameFindsItsFileInADescriptionFolder) {
    Put(Folder / "ned" / "LTU-2-130101-1234.ned", Description);
    Start("LTU/2", "LINE 2", {"NEDDIR=" + (Folder / "ned").string()});
    ASSERT_TRUE(SelectUnit());
    EXPECT_TRUE(PanelShowingTheUnit("LINE 2"))
        << Pages()->Loader->findChild<QLabel*>("nedstatus")->text().toStdString();
    EXPECT_GT(ImageReads(), 0);
}

// Not in any folder, the same unit's file is asked of the FTP server by
// that name, saved into the first description folder and shown.
TEST_F(FoUnitSelectedUnitTest, UnitWithASlashInItsNameIsFetchedByItsShippedName) {
    Put(Folder / "served" / "LTU-2-130101-1234.ned", Description);
    TFtpServerProcess ftp(Folder / "ftpserver.py", Folder / "served", "normal");
    ASSERT_NE(ftp.Port, 0);
    Start("LTU/2", "LINE 2",
          {"NEDDIR=" + (Folder / "ned").string(), "FTPSERVER=127.0.0.1", "FTPUSER=ned",
           "FTPPASS=pw"});
    Pages()->Loader->FtpLimits.Port = ftp.Port;
    ASSERT_TRUE(SelectUnit());
    EXPECT_TRUE(PanelShowingTheUnit("LINE 2"))
        << Pages()->Loader->findChild<QLabel*>("nedstatus")->text().toStdString();
    EXPECT_TRUE(std::filesystem::exists(Config.NedDirs.at(0) + "LTU-2-130101-1234.ned"));
    EXPECT_GT(ImageReads(), 0);
}

// The element manager and the unit send Latin-1: the unit's name shows the
// same in the tree, in its pane and, as its image string, on the surface
// and on the status bar; the description file's Latin-1 caption shows too.
TEST_F(FoUnitSelectedUnitTest, LatinOneNameShowsTheSameEverywhere) {
    const QString name = QString::fromUtf8("Z\u00FCrich");
    Put(Folder / "ned" / "Z\xC3\xBCrich-130101-1234.ned", Description);
    Start("Z\xFCrich", "Z\xFCrich", {"NEDDIR=" + (Folder / "ned").string()});
    const std::shared_ptr<TDeviceNode> unit = SelectUnit();
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->Name(), "Z\xC3\xBCrich");

    const QString caption =
        Form->TreeView().Port().Index(unit->TreeNode()).data(Qt::DisplayRole).toString();
    EXPECT_TRUE(caption.contains(name)) << caption.toStdString();
    EXPECT_TRUE(Pages()->devlocation->text().startsWith(name + " at H on "))
        << Pages()->devlocation->text().toStdString();

    TIniPanel* panel = PanelShowingTheUnit(name);
    ASSERT_TRUE(panel) << Pages()->Loader->findChild<QLabel*>("nedstatus")->text().toStdString();
    auto* group = dynamic_cast<QGroupBox*>(ShownSurface()->Entries[1].Control);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->title().toStdString(), "\xC3\x84nderung");

    QTest::mouseClick(panel, Qt::RightButton);
    auto* status = Form->findChild<QLabel*>("StatusPanel3");
    ASSERT_TRUE(status);
    EXPECT_TRUE(WaitFor([&] { return !status->text().isEmpty(); }));
    EXPECT_EQ(status->text().toStdString(), "String($00,8) = Z\xC3\xBCrich");
}

// The configuration dump from the window's own menu: a right-click on the
// unit the engine found, "Save config" into a file, then "Load config" from
// it into the unit, whose memory was wiped meanwhile.
class FoUnitConfigDumpTest : public FoUnitEngineTest {
protected:
    static constexpr uint32_t BlockAddress = 0x00031000;
    static constexpr size_t BlockLength = 300;

    static fakeem::Bytes Block() {
        fakeem::Bytes block(BlockLength);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<uint8_t>(i * 13 + 5);
        return block;
    }
    static fakeem::Unit UnitWithBlock() {
        fakeem::Unit unit = LineX();
        unit.HasConfigMemory = true;
        unit.ConfigAddress = BlockAddress;
        unit.ConfigLength = BlockLength;
        unit.ConfigMemory = Block();
        return unit;
    }

    FoUnitConfigDumpTest() : FoUnitEngineTest(UnitWithBlock()) {}

    fakeem::Unit& Unit() { return Site->Units.at({1, 0x01}); }

    // Right-clicks the unit's item and clicks the menu item; the file dialog
    // the command opens is answered with File.
    void RunFromMenu(TTreeItemId item, QAction* command) {
        TNetworkTree* tree = Form->m_Tree;
        const QModelIndex index = Form->TreeView().Port().Index(item);
        tree->scrollTo(index);
        const QPoint at = tree->visualRect(index).center();
        QTest::mouseClick(tree->viewport(), Qt::RightButton, {}, at);
        QContextMenuEvent menu(QContextMenuEvent::Mouse, at, tree->viewport()->mapToGlobal(at));
        QApplication::sendEvent(tree->viewport(), &menu);
        ASSERT_TRUE(QTest::qWaitFor([this] { return Form->m_TreePopup->isVisible(); }));
        ASSERT_TRUE(command->isVisible());
        ASSERT_TRUE(command->isEnabled());
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [this, &answer] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr || !dialog->isVisible()) return;
            answer.stop();
            dialog->selectFile(File);
            // As the dialog's own button does.
            QMetaObject::invokeMethod(dialog, "accept");
        });
        answer.start(10);
        QTest::mouseClick(Form->m_TreePopup, Qt::LeftButton, {},
                          Form->m_TreePopup->actionGeometry(command).center());
    }
    bool Reported(const char* text) {
        return WaitFor([&] {
            for (const auto& box : Boxes.Shown)
                if (box.Text == text) return true;
            return false;
        });
    }

    QString File;
};

TEST_F(FoUnitConfigDumpTest, SaveConfigWritesTheUnitsBlockAndLoadConfigPutsItBack) {
    File = QString::fromStdString(
        (std::filesystem::path(std::getenv("HOME")) / "line-x.dcf").string());
    std::shared_ptr<TDeviceNode> unit;
    ASSERT_TRUE(WaitFor([&] {
        unit = Host->FindDevice(1, 0x01);
        return unit && unit->Name() == "LINE-X" && unit->ConfigLength.load() == BlockLength &&
               Host->LoginResult.load() == 0;
    }));
    Form->DrainTree();
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));

    ASSERT_NO_FATAL_FAILURE(RunFromMenu(unit->TreeNode(), Form->mnuTree_SaveConfig));
    ASSERT_TRUE(Reported("Configuration saved successfull"));
    std::ifstream in(File.toStdString(), std::ios::binary);
    const fakeem::Bytes file{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(file.size(), 62 + BlockLength);
    EXPECT_EQ(fakeem::Le32(file.data()), 1u);
    EXPECT_EQ(std::string(file.begin() + 4, file.begin() + 11), "\x06LINE-X");
    EXPECT_EQ(fakeem::Le32(file.data() + 56), BlockAddress);
    EXPECT_EQ(fakeem::Le16(file.data() + 60), BlockLength);
    EXPECT_EQ(fakeem::Bytes(file.begin() + 62, file.end()), Block());

    {
        std::lock_guard<std::mutex> guard(Site->Lock);
        std::fill(Unit().ConfigMemory.begin(), Unit().ConfigMemory.end(), 0);
    }
    ASSERT_NO_FATAL_FAILURE(RunFromMenu(unit->TreeNode(), Form->mnuTree_LoadConfig));
    ASSERT_TRUE(Reported("Configuration load successfull"));
    std::lock_guard<std::mutex> guard(Site->Lock);
    EXPECT_EQ(Unit().ConfigMemory, Block());
    EXPECT_EQ(Unit().Applies, 1);
}

} // namespace

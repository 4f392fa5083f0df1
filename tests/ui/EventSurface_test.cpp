#include "CaseName.h"
#include "EventFileMaker.h"
#include "EventSurface.h"

#include "MStruct.h"
#include "MessageBoxes.h"
#include "SQLiteAccess.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMargins>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>
#include <time.h>

namespace fs = std::filesystem;
using namespace eventfiles;

namespace {

// 2024-01-01 01:00:00 UTC.
constexpr int64_t Now = 1704070800;

class EventPane : public ::testing::Test {
protected:
    explicit EventPane(uint32_t workerPeriodMs = 0xFFFFFFFFu)
        : Zone("UTC0"), Scene(workerPeriodMs) {
        Pane.SetEventWorker(Scene.Worker);
        Pane.SetUnixNow([] { return Now; });
    }

    template <typename T> T* Child(const char* name) {
        T* child = Pane.findChild<T*>(name);
        EXPECT_NE(child, nullptr) << name;
        return child;
    }
    QString Text(const char* label) { return Child<QLabel>(label)->text(); }
    QString Status() { return Text("m_Info"); }
    QColor StatusColour() { return Child<QLabel>("m_Info")->palette().color(QPalette::Window); }
    // The status panel's fill as the pane draws it.
    QColor ShownStatusColour() {
        QLabel* info = Child<QLabel>("m_Info");
        return Pane.grab().toImage().pixelColor(info->mapTo(&Pane, QPoint(2, 2)));
    }

    // Runs the GUI thread until the listing and any clear are over.
    void WaitIdle() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Pane.Busy() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_FALSE(Pane.Busy());
    }
    void Show(std::shared_ptr<TDeviceNodeBase> node) {
        Pane.SetNode(std::move(node));
        WaitIdle();
    }
    void Click(const char* button) { Child<QPushButton>(button)->click(); }
    void Type(const char* edit, const QString& text) {
        QLineEdit* line = Child<QLineEdit>(edit);
        line->selectAll();
        QTest::keyClicks(line, text);
        if (text.isEmpty()) QTest::keyClick(line, Qt::Key_Backspace);
    }
    std::vector<uint32_t> Fus() {
        std::vector<uint32_t> fus;
        for (const TCacheRow& row : Pane.Rows())
            fus.push_back(row.Fu);
        return fus;
    }

    ZoneGuard Zone;
    TEventScene Scene;
    TfrmEvents Pane;
};

// Units 1, 4, 8 in turn, one event a minute back from Now.
void AddUnitEvents(TEventScene& scene, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t fu = std::array<uint32_t, 3>{1, 4, 8}[i % 3];
        scene.Add(static_cast<uint32_t>(Now - 60 * (i + 1)), i % 2 ? CodeFan : CodePower,
                  {UnitByte(fu), 7});
    }
}

} // namespace

TEST_F(EventPane, ControlsCaptionsAndStartState) {
    EXPECT_EQ(Child<QGroupBox>("GroupBox1")->title(), "Filter");
    EXPECT_EQ(Child<QGroupBox>("GroupBox2")->title(), "Action");
    EXPECT_EQ(Child<QGroupBox>("GroupBox3")->title(), "Info");
    EXPECT_EQ(Child<QGroupBox>("m_ActiveFilterBox")->title(), "Active filter");
    EXPECT_FALSE(Child<QGroupBox>("m_ActiveFilterBox")->isVisibleTo(&Pane));
    for (auto [name, caption] : {std::pair{"lblFilter", "Contained text"},
                                 {"lblAnd", "and"},
                                 {"Label2", "Funcion unit/sys"},
                                 {"Label3", "Events of"},
                                 {"Label1", "Number of events"},
                                 {"lblEventNumber", "0"},
                                 {"m_Info", "Normal"}})
        EXPECT_EQ(Text(name), caption);
    for (auto [name, caption] : {std::pair{"btnApply", "Apply"},
                                 {"btnClear", "Clear"},
                                 {"btnRefresh", "Refresh"},
                                 {"btnExport", "Export"},
                                 {"btnClearEvents", "Clear events"}})
        EXPECT_EQ(Child<QPushButton>(name)->text(), caption);
    EXPECT_FALSE(Child<QPushButton>("btnApply")->isEnabled());
    EXPECT_FALSE(Child<QPushButton>("btnClear")->isEnabled());
    EXPECT_EQ(StatusColour(), TfrmEvents::clGreen);
    QComboBox* spans = Child<QComboBox>("m_TimeLimitCombo");
    QStringList items;
    for (int i = 0; i < spans->count(); ++i)
        items << spans->itemText(i);
    EXPECT_EQ(items, QStringList({"last day", "last two days", "last week", "last two weeks",
                                  "last month", "all"}));
    EXPECT_EQ(spans->currentIndex(), 0);
    QAbstractItemModel* model = Child<QTableView>("List")->model();
    EXPECT_EQ(model->columnCount(), 4);
    EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString(), "Time");
    EXPECT_EQ(model->headerData(2, Qt::Horizontal).toString(), "Fu/Sys");
    EXPECT_EQ(model->headerData(3, Qt::Horizontal).toString(), "Event");
    EXPECT_EQ(Pane.AppliedHash(), Pane.FilterHash());
}

struct NumberingCase {
    uint32_t Rows;
    const char* Format;
    const char* First;
    const char* Last;
};

class EventPaneNumbering : public EventPane, public ::testing::WithParamInterface<NumberingCase> {};

TEST_P(EventPaneNumbering, ListsNewestFirstAndNumbersRows) {
    const NumberingCase& c = GetParam();
    for (uint32_t i = 0; i < c.Rows; ++i)
        Scene.Add(static_cast<uint32_t>(Now - 100 - i), CodeDoor);
    Show(Scene.Unit);
    EXPECT_EQ(Text("lblEventNumber"), QString::number(c.Rows));
    EXPECT_EQ(Status(), "Counted");
    EXPECT_EQ(Pane.RowFormat(), c.Format);
    EXPECT_EQ(Child<QTableView>("List")->model()->rowCount(), static_cast<int>(c.Rows));
    EXPECT_EQ(Pane.ListData(0), QStringList({c.First, QString::fromStdString(UnixToStr(Now - 100)),
                                             "BASE", "Door open"}));
    EXPECT_EQ(Pane.ListData(static_cast<int>(c.Rows) - 1).value(0), c.Last);
    for (uint32_t i = 1; i < c.Rows; ++i)
        EXPECT_GT(Pane.Rows()[i - 1].Time, Pane.Rows()[i].Time);
    EXPECT_TRUE(Child<QPushButton>("btnExport")->isEnabled());
    EXPECT_TRUE(Child<QPushButton>("btnRefresh")->isEnabled());
    EXPECT_EQ(Child<QComboBox>("m_FuCombo")->itemText(0), "BASE");
    EXPECT_EQ(Child<QLabel>("m_ActiveFilterStr")->text(), "Events of last day");
}

INSTANTIATE_TEST_SUITE_P(Counts, EventPaneNumbering,
                         ::testing::Values(NumberingCase{5, "%.1d.", "1.", "5."},
                                           NumberingCase{32, "%.2d.", "01.", "32."},
                                           NumberingCase{123, "%.2d.", "01.", "123."},
                                           NumberingCase{1500, "%.3d.", "001.", "1500."}));

// The status panel is drawn in its colours, green when the listing is done
// and yellow while the filter differs from the one applied.
TEST_F(EventPane, TheStatusPanelIsDrawnInItsColours) {
    AddUnitEvents(Scene, 3);
    Pane.resize(700, 500);
    Pane.show();
    Show(Scene.Unit);
    EXPECT_EQ(ShownStatusColour(), TfrmEvents::clGreen);
    Type("FilterStr1", "fan");
    EXPECT_EQ(ShownStatusColour(), TfrmEvents::clYellow);
}

// Tab from Clear events passes an empty list, which could show no focus,
// and enters a list with rows; the arrow keys move between its rows, and
// Tab leaves it for the pane's first control instead of walking its cells.
TEST_F(EventPane, TabEntersTheListOnlyWithRowsAndLeavesIt) {
    Pane.resize(700, 500);
    Pane.show();
    Pane.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Pane));
    QTableView* list = Child<QTableView>("List");
    QPushButton* clear = Child<QPushButton>("btnClearEvents");
    QLineEdit* first = Child<QLineEdit>("FilterStr1");
    Show(Scene.Unit);
    clear->setFocus();
    QTest::keyClick(clear, Qt::Key_Tab);
    EXPECT_TRUE(first->hasFocus()) << "an empty list took the focus";

    AddUnitEvents(Scene, 3);
    Show(Scene.Unit);
    ASSERT_EQ(list->model()->rowCount(), 3);
    clear->setFocus();
    QTest::keyClick(clear, Qt::Key_Tab);
    ASSERT_TRUE(list->hasFocus());
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(list->currentIndex().row(), 1);
    QTest::keyClick(list, Qt::Key_Tab);
    EXPECT_TRUE(first->hasFocus()) << "Tab stayed in the list";
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Backtab);
    EXPECT_TRUE(clear->hasFocus()) << "Shift+Tab stayed in the list";
}

TEST_F(EventPane, EmptyFileCountsNothing) {
    Show(Scene.Unit);
    EXPECT_EQ(Status(), "Counted");
    EXPECT_EQ(Text("lblEventNumber"), "0");
    EXPECT_FALSE(Child<QPushButton>("btnExport")->isEnabled());
}

// The pane asks its parent for no more width than its list: the row of
// the filter, action and info boxes keeps the width it needs and scrolls
// sideways in a narrow pane (its scroll bar shown only then, below the
// boxes), Tab brings the control it reaches into view, and a long active
// filter is cut at the pane's edge. The list fills the pane.
TEST_F(EventPane, ANarrowPaneScrollsItsRowOfBoxesAndKeepsTheListInside) {
    AddUnitEvents(Scene, 3);
    Show(Scene.Unit);
    QGroupBox* filter = Child<QGroupBox>("GroupBox1");
    QGroupBox* info = Child<QGroupBox>("GroupBox3");
    QTableView* list = Child<QTableView>("List");
    const int minimum = Pane.minimumSizeHint().width();
    EXPECT_LT(minimum, filter->minimumSizeHint().width()) << "the row's width is asked for";
    QWidget* boxes = filter->parentWidget();
    QAbstractScrollArea* row = nullptr;
    for (QAbstractScrollArea* area : Pane.findChildren<QAbstractScrollArea*>())
        if (area->isAncestorOf(filter)) row = area;
    ASSERT_NE(row, nullptr);
    QScrollBar* sideways = row->horizontalScrollBar();
    const int rowNeeds = boxes->minimumSizeHint().width();
    // Layout requests travel up the widgets one event at a time.
    auto settle = [] {
        for (int pass = 0; pass < 10; ++pass)
            QCoreApplication::processEvents();
    };
    auto boxesUncovered = [&] {
        return row->viewport()->height() >= boxes->minimumSizeHint().height();
    };
    auto inView = [&](QWidget* control) {
        const int left = control->mapTo(&Pane, QPoint(0, 0)).x();
        return left >= 0 && left + control->width() <= Pane.width();
    };

    Pane.resize(400, 500);
    Pane.show();
    Pane.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Pane));
    settle();
    ASSERT_EQ(Pane.width(), 400);
    EXPECT_GE(info->width(), info->minimumSizeHint().width());
    EXPECT_GE(filter->width(), filter->minimumSizeHint().width());
    EXPECT_LE(list->geometry().right(), Pane.width());
    ASSERT_TRUE(sideways->isVisible());
    EXPECT_TRUE(boxesUncovered());
    QPushButton* refresh = Child<QPushButton>("btnRefresh");
    ASSERT_FALSE(inView(refresh));
    Child<QComboBox>("m_TimeLimitCombo")->setFocus();
    for (int tab = 0; tab < 5 && !refresh->hasFocus(); ++tab)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_TRUE(refresh->hasFocus());
    EXPECT_TRUE(inView(refresh)) << "Tab reached a control out of view";
    // Scrolled to the end, the info box shows whole.
    sideways->setValue(sideways->maximum());
    EXPECT_TRUE(inView(info));

    // Wide enough: no bar, and no room kept for it.
    Pane.resize(rowNeeds + 100, 500);
    settle();
    EXPECT_FALSE(sideways->isVisible());
    EXPECT_TRUE(inView(info));
    EXPECT_EQ(row->height(), boxes->sizeHint().height());

    // Boxes that come to need more than the pane has: the bar is back.
    Child<QLabel>("lblEventNumber")->setText(QString(200, '9'));
    settle();
    EXPECT_TRUE(sideways->isVisible());
    EXPECT_TRUE(boxesUncovered());
    EXPECT_EQ(Pane.minimumSizeHint().width(), minimum);

    Type("FilterStr1", QString(300, 'x'));
    Click("btnApply");
    WaitIdle();
    ASSERT_TRUE(Child<QGroupBox>("m_ActiveFilterBox")->isVisibleTo(&Pane));
    EXPECT_EQ(Pane.minimumSizeHint().width(), minimum) << "the filter's text widened the pane";
}

// The last day reaches back across midnight; which frames it holds does not
// depend on the zone, the times shown do.
TEST_F(EventPane, SpanAcrossADayBoundaryUnderTwoZones) {
    const uint32_t day = 86400;
    for (uint32_t t : {uint32_t(Now - 2 * day), uint32_t(Now - day - 1), uint32_t(Now - day),
                       uint32_t(Now - 7200), uint32_t(Now - 60)})
        Scene.Add(t, CodeDoor);
    struct Zone {
        const char* Tz;
        const char* TwoHoursBack;
        const char* OneDayBack;
    };
    for (Zone zone : {Zone{"UTC0", "2023-12-31 23:00:00", "2023-12-31 01:00:00"},
                      Zone{"JST-9", "2024-01-01 08:00:00", "2023-12-31 10:00:00"}}) {
        ZoneGuard guard(zone.Tz);
        Child<QComboBox>("m_TimeLimitCombo")->setCurrentIndex(0);
        Show(Scene.Unit);
        ASSERT_EQ(Pane.Rows().size(), 3u) << zone.Tz;
        EXPECT_EQ(Pane.ListData(1).value(1), zone.TwoHoursBack);
        EXPECT_EQ(Pane.ListData(2).value(1), zone.OneDayBack);
        Child<QComboBox>("m_TimeLimitCombo")->setCurrentIndex(1);
        Click("btnApply");
        WaitIdle();
        EXPECT_EQ(Pane.Rows().size(), 5u) << zone.Tz;
    }
}

TEST_F(EventPane, FilterWordsUnitsAndClear) {
    AddUnitEvents(Scene, 30);
    Show(Scene.Unit);
    ASSERT_EQ(Pane.Rows().size(), 30u);

    // Typing turns the status yellow; typing the old text back, green.
    Type("FilterStr1", "fan");
    EXPECT_TRUE(Child<QPushButton>("btnApply")->isEnabled());
    EXPECT_EQ(StatusColour(), TfrmEvents::clYellow);
    EXPECT_EQ(Status(), "Counted");
    Type("FilterStr1", "");
    EXPECT_FALSE(Child<QPushButton>("btnApply")->isEnabled());
    EXPECT_EQ(StatusColour(), TfrmEvents::clGreen);

    Type("FilterStr1", "  fan ");
    Click("btnApply");
    WaitIdle();
    EXPECT_EQ(Child<QLineEdit>("FilterStr1")->text(), "fan");
    EXPECT_EQ(Pane.Rows().size(), 15u);
    for (const TCacheRow& row : Pane.Rows())
        EXPECT_EQ(row.Code, CodeFan);
    EXPECT_EQ(Status(), "Filtered");
    EXPECT_EQ(Child<QLabel>("m_ActiveFilterStr")->text(),
              "Contained text: \"fan\" Events of last day");
    EXPECT_TRUE(Child<QGroupBox>("m_ActiveFilterBox")->isVisibleTo(&Pane));
    EXPECT_TRUE(Child<QPushButton>("btnClear")->isEnabled());

    // A unit picked from the names the listing saw.
    QComboBox* units = Child<QComboBox>("m_FuCombo");
    units->setCurrentIndex(units->findText("CU#1"));
    Click("btnApply");
    WaitIdle();
    EXPECT_EQ(Fus(), std::vector<uint32_t>(5, 4));
    EXPECT_EQ(Child<QLabel>("m_ActiveFilterStr")->text(),
              "Contained text: \"fan\" Function Unit/Sys=CU#1 Events of last day");
    EXPECT_EQ(units->currentText(), "CU#1");

    // Words that no text holds list nothing.
    Type("FilterStr2", "zzz");
    QTest::keyClick(Child<QLineEdit>("FilterStr2"), Qt::Key_Return);
    WaitIdle();
    EXPECT_TRUE(Pane.Rows().empty());
    EXPECT_EQ(Status(), "Filtered");
    EXPECT_FALSE(Child<QPushButton>("btnExport")->isEnabled());

    Click("btnClear");
    WaitIdle();
    EXPECT_EQ(Child<QLineEdit>("FilterStr1")->text(), "");
    EXPECT_EQ(units->currentIndex(), -1);
    EXPECT_EQ(Pane.Rows().size(), 30u);
    EXPECT_EQ(Status(), "Counted");
    EXPECT_EQ(Child<QLabel>("m_ActiveFilterStr")->text(), "Events of last day");

    // Only a unit: the description names it in quotes.
    units->setCurrentIndex(units->findText("REG#1"));
    Click("btnApply");
    WaitIdle();
    EXPECT_EQ(Fus(), std::vector<uint32_t>(10, 8));
    EXPECT_EQ(Child<QLabel>("m_ActiveFilterStr")->text(),
              "Funcion unit/Sys: \"REG#1\" Events of last day");
}

// Units are named from every listed frame, also those the words drop, so
// an applied unit stays chosen and applied after a listing with words.
TEST_F(EventPane, AppliedUnitStaysInTheBoxWhenWordsDropItsEvents) {
    for (uint32_t i = 0; i < 6; ++i)
        Scene.Add(static_cast<uint32_t>(Now - 60 * (i + 1)), i % 2 ? CodeFan : CodePower,
                  {UnitByte(i % 2 ? 4 : 1), 7});
    Show(Scene.Unit);
    QComboBox* units = Child<QComboBox>("m_FuCombo");
    units->setCurrentIndex(units->findText("SYS#2"));
    Type("FilterStr1", "fan"); // unit 1 has no fan events
    Click("btnApply");
    WaitIdle();
    EXPECT_TRUE(Pane.Rows().empty());
    EXPECT_EQ(units->currentText(), "SYS#2");
    EXPECT_EQ(units->count(), 2);
    EXPECT_EQ(Status(), "Filtered");
    EXPECT_EQ(StatusColour(), TfrmEvents::clGreen);
    EXPECT_FALSE(Child<QPushButton>("btnApply")->isEnabled());

    // The next Apply keeps the unit.
    Type("FilterStr1", "");
    Click("btnApply");
    WaitIdle();
    EXPECT_EQ(Fus(), std::vector<uint32_t>(3, 1));
    EXPECT_EQ(Child<QLabel>("m_ActiveFilterStr")->text(),
              "Funcion unit/Sys: \"SYS#2\" Events of last day");
}

// A listing's file image goes once its rows are made; its link lists stay
// for a reload of the unit, and go when the pane moves to another unit or
// lists no unit.
TEST_F(EventPane, ListingMemoryStaysForAReloadOnly) {
    for (uint32_t i = 0; i < 5000; ++i)
        Scene.Add(static_cast<uint32_t>(Now - i - 1), CodeDoor);
    const size_t lists = 2 * 5000 * sizeof(TEventRef);
    Show(Scene.Unit);
    ASSERT_EQ(Pane.Rows().size(), 5000u);
    EXPECT_EQ(Scene.Worker->LoadedFileSize(), 0u) << "the file image was kept";
    const size_t kept = Scene.Worker->ListingBytes();
    EXPECT_GE(kept, lists) << "a reload would allocate the lists afresh";
    EXPECT_LT(kept, 2 * lists);
    Click("btnRefresh");
    WaitIdle();
    ASSERT_EQ(Pane.Rows().size(), 5000u);
    EXPECT_EQ(Scene.Worker->ListingBytes(), kept) << "the reload did not reuse the lists";

    std::shared_ptr<TDeviceNode> other = DataTree->FindOrAddDevice(Scene.Host.get(), 1, 0x24);
    Bytes frames;
    for (uint32_t i = 0; i < 3000; ++i) {
        const Bytes f = MakeFrame(static_cast<uint32_t>(Now - 3000 + i), 0x0124, CodeDoor);
        frames.insert(frames.end(), f.begin(), f.end());
    }
    AppendTo(EventFilePath(3, "North", other->GetLocationText()), frames);
    Show(other);
    EXPECT_EQ(Pane.Rows().size(), 3000u);
    EXPECT_LT(Scene.Worker->ListingBytes(), kept * 3 / 4) << "another unit kept the lists";

    Show(Scene.Unit);
    ASSERT_EQ(Pane.Rows().size(), 5000u);
    EXPECT_GE(Scene.Worker->ListingBytes(), lists);
    Pane.SetNode(nullptr);
    // The worker gives them back; its stop serves what is asked.
    Scene.Worker->Stop();
    EXPECT_EQ(Scene.Worker->ListingBytes(), 0u) << "a pane without a unit kept the lists";
}

namespace {

// Door events, one a second back from Now, in one append.
void AddDoorEvents(TEventScene& scene, uint32_t count, uint16_t position = 0x0123,
                   const std::string& file = {}) {
    Bytes frames;
    for (uint32_t i = 0; i < count; ++i) {
        const Bytes f = MakeFrame(static_cast<uint32_t>(Now - count + i), position, CodeDoor);
        frames.insert(frames.end(), f.begin(), f.end());
    }
    AppendTo(file.empty() ? scene.UnitFile : file, frames);
}

struct CountCase {
    const char* Name;
    uint32_t Count;
    // Listed from the unit's file; else the count comes as the last
    // progress post of a listing that long, which no test writes a file for.
    bool FromFile;
};

void PrintTo(const CountCase& c, std::ostream* out) {
    *out << c.Name;
}

} // namespace

class EventPaneCount : public EventPane, public ::testing::WithParamInterface<CountCase> {};

// The pane as wide as its row of boxes needs before any count shows: a
// count of up to seven digits shows whole, "Number of events" with it, and
// the row needs no sideways scroll for it.
TEST_P(EventPaneCount, ACountOfUpToSevenDigitsShowsWholeWithoutASidewaysScroll) {
    const CountCase& c = GetParam();
    QWidget* boxes = Child<QGroupBox>("GroupBox1")->parentWidget();
    QAbstractScrollArea* row = nullptr;
    for (QAbstractScrollArea* area : Pane.findChildren<QAbstractScrollArea*>())
        if (area->isAncestorOf(boxes)) row = area;
    ASSERT_NE(row, nullptr);
    QScrollBar* sideways = row->horizontalScrollBar();
    auto settle = [] {
        for (int pass = 0; pass < 10; ++pass)
            QCoreApplication::processEvents();
    };
    const QMargins margins = Pane.layout()->contentsMargins();
    Pane.resize(margins.left() + boxes->minimumSizeHint().width() + margins.right(), 500);
    Pane.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Pane));
    settle();
    ASSERT_FALSE(sideways->isVisible()) << "the row does not fit before any count";

    if (c.FromFile) {
        AddDoorEvents(Scene, c.Count);
        Show(Scene.Unit);
        ASSERT_EQ(Pane.Rows().size(), c.Count);
    } else {
        Show(Scene.Unit);
        Pane.WMRefreshProgress(c.Count, true);
    }
    settle();

    QLabel* caption = Child<QLabel>("Label1");
    QLabel* count = Child<QLabel>("lblEventNumber");
    EXPECT_EQ(caption->text(), "Number of events");
    EXPECT_EQ(count->text(), QString::number(c.Count));
    EXPECT_FALSE(sideways->isVisible());
    EXPECT_EQ(sideways->maximum(), 0);
    for (QLabel* label : {caption, count}) {
        const QRect shown(label->mapTo(row->viewport(), QPoint(0, 0)), label->size());
        EXPECT_TRUE(row->viewport()->rect().contains(shown))
            << label->objectName().toStdString() << " is cut at the row's edge";
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()))
            << label->objectName().toStdString() << " is narrower than its text";
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, EventPaneCount,
                         ::testing::Values(CountCase{"One", 1, true},
                                           CountCase{"TenThousand", 10000, true},
                                           CountCase{"SevenDigits", 9999999, false}),
                         CaseName{});

// What a listing holds goes back to the system off the window's thread,
// and only when it was of real size: a pane that lists no unit any more (a
// group, a host or the summary is selected) has the event worker release
// and trim; a listing that frees much more than it takes trims on its own
// thread; with nothing held, or a reload that takes again what it freed,
// nothing is trimmed.
TEST(EventPaneMemory, GivenBackOffTheWindowThreadOnlyWhenHeld) {
    enum class TThen { SelectNone, SelectNoneTwice, Reload, OtherUnit };
    using TNames = std::vector<std::string>;
    struct TCase {
        const char* What;
        uint32_t Listed; // rows listed first; 0: the pane never lists
        TThen Then;
        TNames Trims; // the threads the trims ran on
    };
    for (const TCase& c :
         {TCase{"no unit with nothing listed", 0, TThen::SelectNone, {}},
          TCase{"no unit after a small listing", 5000, TThen::SelectNone, {}},
          TCase{"no unit after a large listing", 40000, TThen::SelectNone, {"EventWorker"}},
          TCase{"no unit twice after a large listing",
                40000,
                TThen::SelectNoneTwice,
                {"EventWorker"}},
          TCase{"a reload of a large listing", 40000, TThen::Reload, {}},
          TCase{"a small unit after a large one", 40000, TThen::OtherUnit, {"EventRefresh"}}}) {
        SCOPED_TRACE(c.What);
        ZoneGuard zone("UTC0");
        TEventScene scene;
        TTrimRecorder trims;
        trims.Attach(*scene.Worker);
        TfrmEvents pane;
        pane.SetEventWorker(scene.Worker);
        pane.SetUnixNow([] { return Now; });
        auto show = [&pane](std::shared_ptr<TDeviceNodeBase> node) {
            pane.SetNode(std::move(node));
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (pane.Busy() && std::chrono::steady_clock::now() < deadline)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            ASSERT_FALSE(pane.Busy());
        };
        if (c.Listed > 0) {
            AddDoorEvents(scene, c.Listed);
            show(scene.Unit);
            ASSERT_EQ(pane.Rows().size(), c.Listed);
        }
        switch (c.Then) {
        case TThen::SelectNoneTwice:
            pane.SetNode(nullptr);
            [[fallthrough]];
        case TThen::SelectNone:
            pane.SetNode(nullptr);
            break;
        case TThen::Reload:
            show(scene.Unit);
            ASSERT_EQ(pane.Rows().size(), c.Listed);
            break;
        case TThen::OtherUnit: {
            std::shared_ptr<TDeviceNode> other =
                DataTree->FindOrAddDevice(scene.Host.get(), 1, 0x24);
            AddDoorEvents(scene, 100, 0x0124, EventFilePath(3, "North", other->GetLocationText()));
            show(other);
            ASSERT_EQ(pane.Rows().size(), 100u);
            break;
        }
        }
        // The listing's thread ends before the pane's next listing; the
        // worker's stop serves whatever was asked of it.
        pane.StopRefresh();
        scene.Worker->Stop();
        EXPECT_EQ(trims.Threads(), c.Trims);
    }
}

TEST_F(EventPane, EnterAppliesAnUnchangedFilterAndClearKeepsTheSpan) {
    AddUnitEvents(Scene, 3);
    Show(Scene.Unit);
    QTest::keyClick(Child<QLineEdit>("FilterStr2"), Qt::Key_Return);
    EXPECT_TRUE(Pane.Busy());
    WaitIdle();

    Child<QComboBox>("m_TimeLimitCombo")->setCurrentIndex(2);
    Click("btnApply");
    WaitIdle();
    uint16_t applied = Pane.AppliedHash();
    EXPECT_TRUE(Child<QPushButton>("btnClear")->isEnabled());
    Click("btnClear");
    EXPECT_FALSE(Pane.Busy());
    EXPECT_EQ(Child<QComboBox>("m_TimeLimitCombo")->currentIndex(), 2);
    EXPECT_EQ(Pane.AppliedHash(), applied);
}

TEST_F(EventPane, SubDeviceListsItsOwnSystem) {
    for (uint32_t fu : {1u, 2u, 4u, 2u})
        Scene.Add(static_cast<uint32_t>(Now - 60 * fu), CodePower, {UnitByte(fu)});
    Pane.SetNode(Scene.Sub);
    QComboBox* units = Child<QComboBox>("m_FuCombo");
    EXPECT_FALSE(units->isEnabled());
    EXPECT_EQ(units->count(), 1);
    EXPECT_EQ(units->currentText(), "SYS#2");
    WaitIdle();
    EXPECT_EQ(Fus(), (std::vector<uint32_t>{2, 2}));
    EXPECT_EQ(Status(), "Filtered");
    EXPECT_FALSE(units->isEnabled());

    // Back on the device, every unit is listed again.
    Show(Scene.Unit);
    EXPECT_TRUE(units->isEnabled());
    EXPECT_EQ(Pane.Rows().size(), 4u);
}

TEST_F(EventPane, ExportWritesTheListedRows) {
    TMessageBoxRecorder boxes;
    AddUnitEvents(Scene, 25);
    Show(Scene.Unit);
    const std::string path = Scene.Root + "/events.txt";
    Pane.SetSaveDialog([&](QWidget*) { return QString::fromStdString(path); });
    Click("btnExport");
    EXPECT_TRUE(boxes.Shown.empty());

    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(lines.size(), 5u + 25u);
    EXPECT_EQ(lines[0], "Events export file");
    EXPECT_EQ(lines[1], "Creation date: 2024-01-01 01:00:00\tHostname: North");
    EXPECT_EQ(lines[2], "Device: 10303.LineUnit-" + PackedDateToStr(0x1A2F) + "-beef");
    EXPECT_EQ(lines[3], "Event filter: Events of last day");
    EXPECT_EQ(lines[4], std::string(140, '-'));
    for (int i = 0; i < 25; ++i) {
        QStringList row = Pane.ListData(i);
        EXPECT_EQ(lines[5 + static_cast<size_t>(i)],
                  (row[1] + "\t" + row[2] + "\t" + row[3]).toStdString());
    }

    // Cancelled: nothing; a folder that is not there: the box, no file.
    Pane.SetSaveDialog([](QWidget*) { return QString(); });
    Click("btnExport");
    EXPECT_TRUE(boxes.Shown.empty());
    Pane.SetSaveDialog([&](QWidget*) { return QString::fromStdString(Scene.Root + "/no/x.txt"); });
    SetApplicationTitle("Corvane v1.2.3.4");
    Click("btnExport");
    SetApplicationTitle(QString());
    ASSERT_EQ(boxes.Shown.size(), 1u);
    EXPECT_EQ(boxes.Shown[0].Text, "Cannot create export file");
    EXPECT_EQ(boxes.Shown[0].Caption, "Corvane v1.2.3.4");
    EXPECT_FALSE(fs::exists(Scene.Root + "/no"));
}

TEST_F(EventPane, RefreshWhileAListingRuns) {
    // One event every 10 s: the last day holds 8640, the year all 30000.
    for (uint32_t i = 0; i < 30000; ++i)
        Scene.Add(static_cast<uint32_t>(Now - 10 * (i + 1)), CodeDoor);
    // The first listing is held after its first 1000 rows until it is told
    // to stop, so Enter meets it still running.
    platform::Event held(true, false);
    std::atomic<int> listings{0};
    std::atomic<bool> stoppedWhileHeld{false};
    Pane.SetRefreshGate([&](platform::Event& stop) {
        if (listings.fetch_add(1) != 0) return;
        held.Set();
        stoppedWhileHeld = stop.Wait(30000);
    });
    Pane.SetNode(Scene.Unit);
    ASSERT_TRUE(held.Wait(30000));
    EXPECT_TRUE(Pane.Busy());
    Child<QComboBox>("m_TimeLimitCombo")->setCurrentIndex(5);
    QTest::keyClick(Child<QLineEdit>("FilterStr1"), Qt::Key_Return);
    EXPECT_TRUE(stoppedWhileHeld) << "Enter came after the first listing had ended";
    WaitIdle();
    ASSERT_EQ(Pane.Rows().size(), 30000u);
    EXPECT_EQ(Text("lblEventNumber"), "30000");
    EXPECT_EQ(Child<QTableView>("List")->model()->rowCount(), 30000);
    for (size_t i = 0; i < Pane.Rows().size(); ++i)
        ASSERT_EQ(Pane.Rows()[i].Time, static_cast<uint32_t>(Now - 10 * (i + 1))) << i;

    // A node taken away mid-listing leaves the list empty.
    Pane.SetNode(Scene.Unit);
    Pane.SetNode(nullptr);
    QCoreApplication::processEvents();
    EXPECT_EQ(Child<QTableView>("List")->model()->rowCount(), 0);
}

class EventPaneWithWorker : public EventPane {
protected:
    EventPaneWithWorker() : EventPane(20) {}
};

TEST_F(EventPaneWithWorker, ClearEventsRemovesTheFileAndTheWorkerGoesOn) {
    TMessageBoxRecorder boxes;
    AddUnitEvents(Scene, 12);
    Show(Scene.Unit);
    ASSERT_EQ(Pane.Rows().size(), 12u);

    boxes.Answers.push_back(QMessageBox::No);
    Click("btnClearEvents");
    EXPECT_FALSE(Pane.Busy());
    EXPECT_TRUE(fs::exists(Scene.UnitFile));

    boxes.Answers.push_back(QMessageBox::Yes);
    Click("btnClearEvents");
    ASSERT_EQ(boxes.Shown.size(), 2u);
    EXPECT_EQ(boxes.Shown[1].Text,
              "Are you sure you want to delete all events of the selected device ?");
    EXPECT_EQ(Status(), "Deleting");
    WaitIdle();
    EXPECT_FALSE(fs::exists(Scene.UnitFile));
    EXPECT_EQ(Status(), "Counted");
    EXPECT_TRUE(Pane.Rows().empty());

    // The worker keeps writing the unit's new events.
    Scene.Worker->AddEvent(MakeFrame(static_cast<uint32_t>(Now - 5), 0x0123, CodeDoor),
                           *Scene.Host);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(Scene.UnitFile) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Click("btnRefresh");
    WaitIdle();
    EXPECT_EQ(Pane.Rows().size(), 1u);
}

// "Clear events" on a sub-device takes only what its pane lists: its own
// system's frames and rows. The parent's and the other systems' stay.
TEST_F(EventPaneWithWorker, ClearEventsOfASubDeviceKeepsTheOtherSystems) {
    TMessageBoxRecorder boxes;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((Scene.Root + "/trelm.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE events (id INTEGER PRIMARY KEY, host INTEGER, position "
                           "INTEGER, code INTEGER, edate INTEGER, data BLOB, fu INTEGER)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const std::string position = std::to_string(Scene.Unit->GetPosition());
    for (int fu : {1, 2, 4, 2, 0})
        sqlite3_exec(db,
                     ("INSERT INTO events(host, position, code, edate, fu) VALUES(3, " + position +
                      ", 10, 0, " + std::to_string(fu) + ")")
                         .c_str(),
                     nullptr, nullptr, nullptr);
    auto rowsOf = [&](const std::string& where) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, ("SELECT count(*) FROM events WHERE " + where).c_str(), -1, &st,
                           nullptr);
        sqlite3_step(st);
        const int n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return n;
    };
    DbHandle = db;
    struct TDbReset {
        ~TDbReset() { DbHandle = nullptr; }
    } dbReset;

    for (uint32_t fu : {1u, 2u, 4u, 2u})
        Scene.Add(static_cast<uint32_t>(Now - 60 * fu), CodePower, {UnitByte(fu)});
    Scene.Add(static_cast<uint32_t>(Now - 30), CodeDoor);
    Show(Scene.Sub);
    ASSERT_EQ(Fus(), (std::vector<uint32_t>{2, 2}));

    boxes.Answers.push_back(QMessageBox::Yes);
    Click("btnClearEvents");
    WaitIdle();
    EXPECT_EQ(Status(), "Filtered");
    EXPECT_TRUE(Pane.Rows().empty());
    EXPECT_EQ(rowsOf("fu=2"), 0);
    EXPECT_EQ(rowsOf("fu<>2"), 3);

    Show(Scene.Unit);
    EXPECT_EQ(Fus(), (std::vector<uint32_t>{0, 1, 4}));
    Pane.SetNode(nullptr);
    Scene.Worker->Stop();
    sqlite3_close(db);
}

#include "CaseName.h"
#include "SurfaceControls.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

namespace {

class SurfaceControlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Host.resize(400, 300);
        Host.show();
        Host.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&Host));
    }

    QWidget Host;
};

// Bounding box of the pixels near one colour (text is anti-aliased).
QRect PixelsOf(const QImage& image, const QColor& color) {
    QRect box;
    auto near = [](int a, int b) { return std::abs(a - b) < 100; };
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (near(c.red(), color.red()) && near(c.green(), color.green()) &&
                near(c.blue(), color.blue()))
                box |= QRect(x, y, 1, 1);
        }
    return box;
}

TEST(SurfaceColorTest, ColourWords) {
    EXPECT_EQ(ColorFromWord(0x0080FF), QColor(0xFF, 0x80, 0x00));
    EXPECT_EQ(ColorFromWord(clBtnFace), QApplication::palette().color(QPalette::Button));
    EXPECT_EQ(ColorFromWord(clWindow), QApplication::palette().color(QPalette::Base));
    EXPECT_EQ(ColorFromWord(clNone).alpha(), 0);
    const QFont font = StyledFont(QFont(), StyleBold | StyleStrikeOut);
    EXPECT_TRUE(font.bold());
    EXPECT_TRUE(font.strikeOut());
    EXPECT_FALSE(font.italic());
}

TEST_F(SurfaceControlsTest, PanelDrawsFrameFillAndCentredCaption) {
    auto* panel = new TIniPanel(&Host);
    panel->setGeometry(10, 10, 120, 30);
    panel->BrushColor = 0x00FF00;
    panel->PenColor = 0x000000;
    panel->FontColor = 0x0000FF;
    panel->setText("MMMM");
    panel->show();
    const QImage image = panel->grab().toImage();
    EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::black));
    EXPECT_EQ(image.pixelColor(119, 29), QColor(Qt::black));
    EXPECT_EQ(image.pixelColor(3, 3), QColor(0, 255, 0));
    const QRect text = PixelsOf(image, QColor(255, 0, 0));
    ASSERT_FALSE(text.isEmpty());
    EXPECT_NEAR(text.center().x(), 60, 3);
    EXPECT_NEAR(text.center().y(), 15, 4);
}

TEST_F(SurfaceControlsTest, PanelClipsAWideCaptionInsideTheFrame) {
    auto* panel = new TIniPanel(&Host);
    panel->setGeometry(10, 10, 20, 20);
    panel->PenColor = 0x000000;
    panel->FontColor = 0x0000FF;
    panel->setText("WWWWWWWWWWWWWWWW");
    panel->show();
    const QImage image = panel->grab().toImage();
    for (int y = 0; y < 20; ++y) {
        EXPECT_EQ(image.pixelColor(0, y), QColor(Qt::black)) << y;
        EXPECT_EQ(image.pixelColor(19, y), QColor(Qt::black)) << y;
    }
    EXPECT_FALSE(PixelsOf(image, QColor(255, 0, 0)).isEmpty());
}

TEST_F(SurfaceControlsTest, ComboEditPartShowsTheValueInItsColours) {
    auto* combo = new TIniComboBox(&Host);
    combo->setGeometry(10, 10, 150, 26);
    combo->addItems({"OFF", "ON"});
    combo->setCurrentIndex(-1);
    combo->ValueText = "MINOR";
    combo->ValueColor = 0x00FFFF;
    combo->ValueFontColor = 0x0000FF;
    combo->show();
    const QImage image = combo->grab().toImage();
    EXPECT_FALSE(PixelsOf(image, QColor(255, 255, 0)).isEmpty());
    EXPECT_FALSE(PixelsOf(image, QColor(255, 0, 0)).isEmpty());
}

TEST_F(SurfaceControlsTest, ComboDisplaysAgainAfterTheListCloses) {
    auto* combo = new TIniComboBox(&Host);
    combo->setGeometry(10, 10, 150, 26);
    combo->addItems({"OFF", "ON"});
    combo->show();
    int displays = 0;
    combo->OnDisplay = [&](int) { ++displays; };
    combo->setFocus();
    combo->showPopup();
    ASSERT_TRUE(combo->PopupOpen());
    combo->RunDisplay();
    EXPECT_EQ(displays, 0);
    combo->hidePopup();
    EXPECT_FALSE(combo->hasFocus());
    EXPECT_TRUE(QTest::qWaitFor([&] { return displays == 1; }, 2000));
}

// Where the switch box sits, and whether the operator opened its list
// before it closed.
struct TListCloseCase {
    const char* Name;
    bool InGroupBox;
    bool Opened;
};

void PrintTo(const TListCloseCase& c, std::ostream* out) {
    *out << c.Name;
}

class ComboFocusTest : public SurfaceControlsTest,
                       public ::testing::WithParamInterface<TListCloseCase> {};

// A list the operator opened and closed hands the keyboard to the box's
// parent, a group box too; a close the toolkit makes by itself (the box
// hidden, disabled, set up again) leaves the keyboard where it is, here in
// an edit beside the surface, as the tree would be.
TEST_P(ComboFocusTest, OnlyAListTheOperatorOpenedHandsTheKeyboardToTheParent) {
    const TListCloseCase& c = GetParam();
    QWidget* parent = &Host;
    if (c.InGroupBox) {
        auto* group = new TSurfaceGroupBox(&Host);
        group->setGeometry(5, 5, 300, 120);
        group->show();
        parent = group;
    }
    auto* combo = new TIniComboBox(parent);
    combo->setGeometry(10, 30, 150, 26);
    combo->addItems({"OFF", "ON"});
    combo->show();
    auto* outside = new QLineEdit(&Host);
    outside->setGeometry(10, 200, 100, 24);
    outside->show();
    if (c.Opened) {
        combo->setFocus();
        combo->showPopup();
        ASSERT_TRUE(combo->PopupOpen());
        combo->hidePopup();
        EXPECT_FALSE(combo->hasFocus());
        EXPECT_TRUE(parent->hasFocus());
        return;
    }
    outside->setFocus();
    ASSERT_TRUE(outside->hasFocus());
    combo->hidePopup();
    combo->setEnabled(false);
    combo->setEnabled(true);
    combo->hide();
    combo->show();
    combo->clear();
    combo->addItems({"A", "B"});
    EXPECT_TRUE(outside->hasFocus());
}

INSTANTIATE_TEST_SUITE_P(Parents, ComboFocusTest,
                         ::testing::Values(TListCloseCase{"PlainOpened", false, true},
                                           TListCloseCase{"GroupBoxOpened", true, true},
                                           TListCloseCase{"PlainNeverOpened", false, false},
                                           TListCloseCase{"GroupBoxNeverOpened", true, false}),
                         CaseName{});

// A switch box on a group box of the surface, with an edit beside the
// surface (as the tree would be) to put the keyboard elsewhere.
class ComboListTest : public SurfaceControlsTest {
protected:
    void SetUp() override {
        SurfaceControlsTest::SetUp();
        Group = new TSurfaceGroupBox(&Host);
        Group->setGeometry(5, 5, 300, 120);
        Combo = new TIniComboBox(Group);
        Combo->setGeometry(10, 30, 150, 26);
        Combo->OnDisplay = [this](int) { ++Displays; };
        Outside = new QLineEdit(&Host);
        Outside->setGeometry(10, 200, 100, 24);
        Group->show();
        Combo->show();
        Outside->show();
    }

    // What the operator's click on the box does: the list opens when the
    // box has entries.
    void Click() { QTest::mouseClick(Combo, Qt::LeftButton, {}, Combo->rect().center()); }
    QWidget* List() const { return Combo->view()->window(); }

    TSurfaceGroupBox* Group = nullptr;
    TIniComboBox* Combo = nullptr;
    QLineEdit* Outside = nullptr;
    int Displays = 0;
};

// A box without entries opens no list: it goes on showing the unit's value,
// and once disabled or hidden it never hands the keyboard to its group box.
TEST_F(ComboListTest, AClickOnABoxWithoutEntriesOpensNothing) {
    Click();
    ASSERT_TRUE(Combo->hasFocus());
    EXPECT_FALSE(Combo->PopupOpen());
    EXPECT_FALSE(List()->isVisible());
    Combo->RunDisplay();
    EXPECT_EQ(Displays, 1);

    Outside->setFocus();
    Combo->setEnabled(false);
    EXPECT_TRUE(Outside->hasFocus());
    Combo->setEnabled(true);
    Combo->hide();
    EXPECT_TRUE(Outside->hasFocus());
}

// Another window that becomes active (a message box) closes the open list
// by itself: the box counts it closed then, shows the unit's value again and
// keeps the keyboard; disabled or hidden later, it hands it to nobody.
TEST_F(ComboListTest, AListClosedByAnotherWindowIsClosedForTheBox) {
    Combo->addItems({"OFF", "ON"});
    Click();
    ASSERT_TRUE(List()->isVisible());
    ASSERT_TRUE(Combo->PopupOpen());
    Combo->RunDisplay();
    ASSERT_EQ(Displays, 0);

    QWidget other;
    other.resize(200, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    EXPECT_FALSE(List()->isVisible());
    EXPECT_FALSE(Combo->PopupOpen());
    EXPECT_GE(Displays, 1) << "the unit's value shows again";
    const int displays = Displays;
    Combo->RunDisplay();
    EXPECT_EQ(Displays, displays + 1);
    EXPECT_EQ(Host.focusWidget(), Combo);

    other.close();
    Host.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Host));
    EXPECT_TRUE(Combo->hasFocus());
    Combo->setEnabled(false);
    EXPECT_FALSE(Group->hasFocus());
    Combo->setEnabled(true);
    Outside->setFocus();
    Combo->hide();
    EXPECT_TRUE(Outside->hasFocus());
}

TEST_F(SurfaceControlsTest, DisplayEditRunsOnlyWithoutFocus) {
    auto* edit = new TIniDispEdit(&Host);
    auto* other = new QLineEdit(&Host);
    edit->show();
    other->show();
    int displays = 0;
    edit->OnDisplay = [&](int tag) {
        EXPECT_EQ(tag, 7);
        ++displays;
    };
    edit->Tag = 7;
    edit->setFocus();
    edit->RunDisplay();
    EXPECT_EQ(displays, 0);
    other->setFocus();
    EXPECT_EQ(displays, 1);
    edit->RunDisplay();
    EXPECT_EQ(displays, 2);
}

} // namespace

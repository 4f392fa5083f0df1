/*
 * Exercises TfrmDeviceSurface from start to finish. LoadSurfaceText parses an INI-like description
 * into Entries, string sections and per-page offset tables. A TDeviceNode is then attached, its
 * byte image is written with WriteData and flagged through Updated, and RefreshValues pushes the
 * image into the controls. Later groups check how per-page offsets become read runs for a maximum
 * run length, how tab changes swap the runs registered with a TDeviceMonitor, and how a scripted
 * unit is polled over loopback. Each test loads first, then calls SetDevice, then supplies data
 * and refreshes, and SetDevice(nullptr) detaches; a seeded run of random descriptions ends the
 * file.
 */
#include "DeviceSurface.h"

#include "Clock.h"
#include "DeviceMonitor.h"
#include "MStruct.h"
#include "PolledHostRig.h"
#include "SurfaceControls.h"
#include "SurfaceLoad.h"
#include "connection.h"
#include "datatree.h"

#include <QLabel>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Two string sections, one page with one group box.
const std::string Base = R"(
* a description for the tests
[ALARM]
0=Normal,OK,clGreen,clWhite
1=Minor,MINOR,$0080FF,,,BOLD
[SWITCH]
0=Off,OFF
1=On,ON
2=Auto,AUTO
[PAGECONTROL]
Ignored=1
[EVENTSTR]
0=x
[ENTRY]
TYP=ETABSHEET
NAME=Main
CAPTION=Main
STRSECTION=ALARM
OFFS=0
[ENTRY]
TYP=EGROUPBOX
NAME=G1
PAGENUM=Main
CAPTION=Group
DIM=5,5,600,400
)";
// Base yields exactly two entries, tab sheet Main and group box G1, so entries added by a test
// start at this index.
constexpr size_t BaseEntries = 2;

// A panel placed in G1 at 10,10 with size 80x20; the given keys follow, and a newline is appended
// so an empty string still ends the section.
std::string Panel(const std::string& keys) {
    return "[ENTRY]\nTYP=EPANEL\nGROUPNUM=G1\nDIM=10,10,80,20\n" + keys + "\n";
}

// Entry builds a bare entry of type typ; unlike Panel, it gives no group and no placement unless
// keys supply them.
std::string Entry(const std::string& typ, const std::string& keys) {
    return "[ENTRY]\nTYP=" + typ + "\n" + keys + "\n";
}

// Keeps every status line, with its panel number, that the surface posts to the main form;
// progress reports are dropped.
class RecordingSink : public IMainFormSink {
public:
    void StatusText(uint16_t panel, std::string text) override {
        Lines.emplace_back(panel, std::move(text));
    }
    void Progress(uint16_t, int32_t) override {}
    std::vector<std::pair<uint16_t, std::string>> Lines;
};

class DeviceSurfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The side-panel choice is shared between surfaces, and one test turns it off, so each
        // test starts with it shown.
        TrelmBoxVisible = 1;
        Host.resize(900, 700);
        Host.show();
        Host.activateWindow();
        // The focus tests need an active window, because setFocus has no effect on an inactive
        // one.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&Host));
        Surface = new TfrmDeviceSurface(&Host);
        // At 96 dpi, DIM values map one to one onto pixels (see the placement test below).
        Surface->SetLogicalDpi(96);
        // The manual clock lets the staleness test move time forward by exact milliseconds.
        Surface->SetClock(Clock);
    }

    bool Load(const std::string& extra) { return LoadSurfaceText(*Surface, Base + extra); }

    std::shared_ptr<TDeviceNode> Attach() {
        // Every Attach creates a new node in Tree, so no image or flags carry over from a previous
        // attach.
        Node = TNodeBase::New<TDeviceNode>(Tree);
        Surface->SetDevice(Node);
        return Node;
    }

    // Bytes as the monitor would bring them, then one refresh.
    void Arrive(uint32_t offset, std::vector<uint8_t> bytes) {
        // A failing write would make the value checks meaningless, so it stops the test.
        ASSERT_TRUE(Node->WriteData(offset, bytes));
        // Updated marks the image as new; RefreshValues then reads it into the controls.
        Node->Updated = 1;
        Surface->RefreshValues();
    }

    const TComponentInfo& Last() const { return Surface->Entries.back(); }
    template <typename T> T* LastControl() const { return dynamic_cast<T*>(Last().Control); }
    QString PanelText(size_t index) const {
        // Throws through at() for a bad index, and crashes on the cast if that entry is not a
        // TIniPanel.
        return dynamic_cast<TIniPanel*>(Surface->Entries.at(index).Control)->text();
    }

    QWidget Host;
    TfrmDeviceSurface* Surface = nullptr;
    platform::ManualClock Clock;
    std::shared_ptr<TTreeContext> Tree = MakeTreeContext();
    std::shared_ptr<TDeviceNode> Node;
};

// One row of the load table; Entries is checked only when Loads is true.
struct LoadCase {
    const char* Name;
    std::string Extra;
    bool Loads;
    size_t Entries; // entries after a successful load
};

// Each row appends text to Base and states whether the whole description loads. Rows loading with
// BaseEntries entries show an entry being skipped rather than failing the load. Examples are
// ELABEL, a tab or group caption starting with a digit, a group or page control without PAGENUM,
// and a panel whose GROUPNUM is missing or unknown.
TEST_F(DeviceSurfaceTest, FailureTable) {
    const std::string check = "GROUPNUM=G1\nDIM=1,1,10,10\n";
    // Offsets must fit in 0..65535: OFFS=65535,1 loads, but 65535,2 fails. An 80-byte system table
    // fits at 65456 (65456+80 = 65536) but not at 65500. Input controls need a real group, while
    // panels only fail when GROUPNUM names a non-group. Combo boxes tolerate an unknown STRSECTION
    // or a bad OFFS0, and EEDIT tolerates a bad COMMAND where EDISPEDIT fails. A broken header
    // fails only when entries follow it.
    const std::vector<LoadCase> cases{
        {"base", "", true, BaseEntries},
        {"typ missing", "[ENTRY]\nNAME=x\n", false, 0},
        {"typ other", Entry("ELABEL", "NAME=x"), true, BaseEntries},
        {"tab without name", Entry("ETABSHEET", "CAPTION=P"), false, 0},
        {"tab name used", Entry("ETABSHEET", "NAME=Main"), false, 0},
        {"group name used", Entry("EGROUPBOX", "NAME=G1\nPAGENUM=Main\nDIM=1,1,1,1"), false, 0},
        {"value entry names repeat", Panel("NAME=G1") + Panel("NAME=G1"), true, BaseEntries + 2},
        {"panel strsection unknown", Panel("STRSECTION=NOPE"), false, 0},
        {"panel index no integer", Panel("INDEX=abc"), false, 0},
        {"panel offs no integer", Panel("OFFS=abc"), false, 0},
        {"panel offset too far", Panel("OFFS=65535,2"), false, 0},
        {"panel last offset", Panel("OFFS=65535,1"), true, BaseEntries + 1},
        {"panel offsn empty", Panel("OFFS0="), false, 0},
        {"panel offsn too far", Panel("OFFS0=65536"), false, 0},
        {"allow no integer", Panel("ALLOW=all"), true, BaseEntries + 1},
        {"system without sysinfo2at", Entry("ETABSHEET", "SYSTEM=1"), true, BaseEntries},
        {"system table", Entry("ETABSHEET", "SYSTEM=1\nSYSINFO2AT=65456"), true, BaseEntries},
        {"system table too far", Entry("ETABSHEET", "SYSTEM=1\nSYSINFO2AT=65500"), false, 0},
        {"system no integer", Entry("ETABSHEET", "SYSTEM=one\nSYSINFO2AT=5"), false, 0},
        {"tab caption digit", Entry("ETABSHEET", "NAME=P2\nCAPTION=1Hidden"), true, BaseEntries},
        {"group caption digit",
         Entry("EGROUPBOX", "NAME=G2\nPAGENUM=Main\nCAPTION=0x\nDIM=1,1,1,1"), true, BaseEntries},
        {"group pagenum missing", Entry("EGROUPBOX", "NAME=G2\nDIM=1,1,1,1"), true, BaseEntries},
        {"group pagenum unknown", Entry("EGROUPBOX", "NAME=G2\nPAGENUM=X\nDIM=1,1,1,1"), false, 0},
        {"group pagenum case", Entry("EGROUPBOX", "NAME=G2\nPAGENUM=MAIN\nDIM=1,1,1,1"), false, 0},
        {"group pagenum not a page", Entry("EGROUPBOX", "NAME=G2\nPAGENUM=G1\nDIM=1,1,1,1"), false,
         0},
        {"pagecontrol pagenum missing", Entry("EPAGECONTROL", "NAME=PC\nDIM=1,1,1,1"), true,
         BaseEntries},
        {"pagecontrol caption digit",
         Entry("EPAGECONTROL", "NAME=PC\nCAPTION=2\nPAGENUM=Main\nDIM=1,1,1,1"), true, BaseEntries},
        {"pagecontrol pagenum unknown", Entry("EPAGECONTROL", "NAME=PC\nPAGENUM=X\nDIM=1,1,1,1"),
         false, 0},
        {"placement incomplete", "[ENTRY]\nTYP=EPANEL\nGROUPNUM=G1\nLEFT=1\nTOP=1\nWIDTH=1\n",
         false, 0},
        {"placement keys", "[ENTRY]\nTYP=EPANEL\nGROUPNUM=G1\nLEFT=1\nTOP=1\nWIDTH=1\nHEIGHT=$A\n",
         true, BaseEntries + 1},
        {"dim empty", "[ENTRY]\nTYP=EPANEL\nGROUPNUM=G1\nDIM=\n", false, 0},
        {"dim unreadable", "[ENTRY]\nTYP=EPANEL\nGROUPNUM=G1\nDIM=1,x\n", false, 0},
        {"panel groupnum missing", Entry("EPANEL", "DIM=1,1,1,1"), true, BaseEntries},
        {"panel groupnum unknown", Entry("EPANEL", "GROUPNUM=X\nDIM=1,1,1,1"), true, BaseEntries},
        {"panel groupnum not a group", Entry("EPANEL", "GROUPNUM=Main\nDIM=1,1,1,1"), false, 0},
        {"checkbox groupnum missing", Entry("ECHECKBOX", "DIM=1,1,1,1"), false, 0},
        {"combo groupnum unknown", Entry("ECOMBOSWITCH", "GROUPNUM=X\nDIM=1,1,1,1"), false, 0},
        {"button groupnum not a group", Entry("ESPEEDBUTTON", "GROUPNUM=Main\nDIM=1,1,1,1"), false,
         0},
        {"edit groupnum missing", Entry("EEDIT", "DIM=1,1,1,1"), false, 0},
        {"dispedit groupnum missing", Entry("EDISPEDIT", "DIM=1,1,1,1"), false, 0},
        {"checkbox strsection unknown", Entry("ECHECKBOX", check + "STRSECTION=NOPE"), false, 0},
        {"button index no integer", Entry("ESPEEDBUTTON", check + "INDEX=?"), false, 0},
        {"edit offsn no integer", Entry("EEDIT", check + "OFFS0=x"), false, 0},
        {"combo strsection unknown", Entry("ECOMBOSWITCH", check + "STRSECTION=NOPE"), true,
         BaseEntries + 1},
        {"combo offsn no integer", Entry("ECOMBOSWITCH", check + "OFFS0=x"), true, BaseEntries + 1},
        {"combo offs no integer", Entry("ECOMBOSWITCH", check + "OFFS=x"), false, 0},
        {"combo offs too far", Entry("ECOMBOSWITCH", check + "OFFS=70000"), false, 0},
        {"combo placement", Entry("ECOMBOSWITCH", "GROUPNUM=G1\nDIM=q"), false, 0},
        {"dispedit bad command", Entry("EDISPEDIT", check + "COMMAND=1,300"), false, 0},
        {"edit bad command", Entry("EEDIT", check + "COMMAND=1,300"), true, BaseEntries + 1},
        {"toggle without down bytes", Entry("ESPEEDBUTTON", check + "SWITCHDOWN=A\nSWITCHUP=B,1"),
         false, 0},
        {"string section twice", "[ALARM]\n0=a\n", false, 0},
        {"string key no integer", "[NEW]\nzero=a\n", false, 0},
        {"broken header", "[BROKEN\n" + Panel(""), false, 0},
        {"broken last header", "[BROKEN", true, BaseEntries},
    };
    // Each row gets its own surface, so a half-built failed load cannot leak into the next row.
    for (const LoadCase& c : cases) {
        auto* surface = new TfrmDeviceSurface(&Host);
        surface->SetLogicalDpi(96);
        EXPECT_EQ(LoadSurfaceText(*surface, Base + c.Extra), c.Loads) << c.Name;
        if (c.Loads) {
            EXPECT_EQ(surface->Entries.size(), c.Entries) << c.Name;
        }
        delete surface;
    }
}

TEST_F(DeviceSurfaceTest, OffsetForms) {
    // A count after the comma lists that many offsets, and a count of 0 lists none. OFFS0, OFFS1
    // and so on are read until the first missing index, so OFFS2 without OFFS1 keeps only 7. When
    // OFFS is present, OFFSn keys are ignored.
    const std::vector<std::pair<std::string, std::vector<uint16_t>>> cases{
        {"OFFS=100,3", {100, 101, 102}}, {"OFFS=100", {100}},       {"OFFS=$10,0", {}},
        {"OFFS0=7\nOFFS1=3", {7, 3}},    {"OFFS0=7\nOFFS2=9", {7}}, {"OFFS=5\nOFFS0=9", {5}},
    };
    std::string text;
    for (const auto& [keys, expected] : cases)
        text += Panel(keys);
    ASSERT_TRUE(Load(text));
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(Surface->Entries[BaseEntries + i].Offsets, cases[i].second) << cases[i].first;
}

// Placements are scaled by dpi/96, with halves rounded to even. A DIM with three values reuses the
// width as the height, and LEFT/TOP/WIDTH/HEIGHT give the same rectangle as DIM.
TEST_F(DeviceSurfaceTest, PlacementScalesByDpiHalvesToEven) {
    const std::string text = Panel("") + Entry("EPANEL", "GROUPNUM=G1\nDIM=10,20,30") +
                             Entry("EPANEL", "GROUPNUM=G1\nLEFT=10\nTOP=3\nWIDTH=5\nHEIGHT=7");
    const std::vector<std::pair<double, std::vector<QRect>>> cases{
        {96, {QRect(10, 20, 30, 30), QRect(10, 3, 5, 7)}},
        {120, {QRect(12, 25, 38, 38), QRect(12, 4, 6, 9)}},
    };
    for (const auto& [dpi, rects] : cases) {
        auto* surface = new TfrmDeviceSurface(&Host);
        surface->SetLogicalDpi(dpi);
        ASSERT_TRUE(LoadSurfaceText(*surface, Base + text));
        ASSERT_EQ(surface->Entries.size(), BaseEntries + 3);
        EXPECT_EQ(surface->Entries[BaseEntries + 1].Control->geometry(), rects[0]) << dpi;
        EXPECT_EQ(surface->Entries[BaseEntries + 2].Control->geometry(), rects[1]) << dpi;
        delete surface;
    }
}

TEST(DeviceSurfaceCommandTest, Grammar) {
    TCommandInfo reset;
    // Surrounding blanks are trimmed. Text before the first comma is the caption, '|' starts a new
    // block, and $ marks hex, so $4 is 4.
    EXPECT_TRUE(TfrmDeviceSurface::ParseCommand(reset, " Reset,1,2|3,$4 "));
    EXPECT_EQ(reset.Caption, "Reset");
    EXPECT_EQ(reset.Blocks, (std::vector<TArrayOfByte>{{1, 2}, {3, 4}}));
    TCommandInfo off;
    EXPECT_TRUE(TfrmDeviceSurface::ParseCommand(off, "Off"));
    EXPECT_TRUE(off.Blocks.empty());
    TCommandInfo bad;
    // 300 does not fit in a byte, so parsing fails; the block parsed before that value is kept.
    EXPECT_FALSE(TfrmDeviceSurface::ParseCommand(bad, "x,1,300"));
    EXPECT_EQ(bad.Blocks, (std::vector<TArrayOfByte>{{1}}));
    TCommandInfo unlabelled;
    // An empty caption is allowed, and the quoted '7' yields the byte 7.
    EXPECT_TRUE(TfrmDeviceSurface::ParseCommand(unlabelled, ",5,6|'7'"));
    EXPECT_EQ(unlabelled.Caption, "");
    EXPECT_EQ(unlabelled.Blocks, (std::vector<TArrayOfByte>{{5, 6}, {7}}));
    TCommandInfo empty;
    // Text that is only blanks is rejected.
    EXPECT_FALSE(TfrmDeviceSurface::ParseCommand(empty, "  "));
}

// A group captioned Trelm goes to the side panel whatever its PAGENUM says. Groups placed after it
// on the same page move up by the side group's bottom edge; a tab sheet resets that shift.
TEST_F(DeviceSurfaceTest, SidePanelGroupShiftsTheFollowingGroups) {
    ASSERT_TRUE(
        Load(Entry("EGROUPBOX", "NAME=Side\nCAPTION=Trelm\nPAGENUM=nowhere\nDIM=10,100,200,40") +
             Entry("EPANEL", "GROUPNUM=Side\nDIM=1,1,20,20\nOFFS=900,2") +
             Entry("EGROUPBOX", "NAME=G2\nCAPTION=Next\nPAGENUM=Main\nDIM=10,150,100,30") +
             Panel("OFFS=800") + Entry("ETABSHEET", "NAME=P2\nCAPTION=Second") +
             Entry("EGROUPBOX", "NAME=G3\nPAGENUM=P2\nDIM=10,150,100,30")));
    auto* side = dynamic_cast<TSurfaceGroupBox*>(Surface->Entries[BaseEntries].Control);
    ASSERT_NE(side, nullptr);
    EXPECT_EQ(side->parentWidget(), Surface->trelmpanel);
    // The side group keeps its left edge, width and height, but its top becomes 5 inside
    // trelmpanel.
    EXPECT_EQ(side->geometry(), QRect(10, 5, 200, 40));
    EXPECT_EQ(Surface->trelmpanel->height(), 50);
    // G2's top moves from 150 to 10, which is 140 less: the side group's top (100) plus its height
    // (40).
    EXPECT_EQ(Surface->Entries[BaseEntries + 2].Control->y(), 10);
    // A tab sheet resets the shift.
    EXPECT_EQ(Surface->Entries.back().Control->y(), 150);
    // Side-panel values are read on every page, page values only on theirs.
    EXPECT_EQ(Surface->CommonOffsets, (TTabOffsets{0, 900, 901}));
    EXPECT_EQ(Surface->TabMem[0].Offsets, (TTabOffsets{0, 800, 900, 901}));
    EXPECT_EQ(Surface->TabMem[1].Offsets, (TTabOffsets{0, 900, 901}));
    EXPECT_EQ(Surface->MaxOffset, 901u);
}

TEST_F(DeviceSurfaceTest, InputEntriesKeepTheirCommands) {
    const std::string group = "GROUPNUM=G1\nDIM=1,1,60,20\n";
    // Eleven input entries in G1; the expectations below are checked by their index in this list.
    ASSERT_TRUE(Load(
        Entry("ECHECKBOX", group + "CAPTION=Enable\nCHECK=On,1,5\nUNCHECK=Off,1,6") +
        Entry("ECHECKBOX", group + "CHECK=On,1,5") +
        Entry("ECOMBOSWITCH", group + "DROPLISTSECTION=SWITCH\nSWITCH0=1\nSWITCH1=2|3\n"
                                      "SWITCH2=4\nLABELCAPTION=Mode") +
        Entry("ECOMBOSWITCH", group + "DROPLISTSECTION=switch\nSWITCH0=1\nSWITCH1=2\nSWITCH3=4") +
        Entry("ESPEEDBUTTON",
              group + "SWITCHDOWN=Config,255,255,1,0\nSWITCHUP=Config,255,255,0,0") +
        Entry("ESPEEDBUTTON", group + "SWITCHDOWN=Reset,7,1") +
        Entry("ESPEEDBUTTON", group + "SWITCHDOWN=A,1\nSWITCHUP=B") +
        Entry("EDISPEDIT", group + "SENDMODE=6\nCOMMAND=9,9\nLABELCAPTION=Date") +
        Entry("EDISPEDIT", group + "SENDMODE=6\nMASK=00:00\nCOMMAND=9") +
        Entry("EEDIT", group + "LENGTH=5\nPASSWORD= 1 ") +
        Entry("EDISPEDIT", group + "SENDMODE=x\nCOMMAND=1")));
    const auto& entries = Surface->Entries;
    const size_t b = BaseEntries;
    ASSERT_EQ(entries.size(), b + 11);
    // The checkbox has a CHECK and an UNCHECK command, and the second command holds the block 1,6.
    EXPECT_EQ(entries[b].Commands.size(), 2u);
    EXPECT_EQ(entries[b].Commands[1].Blocks, (std::vector<TArrayOfByte>{{1, 6}}));
    EXPECT_EQ(dynamic_cast<TIniCheckBox*>(entries[b].Control)->text(), "Enable");
    // OnDisplay is set only when the checkbox has both commands, as the next entry without UNCHECK
    // shows.
    EXPECT_TRUE(dynamic_cast<TEntryTag*>(entries[b].Control)->OnDisplay);
    EXPECT_EQ(entries[b + 1].Commands.size(), 1u);
    EXPECT_FALSE(dynamic_cast<TEntryTag*>(entries[b + 1].Control)->OnDisplay);

    auto* combo = dynamic_cast<TIniComboBox*>(entries[b + 2].Control);
    ASSERT_EQ(combo->count(), 3);
    // Combo items come from DROPLISTSECTION, shown by their second field, so item 2 reads AUTO. No
    // item is selected until data arrives.
    EXPECT_EQ(combo->itemText(2), "AUTO");
    EXPECT_EQ(combo->currentIndex(), -1);
    EXPECT_EQ(combo->accessibleName(), "Mode");
    // SWITCH1=2|3 becomes two blocks under command 1.
    EXPECT_EQ(entries[b + 2].Commands[1].Blocks, (std::vector<TArrayOfByte>{{2}, {3}}));
    // The section name is matched here in lower case. SWITCH3 is not read, because the SWITCHn
    // keys stop at the missing SWITCH2.
    EXPECT_EQ(entries[b + 3].Commands.size(), 2u);

    // The toggle whose commands start with 255,255 becomes the session button, and its index is
    // recorded.
    EXPECT_EQ(Surface->SessionButton, static_cast<int32_t>(b + 4));
    EXPECT_TRUE(dynamic_cast<TIniSpeedButton*>(entries[b + 4].Control)->isCheckable());
    auto* push = dynamic_cast<TIniSpeedButton*>(entries[b + 5].Control);
    EXPECT_EQ(push->text(), "Reset");
    // With only SWITCHDOWN, the button is a plain push button.
    EXPECT_FALSE(push->isCheckable());
    // A SWITCHUP without bytes adds no command, yet this entry still loads; compare the failing
    // toggle without down bytes in the table.
    EXPECT_EQ(entries[b + 6].Commands.size(), 1u);

    auto* date = dynamic_cast<TIniDispEdit*>(entries[b + 7].Control);
    // SENDMODE=6 gives a date mask and is also stored as StrSection; Tag holds the entry's own
    // index.
    EXPECT_TRUE(date->inputMask().startsWith("0000-00-00"));
    EXPECT_EQ(entries[b + 7].StrSection, 6);
    EXPECT_EQ(entries[b + 7].Commands.at(0).Blocks, (std::vector<TArrayOfByte>{{9, 9}}));
    EXPECT_EQ(date->Tag, static_cast<int>(b + 7));
    EXPECT_EQ(date->accessibleName(), "Date");
    // A MASK of 00:00 yields an input mask starting with 99:99.
    EXPECT_TRUE(dynamic_cast<QLineEdit*>(entries[b + 8].Control)->inputMask().startsWith("99:99"));
    auto* plain = dynamic_cast<TSurfaceMaskEdit*>(entries[b + 9].Control);
    // A plain EEDIT without a command is disabled and has Tag -1. LENGTH limits its text, and a
    // PASSWORD key, here with blanks around 1, switches to password echo.
    EXPECT_FALSE(plain->isEnabled());
    EXPECT_EQ(plain->Tag, -1);
    EXPECT_EQ(plain->maxLength(), 5);
    EXPECT_EQ(plain->echoMode(), QLineEdit::Password);
    // A SENDMODE that is not an integer leaves StrSection at 0.
    EXPECT_EQ(entries[b + 10].StrSection, 0);
}

TEST_F(DeviceSurfaceTest, SessionButtonFollowsTheControlHeldBit) {
    ASSERT_TRUE(
        Load(Entry("ESPEEDBUTTON", "GROUPNUM=G1\nDIM=1,1,60,20\nSWITCHDOWN=Open,255,255,1,0\n"
                                   "SWITCHUP=Close,255,255,0,0")));
    Node = TNodeBase::New<TDeviceNode>(Tree);
    // With the bit 0x40 set, the session button is shown pressed with its SWITCHUP caption; when
    // the bit is cleared, the next SetDevice shows it released with the SWITCHDOWN caption.
    Node->SetControlHeld(0x40);
    Surface->SetDevice(Node);
    auto* button = LastControl<TIniSpeedButton>();
    EXPECT_TRUE(button->isChecked());
    EXPECT_EQ(button->text(), "Close");
    Node->SetControlHeld(0);
    Surface->SetDevice(Node);
    EXPECT_FALSE(button->isChecked());
    EXPECT_EQ(button->text(), "Open");
}

TEST_F(DeviceSurfaceTest, TextsAreLatin1AndNamesAreTheForm) {
    ASSERT_TRUE(
        Load(Entry("ETABSHEET", "NAME=P2\nCAPTION=Temp \xB0") +
             Entry("EGROUPBOX", "NAME=G2\nPAGENUM=P2\nCAPTION=\xC4nderung\nDIM=1,1,50,50")));
    // Description text is read as Latin-1, so the byte \xB0 becomes U+00B0 rather than an invalid
    // UTF-8 sequence.
    EXPECT_EQ(Surface->m_Pages->tabText(1), QString::fromUtf8("Temp \u00B0"));
    EXPECT_EQ(dynamic_cast<QGroupBox*>(Surface->Entries.back().Control)->title(),
              QString::fromUtf8("\u00C4nderung"));
    // These object names must exist on the form, because other code and tests find the children by
    // them.
    for (const char* name : {"NoInfo", "monitorpanel", "trelmpanel", "m_Pages", "trelm"})
        EXPECT_NE(Surface->findChild<QWidget*>(name), nullptr) << name;
    EXPECT_EQ(Surface->NoInfo->text(), "Updated monitor informations are not available");
}

TEST_F(DeviceSurfaceTest, PanelOfWidthZeroIsALabel) {
    ASSERT_TRUE(Load(Entry("EPANEL", "GROUPNUM=G1\nDIM=100,10,0,20\nLABELCAPTION=Temperature") +
                     Panel("LABELCAPTION=Right\nLABELPOS=right")));
    // A panel of width 0 creates no entry, only its label, so just the second panel is counted.
    ASSERT_EQ(Surface->Entries.size(), BaseEntries + 1);
    // Entry 1 is group G1 from Base, which parents both labels.
    const QWidget* group = Surface->Entries[1].Control;
    std::vector<QString> labels;
    for (QLabel* label : group->findChildren<QLabel*>())
        if (!dynamic_cast<TIniPanel*>(label)) labels.push_back(label->text());
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Temperature"), labels.end());
    // The next panel's label stands right of it.
    const QWidget* panel = Surface->Entries.back().Control;
    std::vector<const QLabel*> right;
    for (const QLabel* label : group->findChildren<QLabel*>())
        if (!dynamic_cast<const TIniPanel*>(label) && label->text() == "Right")
            right.push_back(label);
    ASSERT_EQ(right.size(), 1u);
    // A right-hand label starts one pixel past the panel's right edge.
    EXPECT_EQ(right[0]->x(), panel->x() + panel->width() + 1);
}

// Every nature shown from one prepared image.
TEST_F(DeviceSurfaceTest, ValuesShownFromTheImage) {
    // One panel per nature, plus one input control of each kind, each placed on its own bytes of a
    // 67-byte image.
    ASSERT_TRUE(
        Load(Panel("NATURE=counter\nOFFS=10,2\nFORMAT=%.5d") +
             Panel("NATURE=SECCOUNTER\nOFFS=12,4") + Panel("NATURE=IP\nOFFS=16,4") +
             Panel("NATURE=MAC\nOFFS=20,8") + Panel("NATURE=HEXDUMP\nOFFS0=31\nOFFS1=30") +
             Panel("NATURE=STRING\nOFFS=40,8") + Panel("NATURE=STATUS\nSTRSECTION=ALARM\nOFFS=50") +
             Panel("NATURE=DATEW\nOFFS=52,2") + Panel("NATURE=DATETIME\nOFFS=56,4") +
             Panel("NATURE=FLOATVALUE\nOFFS=60\nINDEX=$C00000FF\nMULTIPLIER=0.5") +
             Panel("NATURE=other\nOFFS=61") +
             Entry("ECHECKBOX", "GROUPNUM=G1\nDIM=1,1,9,9\nOFFS=62\nCHECK=a,1\nUNCHECK=b,2") +
             Entry("ECOMBOSWITCH", "GROUPNUM=G1\nDIM=1,1,9,9\nOFFS=63\nSTRSECTION=SWITCH\n"
                                   "DROPLISTSECTION=SWITCH") +
             Entry("ESPEEDBUTTON",
                   "GROUPNUM=G1\nDIM=1,1,9,9\nOFFS=64\nSWITCHDOWN=Up,1\nSWITCHUP=Down,2") +
             Entry("EDISPEDIT", "GROUPNUM=G1\nDIM=1,1,90,9\nOFFS=65,2\nSENDMODE=2\nCOMMAND=1")));
    Attach();
    // Before any data arrives, the no-info panel is shown and the monitor panel hidden.
    EXPECT_FALSE(Surface->NoInfo->isHidden());
    EXPECT_TRUE(Surface->monitorpanel->isHidden());
    // The highest offset is 66 (the edit's OFFS=65,2), so the node is sized to 67 bytes.
    EXPECT_EQ(Node->ConfigSize.load(), 67u);
    std::vector<uint8_t> image(67, 0);
    auto put = [&](size_t at, std::vector<uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), image.begin() + at);
    };
    // Multi-byte values are little-endian: 0x39,0x30 is 0x3039, which is 12345, and FORMAT %.5d
    // keeps five digits.
    put(10, {0x39, 0x30});
    // 0x00015FCD is 90061 seconds, which is 86400+3600+60+1 and so shows as 1d 01:01:01.
    put(12, {0xCD, 0x5F, 0x01, 0x00});
    put(16, {0xC0, 0xA8, 0x00, 0x01});
    put(20, {1, 2, 3, 0xAA, 0xBB, 0xCC, 7, 8});
    // HEXDUMP follows the offset list, so OFFS0=31 puts 0xAB before 0x0C at 30.
    put(30, {0x0C, 0xAB});
    // The string stops at the zero byte, so 'x' is not shown.
    put(40, {'U', 'n', 'i', 't', 0, 'x'});
    put(50, {1});
    put(52, {0x21, 0x1A});
    put(56, {0x00, 0x4F, 0x98, 0x45});
    // 0xFB read as a signed byte is -5, and times 0.5 that is -2.50. Bytes 62, 63 and 64 (9, 1, 2)
    // feed the checkbox, combo and button.
    put(60, {0xFB, 9, 1, 2, 1});
    // 0x012C is 300, which the display edit shows.
    put(65, {0x2C, 0x01});
    Arrive(0, image);
    EXPECT_TRUE(Surface->NoInfo->isHidden());
    EXPECT_FALSE(Surface->monitorpanel->isHidden());
    const size_t b = BaseEntries;
    EXPECT_EQ(PanelText(b), "12345");
    EXPECT_EQ(PanelText(b + 1), "1d 01:01:01");
    EXPECT_EQ(PanelText(b + 2), "192.168.0.1");
    EXPECT_EQ(PanelText(b + 3), "01:02:03:AA:BB:CC");
    EXPECT_EQ(PanelText(b + 4), "AB0C");
    EXPECT_EQ(PanelText(b + 5), "Unit");
    EXPECT_EQ(PanelText(b + 6), "MINOR");
    // Status 1 picks MINOR from ALARM, together with its colour $0080FF and its BOLD style.
    auto* status = dynamic_cast<TIniPanel*>(Surface->Entries[b + 6].Control);
    EXPECT_EQ(status->BrushColor, 0x0080FFu);
    EXPECT_EQ(status->FontStyle, StyleBold);
    EXPECT_EQ(PanelText(b + 7), "2013-01-01");
    EXPECT_EQ(PanelText(b + 8), "2007-01-01 00:00:00");
    EXPECT_EQ(PanelText(b + 9), "-2.50");
    // A nature the surface does not know leaves the panel empty.
    EXPECT_EQ(PanelText(b + 10), "");
    EXPECT_TRUE(dynamic_cast<TIniCheckBox*>(Surface->Entries[b + 11].Control)->isChecked());
    auto* combo = dynamic_cast<TIniComboBox*>(Surface->Entries[b + 12].Control);
    EXPECT_EQ(combo->ValueText, "AUTO");
    EXPECT_EQ(combo->currentIndex(), 2);
    auto* button = dynamic_cast<TIniSpeedButton*>(Surface->Entries[b + 13].Control);
    EXPECT_TRUE(button->isChecked());
    EXPECT_EQ(button->text(), "Down");
    EXPECT_EQ(dynamic_cast<QLineEdit*>(Surface->Entries[b + 14].Control)->text(), "300");

    // A value without an item shows the first item.
    Arrive(50, {7});
    EXPECT_EQ(PanelText(b + 6), "OK");
    // 9 is past the SWITCH items, so the first one, OFF, is shown.
    Arrive(63, {9});
    EXPECT_EQ(combo->ValueText, "OFF");
    EXPECT_EQ(combo->currentIndex(), 0);
}

// The value 10 shown through each MULTIPLIER text; an unreadable one is 1.
TEST_F(DeviceSurfaceTest, MultiplierIsAPlainDecimal) {
    // Only a plain decimal with an optional sign is taken, and a leading dot is allowed.
    // Exponents, commas, nan, inf, an empty value and a 401-digit number all fall back to 1, so
    // the panel shows 10.00.
    const std::pair<std::string, std::string> cases[] = {
        {"0.5", "5.00"},    {"+0.5", "5.00"}, {"-2", "-20.00"},
        {"+1.25", "12.50"}, {"nan", "10.00"}, {"inf", "10.00"},
        {"-inf", "10.00"},  {"1e1", "10.00"}, {"0,5", "10.00"},
        {".5", "5.00"},     {"", "10.00"},    {"1" + std::string(400, '0'), "10.00"},
    };
    std::string panels;
    for (const auto& [multiplier, shown] : cases)
        panels += Panel("NATURE=FLOATVALUE\nOFFS=60\nFORMAT=%.2f\nMULTIPLIER=" + multiplier);
    ASSERT_TRUE(Load(panels));
    ASSERT_EQ(Surface->Entries.size(), BaseEntries + std::size(cases));
    Attach();
    // Every panel reads the same byte 60, so the only difference between them is the multiplier.
    Arrive(60, {10});
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(PanelText(BaseEntries + i).toStdString(), cases[i].second)
            << '"' << cases[i].first << '"';
}

TEST_F(DeviceSurfaceTest, ComboWithoutMatchingItemShowsTheValueText) {
    ASSERT_TRUE(Load(Entry("ECOMBOSWITCH", "GROUPNUM=G1\nDIM=1,1,60,20\nOFFS=5\nSTRSECTION=ALARM\n"
                                           "DROPLISTSECTION=SWITCH")));
    Attach();
    // The value text comes from STRSECTION ALARM (MINOR, with its colour). No DROPLISTSECTION item
    // reads MINOR, so the index stays at -1.
    Arrive(5, {1});
    auto* combo = LastControl<TIniComboBox>();
    EXPECT_EQ(combo->ValueText, "MINOR");
    EXPECT_EQ(combo->ValueColor, 0x0080FFu);
    EXPECT_EQ(combo->currentIndex(), -1);
    // While the box has the focus the display leaves it alone.
    combo->setFocus();
    ASSERT_TRUE(combo->hasFocus());
    // While the combo has focus, the refresh must not overwrite what the user is choosing.
    Arrive(5, {0});
    EXPECT_EQ(combo->ValueText, "MINOR");
    // Leaving the box shows the value that arrived meanwhile.
    Surface->setFocus();
    // Moving focus away triggers the refresh of the value that arrived meanwhile.
    EXPECT_EQ(combo->ValueText, "OK");
}

TEST_F(DeviceSurfaceTest, DisplayEditKeepsTypedTextWhileFocused) {
    ASSERT_TRUE(
        Load(Entry("EDISPEDIT", "GROUPNUM=G1\nDIM=1,1,90,20\nOFFS=3\nSENDMODE=4\nCOMMAND=1")));
    Attach();
    auto* edit = LastControl<TIniDispEdit>();
    edit->setFocus();
    ASSERT_TRUE(edit->hasFocus());
    // Text typed while focused must survive a refresh; the 7 that arrived is shown once focus
    // leaves.
    edit->setText("12");
    Arrive(3, {7});
    EXPECT_EQ(edit->text(), "12");
    Surface->setFocus();
    EXPECT_EQ(edit->text(), "7");
}

TEST_F(DeviceSurfaceTest, CheckBoxDisplayFlagsItsOwnChange) {
    ASSERT_TRUE(
        Load(Entry("ECHECKBOX", "GROUPNUM=G1\nDIM=1,1,60,20\nOFFS=3\nCHECK=a,1\nUNCHECK=b,2")));
    Attach();
    auto* box = LastControl<TIniCheckBox>();
    int clicks = 0;
    // clicked counts user clicks, which must stay at 0 when the display sets the state.
    QObject::connect(box, &QCheckBox::clicked, [&] { ++clicks; });
    uint8_t updatingSeen = 0;
    // During the toggle caused by the display, Updating is 1, so a handler can tell it apart from
    // a user change; afterwards it is back to 0.
    QObject::connect(box, &QCheckBox::toggled, [&] { updatingSeen = box->Updating; });
    Arrive(3, {1});
    EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(updatingSeen, 1);
    EXPECT_EQ(box->Updating, 0);
    EXPECT_EQ(clicks, 0);
}

TEST_F(DeviceSurfaceTest, GroupBoxWithValueHidesAndFreezesItsControls) {
    // A group box with an OFFS decides whether its controls are shown: a nonzero byte at 8 hides
    // it and stops its panel from updating.
    ASSERT_TRUE(Load(Entry("EGROUPBOX", "NAME=G2\nPAGENUM=Main\nDIM=5,5,100,100\nOFFS=8") +
                     Entry("EPANEL", "GROUPNUM=G2\nDIM=1,1,50,20\nNATURE=COUNTER\nOFFS=9")));
    Attach();
    auto* group = Surface->Entries[BaseEntries].Control;
    // Before any data arrives the group is hidden.
    EXPECT_TRUE(group->isHidden());
    Arrive(9, {4});
    EXPECT_FALSE(group->isHidden());
    EXPECT_EQ(PanelText(BaseEntries + 1), "4");
    // The byte at 8 becomes 1, so the panel keeps showing 4 even though 5 arrived at 9.
    Arrive(8, {1, 5});
    EXPECT_TRUE(group->isHidden());
    EXPECT_EQ(PanelText(BaseEntries + 1), "4");
    // A zero at 8 shows the group again and lets its panel catch up to 5.
    Arrive(8, {0});
    EXPECT_FALSE(group->isHidden());
    EXPECT_EQ(PanelText(BaseEntries + 1), "5");
}

TEST_F(DeviceSurfaceTest, StampedEntryRepaintsOnlyWhenItsBytesChange) {
    ASSERT_TRUE(Load(Panel("NATURE=HEXDUMP\nOFFS=4,5") + Panel("OFFS=20")));
    Attach();
    Arrive(4, {1, 2, 3, 4, 5});
    // For a stamped entry, Value holds a stamp of its bytes, and the stamp changes only when one
    // of those bytes does.
    const uint32_t stamp = Surface->Entries[BaseEntries].Value;
    EXPECT_EQ(PanelText(BaseEntries), "0102030405");
    // Offset 20 belongs to another panel, so the stamp is unchanged.
    Arrive(20, {1});
    EXPECT_EQ(Surface->Entries[BaseEntries].Value, stamp);
    // Offset 8 is the last of 4..8, so both the stamp and the text change.
    Arrive(8, {6});
    EXPECT_NE(Surface->Entries[BaseEntries].Value, stamp);
    EXPECT_EQ(PanelText(BaseEntries), "0102030406");
}

TEST_F(DeviceSurfaceTest, StalePanelAfterTenSecondsWithoutData) {
    ASSERT_TRUE(Load(Panel("NATURE=COUNTER\nOFFS=3")));
    Attach();
    Arrive(3, {1});
    ASSERT_TRUE(Surface->NoInfo->isHidden());
    // Exactly 10000 ms without data still counts as fresh.
    Clock.Advance(10000);
    Surface->RefreshValues();
    EXPECT_TRUE(Surface->NoInfo->isHidden());
    // One more millisecond makes the data stale: the no-info panel shows and the monitor panel
    // hides.
    Clock.Advance(1);
    Surface->RefreshValues();
    EXPECT_FALSE(Surface->NoInfo->isHidden());
    EXPECT_TRUE(Surface->monitorpanel->isHidden());
    // Fresh but unchanged data keeps the stale panel; changed data hides it.
    Arrive(3, {1});
    EXPECT_FALSE(Surface->NoInfo->isHidden());
    Arrive(3, {2});
    EXPECT_TRUE(Surface->NoInfo->isHidden());
    EXPECT_EQ(PanelText(BaseEntries), "2");
}

TEST_F(DeviceSurfaceTest, AttachResetsTheImageAndTheFirstRefreshShowsData) {
    ASSERT_TRUE(Load(Panel("NATURE=COUNTER\nOFFS=3") + Entry("ETABSHEET", "NAME=P2")));
    Attach();
    Arrive(3, {5});
    // The second page is selected here to show that re-attaching returns to the first.
    Surface->m_Pages->setCurrentIndex(1);
    // The same all-zero image again after a re-attach: still shown.
    Node->WriteData(3, std::vector<uint8_t>{0});
    Node->Updated = 1;
    Surface->RefreshValues();
    // Re-attaching clears the image to ConfigSize bytes (MaxOffset 3, so 4) and shows no-info
    // until a refresh.
    Surface->SetDevice(Node);
    EXPECT_EQ(Surface->m_Pages->currentIndex(), 0);
    EXPECT_FALSE(Surface->NoInfo->isHidden());
    EXPECT_EQ(Node->CopyData(), std::vector<uint8_t>(4, 0));
    Node->Updated = 1;
    // The first refresh after an attach shows data even though the image did not change.
    Surface->RefreshValues();
    EXPECT_TRUE(Surface->NoInfo->isHidden());
    EXPECT_EQ(PanelText(BaseEntries), "0");
}

TEST_F(DeviceSurfaceTest, ReleasedNodeIsNotRead) {
    ASSERT_TRUE(Load(Panel("NATURE=COUNTER\nOFFS=3")));
    Attach();
    // After Release, the refresh must not read the node, so Updated stays 1 and no-info stays
    // shown.
    Node->Release(false);
    Node->Updated = 1;
    Surface->RefreshValues();
    EXPECT_EQ(Node->Updated.load(), 1);
    EXPECT_FALSE(Surface->NoInfo->isHidden());
}

TEST_F(DeviceSurfaceTest, RightPressPostsTheLocationLine) {
    RecordingSink sink;
    SetMainFormSink(&sink);
    // The first panel reads 6 and 7; the second reads a string at 1..5; the third has no offsets.
    ASSERT_TRUE(Load(Panel("NATURE=COUNTER\nOFFS0=6\nOFFS1=7\nINDEX=$80000F00") +
                     Panel("NATURE=STRING\nOFFS=1,5") + Panel("NATURE=COUNTER")));
    Attach();
    // The bytes at 6 and 7 are 0x34 and 0x12, so the first panel's value is $00001234.
    Arrive(0, {0, 'A', 'B', 0, 0, 0, 0x34, 0x12});
    auto* panel = dynamic_cast<QWidget*>(Surface->Entries[BaseEntries].Control);
    // Neither a left click nor a right click with Shift posts a line; only the plain right click
    // does.
    QTest::mouseClick(panel, Qt::LeftButton);
    QTest::mouseClick(panel, Qt::RightButton, Qt::ShiftModifier);
    QTest::mouseClick(panel, Qt::RightButton);
    QTest::mouseClick(Surface->Entries[BaseEntries + 1].Control, Qt::RightButton);
    // A panel without offsets posts nothing, which is why exactly two lines are expected.
    QTest::mouseClick(Surface->Entries[BaseEntries + 2].Control, Qt::RightButton);
    SetMainFormSink(nullptr);
    ASSERT_EQ(sink.Lines.size(), 2u);
    // The line goes to status panel 3 and gives the entry's first offset, its length, its value
    // and its INDEX.
    EXPECT_EQ(sink.Lines[0],
              std::make_pair(uint16_t{3}, std::string("$00000006,2:$00001234($80000F00) -> $2")));
    // A string panel posts its start offset, its length and its text.
    EXPECT_EQ(sink.Lines[1].second, "String($01,5) = AB");
}

TEST_F(DeviceSurfaceTest, SidePanelValuesFollowTheRefresh) {
    // Here the group's caption is TRELM with PAGENUM=Main, and it still lands in the side panel.
    ASSERT_TRUE(Load(Entry("EGROUPBOX", "NAME=T1\nCAPTION=TRELM\nPAGENUM=Main\nDIM=5,5,300,40") +
                     Entry("EPANEL", "GROUPNUM=T1\nDIM=10,10,80,20\nNATURE=COUNTER\nOFFS=30") +
                     Entry("EPANEL", "GROUPNUM=T1\nDIM=100,10,80,20\nNATURE=STATUS\n"
                                     "STRSECTION=ALARM\nOFFS=31")));
    Attach();
    auto* status = dynamic_cast<TIniPanel*>(Surface->Entries[BaseEntries + 2].Control);
    // The status panel's parent is the group, and the group's parent is trelmpanel.
    ASSERT_EQ(status->parentWidget()->parentWidget(), Surface->trelmpanel);
    Arrive(30, {7, 1});
    EXPECT_EQ(PanelText(BaseEntries + 1), "7");
    EXPECT_EQ(PanelText(BaseEntries + 2), "MINOR");
    EXPECT_EQ(status->BrushColor, 0x0080FFu);
    Arrive(30, {9, 0});
    EXPECT_EQ(PanelText(BaseEntries + 1), "9");
    EXPECT_EQ(PanelText(BaseEntries + 2), "OK");
}

TEST_F(DeviceSurfaceTest, BlankLinesInsideASectionAreSkipped) {
    // Lines of blanks and tabs, empty once trimmed, inside and between
    // sections: none starts a section, and no key is lost.
    const std::string blank = " \t \r\n";
    // CRLF and LF endings are mixed, and blank or tab-only lines sit inside sections and between
    // them.
    ASSERT_TRUE(Load("[ENTRY]\r\n" + blank + "TYP=EPANEL\r\n" + blank + "GROUPNUM=G1\r\n" + blank +
                     "DIM=10,10,80,20\r\nNATURE=COUNTER\r\nOFFS=3\r\n" + blank + blank +
                     "[STATES]\n\t\n0=Off,OFF\n \n1=On,ON\n\t"));
    ASSERT_EQ(Surface->Entries.size(), BaseEntries + 1);
    EXPECT_EQ(Last().Offsets, (std::vector<uint16_t>{3}));
    // STATES comes after the entry, and its two items survive the blank lines between them.
    const int states = Surface->FindStringSection("STATES");
    ASSERT_GE(states, 0);
    EXPECT_EQ(Surface->StringSections[static_cast<size_t>(states)].Items.size(), 2u);
    Attach();
    Arrive(3, {42});
    EXPECT_EQ(PanelText(BaseEntries), "42");
}

TEST_F(DeviceSurfaceTest, SidePanelFollowsTheSharedChoice) {
    ASSERT_TRUE(Load(""));
    Attach();
    EXPECT_FALSE(Surface->trelmpanel->isHidden());
    EXPECT_EQ(Surface->trelm->toolTip(), "Hide Trelm Box");
    // The button writes the shared TrelmBoxVisible, hides the panel and flips its tooltip.
    Surface->trelm->click();
    EXPECT_EQ(TrelmBoxVisible, 0);
    EXPECT_TRUE(Surface->trelmpanel->isHidden());
    EXPECT_EQ(Surface->trelm->toolTip(), "Show Trelm Box");
    // A second surface attached afterwards picks up the shared choice and starts with its side
    // panel hidden.
    auto* other = new TfrmDeviceSurface(&Host);
    ASSERT_TRUE(LoadSurfaceText(*other, Base));
    other->SetDevice(TNodeBase::New<TDeviceNode>(Tree));
    EXPECT_TRUE(other->trelmpanel->isHidden());
    // Detaching hides the whole surface.
    other->SetDevice(nullptr);
    EXPECT_TRUE(other->isHidden());
    delete other;
}

} // namespace

namespace {

// A page (in the page control that pageKeys name, if any) with one group box
// holding one panel at offset.
std::string PageWithPanel(const std::string& page, const std::string& pageKeys, int offset) {
    // The group is named G plus the page name; pageKeys starts with a newline when it is not
    // empty.
    const std::string group = "G" + page;
    return Entry("ETABSHEET", "NAME=" + page + pageKeys) +
           Entry("EGROUPBOX", "NAME=" + group + "\nPAGENUM=" + page + "\nDIM=1,1,100,100") +
           Entry("EPANEL", "GROUPNUM=" + group + "\nDIM=1,1,50,20\nOFFS=" + std::to_string(offset));
}

// Main (page 0) holds a page control with N1 (1) and N2 (2); Second is 3.
const std::string PagesText = Base + Panel("OFFS=100,40") +
                              Entry("EPAGECONTROL", "NAME=PC\nPAGENUM=Main\nDIM=10,60,300,200") +
                              PageWithPanel("N1", "\nPAGECONTROL=PC", 200) +
                              PageWithPanel("N2", "\nPAGECONTROL=PC", 300) +
                              PageWithPanel("Second", "", 400);

using TRunList = std::vector<std::pair<uint16_t, uint8_t>>;

class SurfacePagesTest : public DeviceSurfaceTest {
protected:
    void TearDown() override {
        // The surface is detached while the monitor still runs, so its runs are unregistered
        // first; Monitor is null in tests that never started one.
        Surface->SetDevice(nullptr);
        if (Monitor) Monitor->Stop();
    }

    void StartMonitor() {
        Monitor = TThreadBase::New<TDeviceMonitor>();
        // Sets a monitor of this surface's own; without one, the global DeviceMonitor is used.
        Surface->SetMonitor(Monitor.get());
    }

    // The runs the monitor polls for the node, sorted.
    TRunList Polled() const {
        TRunList runs;
        for (const TMonitorQuery& query : Monitor->Snapshot())
            if (query.Node == Node) runs.emplace_back(query.Offset, query.Length);
        std::sort(runs.begin(), runs.end());
        return runs;
    }

    TSurfacePageControl* Nested() const {
        // FindEntry locates the page control by its NAME, PC.
        return dynamic_cast<TSurfacePageControl*>(
            Surface->Entries[Surface->FindEntry("PC")].Control);
    }

    std::shared_ptr<TDeviceMonitor> Monitor;
};

TEST_F(SurfacePagesTest, OffsetsPerPage) {
    ASSERT_TRUE(LoadSurfaceText(*Surface, PagesText));
    // Main, N1, N2 and Second make 4 pages; TabMem is indexed in that order.
    ASSERT_EQ(Surface->PageCount, 4);
    ASSERT_EQ(Surface->TabMem.size(), 4u);
    // Each page's list starts with 0, Main's own OFFS=0, which is common to every page.
    TTabOffsets main{0};
    for (uint16_t o = 100; o < 140; ++o)
        main.push_back(o);
    EXPECT_EQ(Surface->TabMem[0].Offsets, main);
    EXPECT_EQ(Surface->TabMem[1].Offsets, (TTabOffsets{0, 200}));
    EXPECT_EQ(Surface->TabMem[2].Offsets, (TTabOffsets{0, 300}));
    EXPECT_EQ(Surface->TabMem[3].Offsets, (TTabOffsets{0, 400}));
    EXPECT_EQ(Surface->MaxOffset, 400u);
    // Group GN2 sits on page 2. The tab sheet Main is not placed on a page, so its result is -1.
    EXPECT_EQ(Surface->EntryPage(Surface->FindEntry("GN2")), 2);
    EXPECT_EQ(Surface->EntryPage(Surface->FindEntry("Main")), -1);
    // RunLength stays 0 until BuildRuns is called.
    EXPECT_EQ(Surface->RunLength, 0);
}

TEST_F(SurfacePagesTest, ManyPagesReadTheCommonOffsetsOnce) {
    // 41 pages; every tab-sheet entry reads 1,600 bytes, overlapping the next
    // one's, and all of them are read on every page. One page has a panel of
    // its own.
    constexpr int Sheets = 40;
    std::string text = Base;
    TTabOffsets common{0};
    for (int p = 0; p < Sheets; ++p) {
        // Sheet p reads p*1000 up to p*1000+1599, which overlaps the next sheet's first 600 bytes.
        text += Entry("ETABSHEET", "NAME=T" + std::to_string(p) +
                                       "\nOFFS=" + std::to_string(p * 1000) + ",1600");
        for (int o = p * 1000; o < p * 1000 + 1600; ++o)
            common.push_back(static_cast<uint16_t>(o));
    }
    text += Entry("EGROUPBOX", "NAME=GT5\nPAGENUM=T5\nDIM=1,1,100,100") +
            Entry("EPANEL", "GROUPNUM=GT5\nDIM=1,1,50,20\nOFFS0=60000\nOFFS1=3");
    ASSERT_TRUE(LoadSurfaceText(*Surface, text));
    ASSERT_EQ(Surface->PageCount, Sheets + 1);
    ASSERT_EQ(Surface->TabMem.size(), size_t{Sheets + 1});

    // Each offset once per page: the 40,600 distinct common ones (plus the
    // panel's new one on T5), not the 64,001 that the sheets list.
    constexpr size_t Distinct = 40600;
    // The last sheet ends at 39000+1599 = 40599, so the common offsets are 0..40599, which is
    // 40600 values. The sheets list 64000 offsets, plus Main's 0.
    TTabOffsets commonOnce(Distinct);
    for (size_t o = 0; o < Distinct; ++o)
        commonOnce[o] = static_cast<uint16_t>(o);
    TTabOffsets t5 = commonOnce;
    t5.push_back(60000);
    size_t total = 0;
    for (int p = 0; p <= Sheets; ++p) {
        const TTabOffsets& offsets = Surface->TabMem[static_cast<size_t>(p)].Offsets;
        // T5 is the sixth sheet, and Main is page 0, so T5 is page 6.
        const TTabOffsets& expected = p == 6 ? t5 : commonOnce;
        ASSERT_EQ(offsets.size(), expected.size()) << "page " << p;
        EXPECT_TRUE(offsets == expected) << "page " << p;
        total += offsets.size();
    }
    // 41 pages of 40600 offsets each, plus the one extra offset on T5.
    EXPECT_EQ(total, (Sheets + 1) * Distinct + 1);
    EXPECT_EQ(Surface->MaxOffset, 60000u);

    // The runs are those of the offsets with every repeat kept.
    TTabOffsets repeated = common;
    SortOffsets(repeated);
    TTabOffsets repeatedT5 = common;
    repeatedT5.insert(repeatedT5.end(), {60000, 3});
    SortOffsets(repeatedT5);
    // Each maximum run length must give the same runs as MakeRuns over the list with its
    // duplicates kept.
    for (const uint8_t maxRun : {uint8_t{255}, uint8_t{7}, uint8_t{1}}) {
        Surface->BuildRuns(maxRun);
        const TTabRanges expected = MakeRuns(repeated, maxRun);
        const TTabRanges expectedT5 = MakeRuns(repeatedT5, maxRun);
        for (int p = 0; p <= Sheets; ++p)
            ASSERT_EQ(Surface->TabMem[static_cast<size_t>(p)].Ranges,
                      p == 6 ? expectedT5 : expected)
                << "page " << p << ", runs of " << int{maxRun};
    }
    Attach();
    // ConfigSize is MaxOffset+1, so 60000 gives 60001.
    EXPECT_EQ(Node->ConfigSize.load(), 60001u);
}

// A description and, beside it, the offsets that each page gathered when
// every offset was kept as often as the entries list it: the page's own and
// the common ones (side panel, tab sheets, sub-device tables).
struct PageLayout {
    // Label passed to SCOPED_TRACE.
    const char* Name;
    std::string Text = Base;
    // The model of every address read on all pages, with repeats kept.
    TTabOffsets Common{0};            // Main's own offset
    // Each page's own offsets; Sheet adds one list per page.
    std::vector<TTabOffsets> Own{{}}; // per page, Main first
    // Makes sure the side group is added only once.
    bool SideGroup = false;

    static void AddRange(TTabOffsets& to, int first, int count) {
        for (int o = first; o < first + count; ++o)
            to.push_back(static_cast<uint16_t>(o));
    }
    std::string LastGroup() const {
        // A panel goes into the group of the newest sheet, or into G1 while only Main exists.
        return Own.size() == 1 ? "G1" : "GS" + std::to_string(Own.size() - 1);
    }
    // A tab sheet reading count bytes from first, with a group box.
    PageLayout& Sheet(int first, int count) {
        // The name is taken before the page is added, so sheet n is named Sn, its group GSn, and
        // it sits at page index n.
        const std::string name = "S" + std::to_string(Own.size());
        Text += Entry("ETABSHEET", "NAME=" + name + "\nOFFS=" + std::to_string(first) + "," +
                                       std::to_string(count)) +
                Entry("EGROUPBOX", "NAME=G" + name + "\nPAGENUM=" + name + "\nDIM=1,1,100,100");
        // Tab sheet offsets count as common, being read on every page.
        AddRange(Common, first, count);
        Own.emplace_back();
        return *this;
    }
    // A panel on the last page.
    PageLayout& PagePanel(int first, int count) {
        Text += Entry("EPANEL", "GROUPNUM=" + LastGroup() + "\nDIM=1,1,50,20\nOFFS=" +
                                    std::to_string(first) + "," + std::to_string(count));
        AddRange(Own.back(), first, count);
        return *this;
    }
    // A panel on the side panel, read on every page.
    PageLayout& SidePanel(int first, int count) {
        // The side group is only placed with its first panel; its caption Trelm sends it to the
        // side panel.
        if (!SideGroup)
            Text += Entry("EGROUPBOX", "NAME=Side\nCAPTION=Trelm\nPAGENUM=nowhere\nDIM=1,1,200,40");
        SideGroup = true;
        Text += Entry("EPANEL", "GROUPNUM=Side\nDIM=1,1,20,20\nOFFS=" + std::to_string(first) +
                                    "," + std::to_string(count));
        AddRange(Common, first, count);
        return *this;
    }
    // A sub-device record table, read on every page.
    PageLayout& SystemTable(int at) {
        Text += Entry("ETABSHEET", "SYSTEM=1\nSYSINFO2AT=" + std::to_string(at));
        // The model assumes a system table reads 80 bytes from at, all of them common.
        AddRange(Common, at, 80);
        return *this;
    }
};

std::vector<PageLayout> PageLayouts() {
    std::vector<PageLayout> layouts;
    {
        PageLayout& l = layouts.emplace_back(PageLayout{"sheets over the same bytes"});
        for (int p = 0; p < 5; ++p)
            l.Sheet(0, 300);
        // Five sheets over the same 300 bytes; the last sheet also holds a panel at 280..319 that
        // overlaps them.
        l.PagePanel(500, 3).PagePanel(500, 3).PagePanel(280, 40);
    }
    {
        PageLayout& l = layouts.emplace_back(PageLayout{"overlapping sheets"});
        for (int p = 0; p < 12; ++p)
            l.Sheet(p * 1000, 1600);
        // The last panel's 3 already falls in a common range.
        l.PagePanel(60000, 1).PagePanel(3, 1);
    }
    {
        PageLayout& l = layouts.emplace_back(PageLayout{"side panel over the sheets"});
        // The side panels repeat 120..129 and overlap both sheets.
        l.Sheet(100, 50).SidePanel(120, 10).SidePanel(120, 10).SidePanel(1000, 4).Sheet(990, 20);
        l.PagePanel(5000, 2).SidePanel(4990, 30);
    }
    {
        PageLayout& l = layouts.emplace_back(PageLayout{"sub-device tables"});
        // The tables at 2000 repeat, and the one at 2040 overlaps them.
        l.SystemTable(2000).SystemTable(2000).SystemTable(2040).Sheet(2070, 30).PagePanel(1, 1);
    }
    {
        PageLayout& l = layouts.emplace_back(PageLayout{"pages of their own"});
        // A sheet with a count of 0 adds a page with no common offsets, so pages differ only in
        // their own panels; two panels on one page repeat 40..41.
        l.PagePanel(40, 2).Sheet(0, 0).PagePanel(40, 2).PagePanel(40, 2).Sheet(0, 0);
        // 65535 is the highest offset allowed.
        l.PagePanel(65535, 1);
    }
    {
        PageLayout& l = layouts.emplace_back(PageLayout{"full sheets"});
        for (int p = 0; p < 8; ++p)
            l.Sheet(0, 65536);
        // Eight sheets each cover all 65536 addresses.
        l.PagePanel(65535, 1).SystemTable(65456).SidePanel(0, 1);
    }
    return layouts;
}

// The runs of each page and the image size are those of the offsets with
// every repeat kept, for any maximum run length; the common offsets list each
// address once.
TEST_F(SurfacePagesTest, RunsAndImageSizeAsIfEveryRepeatWereKept) {
    for (const PageLayout& layout : PageLayouts()) {
        SCOPED_TRACE(layout.Name);
        auto surface = std::make_unique<TfrmDeviceSurface>(&Host);
        surface->SetLogicalDpi(96);
        ASSERT_TRUE(LoadSurfaceText(*surface, layout.Text));
        ASSERT_EQ(surface->PageCount, static_cast<int32_t>(layout.Own.size()));

        TTabOffsets distinct = layout.Common;
        // The surface's common offsets must hold each address once, while the model keeps repeats;
        // both are sorted before they are compared.
        SortUniqueOffsets(distinct);
        TTabOffsets common = surface->CommonOffsets;
        SortOffsets(common);
        EXPECT_TRUE(common == distinct);

        // Pages of the same own offsets gather the same; each such set once.
        std::map<TTabOffsets, TTabOffsets> repeated;
        uint32_t maxOffset = 0;
        for (const TTabOffsets& own : layout.Own) {
            // Pages with equal own offsets share one expected list, so each distinct set is built
            // only once.
            if (repeated.count(own)) continue;
            TTabOffsets& page = repeated[own] = own;
            page.insert(page.end(), layout.Common.begin(), layout.Common.end());
            SortOffsets(page);
            // A page can be empty, and then it leaves maxOffset as it is.
            if (!page.empty()) maxOffset = std::max<uint32_t>(maxOffset, page.back());
        }
        EXPECT_EQ(surface->MaxOffset, maxOffset);
        for (const uint8_t maxRun : {uint8_t{255}, uint8_t{32}, uint8_t{1}}) {
            surface->BuildRuns(maxRun);
            std::map<TTabOffsets, TTabRanges> runs;
            for (const auto& [own, page] : repeated)
                runs[own] = MakeRuns(page, maxRun);
            for (size_t p = 0; p < layout.Own.size(); ++p)
                ASSERT_EQ(surface->TabMem[p].Ranges, runs.at(layout.Own[p]))
                    << "page " << p << ", runs of " << int{maxRun};
        }
        auto node = TNodeBase::New<TDeviceNode>(Tree);
        surface->SetDevice(node);
        // The attached node is sized to the highest offset plus one.
        EXPECT_EQ(node->ConfigSize.load(), maxOffset + 1);
        surface->SetDevice(nullptr);
    }
}

// 100 tab sheets that each read the whole image: the common offsets hold
// each address once, not once per sheet.
TEST_F(SurfacePagesTest, ManyFullTabSheetsListEachCommonOffsetOnce) {
    constexpr int Sheets = 100;
    std::string text = Base;
    for (int p = 0; p < Sheets; ++p)
        text += Entry("ETABSHEET", "NAME=F" + std::to_string(p) + "\nOFFS=0,65536");
    ASSERT_TRUE(LoadSurfaceText(*Surface, text));
    ASSERT_EQ(Surface->PageCount, Sheets + 1);
    // 100 sheets listing 0..65535 still give 65536 common offsets, each listed once.
    ASSERT_EQ(Surface->CommonOffsets.size(), 65536u);
    TTabOffsets common = Surface->CommonOffsets;
    SortOffsets(common);
    for (size_t o = 0; o < common.size(); ++o)
        ASSERT_EQ(common[o], o);
    EXPECT_EQ(Surface->TabMem[Sheets].Offsets, common);
    Surface->BuildRuns(255);
    // 65536 addresses in runs of at most 255 make 257 full runs, covering 65535 bytes, and 1 more
    // for the last byte: 258.
    EXPECT_EQ(Surface->TabMem[Sheets].Ranges.size(), 258u);
    Attach();
    EXPECT_EQ(Node->ConfigSize.load(), 65536u);
}

TEST_F(SurfacePagesTest, RunsForEachMaxRun) {
    ASSERT_TRUE(LoadSurfaceText(*Surface, PagesText));
    Surface->BuildRuns(255);
    // Main's runs are 0 on its own and then 100..139 in one run of 40.
    EXPECT_EQ(Surface->TabMem[0].Ranges, (TTabRanges{{0, 1}, {100, 40}}));
    // The same length again leaves the runs alone.
    Surface->TabMem[0].Ranges.clear();
    // The runs are only rebuilt when the length changes, so the cleared list stays empty.
    Surface->BuildRuns(255);
    EXPECT_TRUE(Surface->TabMem[0].Ranges.empty());
    Surface->BuildRuns(32);
    // With runs of at most 32, the 40 bytes split into 32 and 8.
    EXPECT_EQ(Surface->TabMem[0].Ranges, (TTabRanges{{0, 1}, {100, 32}, {132, 8}}));
    // A length of 0 leaves every page without runs.
    Surface->BuildRuns(0);
    for (const TTabMemInfo& page : Surface->TabMem)
        EXPECT_TRUE(page.Ranges.empty());
}

TEST_F(SurfacePagesTest, TabChangesSwapTheRegisteredRuns) {
    ASSERT_TRUE(LoadSurfaceText(*Surface, PagesText));
    StartMonitor();
    Attach();
    // Main's runs plus those of N1, the nested page in front; each brings its own {0,1}.
    const TRunList mainAndN1{{0, 1}, {0, 1}, {100, 40}, {200, 1}};
    EXPECT_EQ(Polled(), mainAndN1);
    Surface->m_Pages->setCurrentIndex(1);
    // Tab index 1 of the outer control is Second, which is page 3 in TabMem; its offsets are 0 and
    // 400.
    EXPECT_EQ(Polled(), (TRunList{{0, 1}, {400, 1}}));
    Surface->m_Pages->setCurrentIndex(0);
    EXPECT_EQ(Polled(), mainAndN1);
    Nested()->setCurrentIndex(1);
    // Bringing N2 forward replaces N1's run at 200 with N2's at 300.
    EXPECT_EQ(Polled(), (TRunList{{0, 1}, {0, 1}, {100, 40}, {300, 1}}));
    // Leaving the page takes its nested front page along.
    Surface->m_Pages->setCurrentIndex(1);
    EXPECT_EQ(Polled(), (TRunList{{0, 1}, {400, 1}}));
    // Attaching again starts at the first page, registered once.
    Surface->SetDevice(Node);
    // The outer control goes back to Main, while the nested control keeps N2 in front, so 300 is
    // polled; the runs are registered once, not added to the old ones.
    EXPECT_EQ(Polled(), (TRunList{{0, 1}, {0, 1}, {100, 40}, {300, 1}}));
    Surface->SetDevice(nullptr);
    EXPECT_TRUE(Polled().empty());
    // Without a device, page changes register nothing.
    Surface->m_Pages->setCurrentIndex(1);
    // With no device attached, nothing at all may be registered.
    EXPECT_TRUE(Monitor->Snapshot().empty());
}

TEST_F(SurfacePagesTest, WithoutItsOwnMonitorTheGlobalOnePolls) {
    ASSERT_TRUE(LoadSurfaceText(*Surface, PagesText));
    // The test never calls SetMonitor, so the global DeviceMonitor is the one that polls; the
    // fixture's Monitor points at it so Polled and TearDown work.
    DeviceMonitor = TThreadBase::New<TDeviceMonitor>();
    Monitor = DeviceMonitor;
    Attach();
    EXPECT_EQ(Polled().size(), 4u);
    Surface->SetDevice(nullptr);
    EXPECT_TRUE(Polled().empty());
    // The global monitor is reset so that it does not outlive the test.
    DeviceMonitor.reset();
}

TEST_F(SurfacePagesTest, NodeWithMaxRunZeroIsNotPolled) {
    ASSERT_TRUE(LoadSurfaceText(*Surface, PagesText));
    StartMonitor();
    Node = TNodeBase::New<TDeviceNode>(Tree);
    // A node whose MaxRun is 0 registers no runs.
    Node->MaxRun = 0;
    Surface->SetDevice(Node);
    EXPECT_TRUE(Polled().empty());
    Node->MaxRun = 32;
    Surface->SetDevice(Node);
    // Once MaxRun is 32 and the node is attached again, 100..139 splits into 32 and 8.
    EXPECT_EQ(Polled(), (TRunList{{0, 1}, {0, 1}, {100, 32}, {132, 8}, {200, 1}}));
}

TEST_F(SurfacePagesTest, NestedPageControlFillsItsPage) {
    ASSERT_TRUE(LoadSurfaceText(*Surface, PagesText));
    Attach();
    Arrive(0, {0});
    // Entry 0 is Main, whose control is its scroll box.
    auto* box = dynamic_cast<TSurfaceScrollBox*>(Surface->Entries[0].Control);
    box->resize(500, 400);
    // The page control's DIM starts at 10,60. It fills the box's width minus 10 on both sides, and
    // its height minus its top of 60 and 5 more.
    EXPECT_EQ(Nested()->size(), QSize(500 - 2 * 10, 400 - 60 - 5));
}

TEST_F(SurfacePagesTest, TabsTakeThePageEntryColours) {
    ASSERT_TRUE(LoadSurfaceText(*Surface, PagesText));
    Attach();
    // Main's STRSECTION is ALARM and its offset is 0, so the byte 1 picks MINOR and its colour.
    Arrive(0, {1});
    QImage image(200, 30, QImage::Format_ARGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    Surface->m_PagesDrawTab(Surface->m_Pages, painter, 0, QRect(0, 0, 100, 30), false);
    Surface->m_PagesDrawTab(Surface->m_Pages, painter, 1, QRect(100, 0, 100, 30), false);
    painter.end();
    // Tab 0 takes Main's status colour, while tab 1 has no value of its own and keeps the button
    // face colour.
    EXPECT_EQ(image.pixelColor(50, 3), ColorFromWord(0x0080FF));
    EXPECT_EQ(image.pixelColor(150, 3), ColorFromWord(clBtnFace));
}

} // namespace

namespace {

// Checks the condition every 2 ms for up to 5 seconds. After the deadline it checks once more, so
// a condition that became true just then still counts.
template <typename F> bool WaitUntil(F condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A surface built from a description file, attached to a unit of a scripted
// element manager on loopback, polled through the device monitor.
class SurfacePollingTest : public SurfacePagesTest, protected TPolledHostRig {
protected:
    // The number is passed on to the rig unchanged.
    SurfacePollingTest() : TPolledHostRig(212) {}
    // The polled host node, not the surface's parent widget.
    using TPolledHostRig::Host;

    void SetUp() override {
        SurfacePagesTest::SetUp();
        // Polling needs the node tree, so it starts after the base SetUp has built the surface.
        ASSERT_TRUE(StartPolling(Tree));
    }

    void TearDown() override {
        // The surface is detached and its monitor stopped before the polling host goes away.
        SurfacePagesTest::TearDown();
        StopPolling();
    }

    int Reads() const {
        // Commands is shared with the scripted site, so it is read under that site's lock.
        std::lock_guard<std::mutex> guard(Site->Lock);
        return Site->Commands['P'];
    }
};

TEST_F(SurfacePollingTest, FrontPageRunsAreReadFromTheUnit) {
    // An extra counter panel reads 120..121, inside Main's run 100..139.
    ASSERT_TRUE(LoadSurfaceText(*Surface, PagesText + Panel("NATURE=COUNTER\nOFFS=120,2")));
    const size_t counter = Surface->Entries.size() - 1;
    StartMonitor();
    Node = TNodeBase::New<TDeviceNode>(Tree);
    // The node must sit under the polled host with shelf 2 and slot 5 to match the unit added
    // below.
    ASSERT_TRUE(Host->AddChild(Node));
    Node->SetShelf(2);
    Node->SetSlot(5);
    {
        fakeem::Unit unit;
        // The image is 401 bytes, enough for offset 400, the highest that PagesText reads.
        unit.Image.assign(401, 0);
        unit.Image[120] = 0x34;
        unit.Image[121] = 0x12;
        std::lock_guard<std::mutex> guard(Site->Lock);
        Site->AddUnit(2, 5, unit);
    }
    Surface->SetDevice(Node);
    EXPECT_TRUE(WaitUntil([&] { return Reads() >= 8; }));
    // The surface's own refresh brings the unit's bytes into its controls.
    EXPECT_TRUE(QTest::qWaitFor([&] { return PanelText(counter) == "4660"; }, 10000));
    EXPECT_TRUE(Surface->NoInfo->isHidden());
    {
        std::lock_guard<std::mutex> guard(Site->Lock);
        Site->Units.at({2, 5}).Image[121] = 0x00;
    }
    // With the high byte cleared, the value is 0x0034, which is 52.
    EXPECT_TRUE(QTest::qWaitFor([&] { return PanelText(counter) == "52"; }, 10000));
    Surface->SetDevice(nullptr);
    // Detaching empties the monitor entirely.
    EXPECT_TRUE(Monitor->Snapshot().empty());
}

} // namespace

namespace {

// Deterministic random descriptions: whatever loads must attach, refresh and
// detach without touching memory it does not own.
TEST_F(DeviceSurfaceTest, RandomDescriptionsLoadOrFailCleanly) {
    // A fixed seed makes every run generate the same 800 descriptions.
    std::mt19937 random(20261212);
    auto pick = [&](const std::vector<std::string>& from) {
        // Every list is non-empty, so the upper bound never wraps.
        return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
    };
    const std::vector<std::string> types{"ETABSHEET",    "EGROUPBOX", "EPANEL",    "ECHECKBOX",
                                         "ECOMBOSWITCH", "EEDIT",     "EDISPEDIT", "ESPEEDBUTTON",
                                         "EPAGECONTROL", "other"};
    const std::vector<std::string> keys{
        "NAME",       "PAGENUM",  "GROUPNUM",        "PAGECONTROL", "CAPTION",    "OFFS",
        "OFFS0",      "OFFS1",    "INDEX",           "STRSECTION",  "DIM",        "NATURE",
        "SWITCHDOWN", "SWITCHUP", "CHECK",           "UNCHECK",     "SWITCH0",    "COMMAND",
        "SENDMODE",   "MASK",     "DROPLISTSECTION", "SYSTEM",      "SYSINFO2AT", "LABELCAPTION",
        "LABELPOS",   "FORMAT",   "MULTIPLIER",      "LENGTH"};
    const std::vector<std::string> values{
        "Main",        "G1",         "P1",     "G2",      "trelm",  "0",
        "1",           "5,3",        "$FFFF",  "-1",      "70000",  "1,2,3,4",
        "10,10,50,20", "ALARM",      "SWITCH", "COUNTER", "STATUS", "HEXDUMP",
        "MAC",         "%d",         "%s%s",   "a,1|2,3", "x,300",  "255,255,1,0",
        "6",           "9999-99-99", "",       "?",       "'q|~'",  "RIGHT",
        "TOP",         "0.5"};
    int loaded = 0;
    for (int file = 0; file < 800; ++file) {
        std::string text = Base;
        const int entries = std::uniform_int_distribution<int>(1, 6)(random);
        for (int e = 0; e < entries; ++e) {
            text += "[ENTRY]\nTYP=" + pick(types) + "\n";
            const int lines = std::uniform_int_distribution<int>(0, 8)(random);
            for (int l = 0; l < lines; ++l)
                text += pick(keys) + "=" + pick(values) + "\n";
        }
        auto* surface = new TfrmDeviceSurface(&Host);
        surface->SetLogicalDpi(96);
        surface->SetClock(Clock);
        if (LoadSurfaceText(*surface, text)) {
            ++loaded;
            auto node = TNodeBase::New<TDeviceNode>(Tree);
            // A random MaxRun, 0 included, exercises any run length.
            node->MaxRun = static_cast<uint8_t>(random());
            surface->SetDevice(node);
            // The image is sized from ConfigSize after the attach, so the refresh reads exactly as
            // many bytes as the surface asked for.
            std::vector<uint8_t> image(node->ConfigSize.load());
            for (uint8_t& byte : image)
                byte = static_cast<uint8_t>(random());
            node->WriteData(0, image);
            node->Updated = 1;
            surface->RefreshValues();
            // Switching to a second page also exercises the tab change path on random layouts.
            if (surface->m_Pages->count() > 1) surface->m_Pages->setCurrentIndex(1);
            surface->SetDevice(nullptr);
        }
        delete surface;
    }
    // At least 20 of the 800 must load, so the attach and refresh path is actually exercised.
    EXPECT_GE(loaded, 20);
}

} // namespace

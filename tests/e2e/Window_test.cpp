// The real program under a real X server: start-up with LOGIN, the main
// window found by its title and closed the way a window manager closes it,
// a second copy that defers to the first, SIGTERM as a close request, the
// headless run without a display, the title of a box that speaks for the
// program, an operator who picks a unit in the tree with the keyboard and
// sees its surface polled, arrow keys that stay in the tree as surfaces
// with switch lists show, the tree's menu by a right click, a left click
// that selects the row under the press though the rows move before the
// release, a highlight that stays on the row whose pane is shown wherever a
// press begins, a tree that keeps its width whatever pane is shown, and a
// window worked from the keyboard alone (Tab into and out of every control,
// Enter on buttons, the tree's menu by its keys).

#include "CaseName.h"
#include "EngineRun.h"
#include "Folders.h"
#include "SiteRig.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

// Last: it brings Xlib, whose macros (None, Bool, Status) clash with the rest.
#include "ProgramRig.h"

namespace fs = std::filesystem;

namespace {

// The selected row of the tree as the screen shows it: the one band of a
// column of the window near the tree's right edge (past every caption) that
// is not the tree's background. Top and height; top -1 unless there is
// exactly one.
std::pair<int, int> SelectedRow(XClient& x, Window main, int column = 200) {
    constexpr int Height = 400;
    const std::vector<unsigned long> pixels = x.ColumnPixels(main, column, 0, Height);
    if (pixels.size() != static_cast<size_t>(Height)) return {-1, 0};
    const unsigned long background = pixels.back();
    std::vector<std::pair<int, int>> bands;
    for (int y = 0; y < Height;) {
        if (pixels[static_cast<size_t>(y)] == background) {
            ++y;
            continue;
        }
        int end = y;
        while (end < Height && pixels[static_cast<size_t>(end)] != background)
            ++end;
        // The frame's line is no row.
        if (end - y >= 8) bands.emplace_back(y, end - y);
        y = end;
    }
    return bands.size() == 1 ? bands.front() : std::pair<int, int>{-1, 0};
}

// The rows of the tree as the screen shows them, measured from the
// selection's band: Home selects the root, Down the row below it. A band is
// told by its bottom (the root's band runs into the tree's frame above it).
struct TTreeRows {
    int Column = 200;
    int RootBottom = -1;
    int Pitch = 0;
    // The tree's indentation: a row's expander lies one indent left of its
    // icon.
    int Indent = 19;

    void Find(XClient& x, Window main) {
        x.Press(XK_Home);
        std::pair<int, int> root;
        ASSERT_TRUE(WaitFor([&] {
            root = SelectedRow(x, main, Column);
            return root.first >= 0 && root.first < 10;
        })) << "the root's row was not found";
        RootBottom = root.first + root.second;
        x.Press(XK_Down);
        std::pair<int, int> next;
        ASSERT_TRUE(WaitFor([&] {
            next = SelectedRow(x, main, Column);
            return next.first >= RootBottom;
        })) << "the second row was not found";
        Pitch = next.first + next.second - RootBottom;
        ASSERT_GE(Pitch, 10);
    }
    int Top(int row) const { return RootBottom + (row - 1) * Pitch; }
    int Middle(int row) const { return Top(row) + Pitch / 2; }
    // The row whose band is selected; -1 for none.
    int Selected(XClient& x, Window main) const {
        const std::pair<int, int> band = SelectedRow(x, main, Column);
        const int bottom = band.first + band.second;
        if (band.first < 0 || (bottom - RootBottom) % Pitch != 0) return -1;
        return (bottom - RootBottom) / Pitch;
    }
    // True when the tree shows an item in the row: something across it
    // that is not the tree's background.
    bool Shown(XClient& x, Window main, int row) const {
        // Up to the column, which is past every caption.
        const std::vector<unsigned long> pixels = x.RowPixels(main, 4, Middle(row), Column - 3);
        return !pixels.empty() && std::any_of(pixels.begin(), pixels.end(),
                                              [&](unsigned long p) { return p != pixels.back(); });
    }
};

TEST_F(WindowTest, WindowManagerCloseLogsOutAndWritesTheSettingsRow) {
    ASSERT_TRUE(X.Running()) << "Xvfb did not start";
    XClient x(X.DisplayName());
    ASSERT_TRUE(x.Connected());
    Program telvoran(Args(), Env, LogPath("first.log"));
    Window main = 0;
    ASSERT_TRUE(WaitFor([&] { return (main = x.FindByTitlePrefix(MainCaption)) != 0; }))
        << telvoran.Output();
    EXPECT_EQ(x.Title(main).find("Shutting down"), std::string::npos);
    ASSERT_TRUE(WaitFor([this] { return LoggedIn(); })) << telvoran.Output();

    // A second copy defers to the first and ends at once.
    Program second(Args(), Env, LogPath("second.log"));
    EXPECT_EQ(second.Wait(), 0) << second.Output();
    EXPECT_TRUE(telvoran.Running());

    x.RequestClose(main);
    EXPECT_EQ(telvoran.Wait(), 0) << telvoran.Output();
    EXPECT_EQ(Logouts(), 1);
    EXPECT_EQ(SettingsRows(), std::vector<std::string>{"891|209|50"});
}

// A keyboard operator's first keys after the start: the host by the arrow
// keys, then Del, which asks before it deletes; no right-click came first.
TEST_F(WindowTest, DelRightAfterTheStartAsksAndDeletesTheHost) {
    ASSERT_TRUE(X.Running()) << "Xvfb did not start";
    XClient x(X.DisplayName());
    ASSERT_TRUE(x.Connected());
    ASSERT_TRUE(x.CanType()) << "the X server lacks XTEST";
    Program telvoran(Args(), Env, LogPath("keys.log"));
    Window main = 0;
    ASSERT_TRUE(WaitFor([&] {
        main = x.FindByTitlePrefix(MainCaption);
        return main != 0 && x.Viewable(main);
    })) << telvoran.Output();
    ASSERT_TRUE(WaitFor([this] { return LoggedIn(); })) << telvoran.Output();

    x.Focus(main);
    ASSERT_TRUE(WaitFor([&] { return x.Focused(main); }));
    x.Press(XK_Home);
    x.Press(XK_Down);
    x.Press(XK_Delete);
    Window box = 0;
    ASSERT_TRUE(WaitFor([&] {
        box = x.FindByTitlePrefix("Confirm");
        return box != 0 && x.Viewable(box);
    })) << telvoran.Output();
    x.Focus(box);
    ASSERT_TRUE(WaitFor([&] { return x.Focused(box); }));
    x.Type("y");
    EXPECT_TRUE(WaitFor([this] {
        return DbColumn("SELECT count(*) FROM host") == std::vector<std::string>{"0"};
    })) << telvoran.Output();
    EXPECT_TRUE(WaitFor([this] { return Logouts() == 1; })) << "the deleted host is let go";

    x.RequestClose(main);
    EXPECT_EQ(telvoran.Wait(), 0) << telvoran.Output();
}

TEST_F(WindowTest, SigtermClosesTheWindowTheSameWay) {
    ASSERT_TRUE(X.Running()) << "Xvfb did not start";
    XClient x(X.DisplayName());
    Program telvoran(Args(), Env, LogPath("term.log"));
    ASSERT_TRUE(WaitFor([&] { return x.FindByTitlePrefix(MainCaption) != 0; }))
        << telvoran.Output();
    ASSERT_TRUE(WaitFor([this] { return LoggedIn(); }));
    telvoran.Signal(SIGTERM);
    EXPECT_EQ(telvoran.Wait(), 0) << telvoran.Output();
    EXPECT_EQ(Logouts(), 1);
    EXPECT_EQ(SettingsRows().size(), 1u);
}

TEST_F(WindowTest, WithoutADisplayTheEngineRunsHeadless) {
    Env["DISPLAY"] = "";
    Program telvoran(Args(), Env, LogPath("headless.log"));
    ASSERT_TRUE(WaitFor([this] { return LoggedIn(); })) << telvoran.Output();
    telvoran.Signal(SIGINT);
    EXPECT_EQ(telvoran.Wait(), 0) << telvoran.Output();
    EXPECT_EQ(Logouts(), 1);
    EXPECT_NE(telvoran.Output().find("no display"), std::string::npos);
    EXPECT_TRUE(SettingsRows().empty()) << "no window, no settings row";
}

struct TTitleCase {
    const char* Name;
    const char* Profile; // nullptr: no PROFILE
};

void PrintTo(const TTitleCase& c, std::ostream* out) {
    *out << c.Name;
}

class ApplicationTitleTest : public WindowTest, public testing::WithParamInterface<TTitleCase> {};

// A host at 127.0.0.1 while the emulation library is missing beside the
// program: the tree's load shows the engine's error box, which speaks for
// the program and so carries the main window's caption as its title.
TEST_P(ApplicationTitleTest, TheEnginesBoxIsCaptionedWithTheMainWindowsCaption) {
    ASSERT_TRUE(X.Running()) << "Xvfb did not start";
    XClient x(X.DisplayName());
    ASSERT_TRUE(x.Connected());
    // The program alone in a folder of its own, with its event texts.
    const fs::path built = ProgramPath();
    const fs::path folder = fs::path(std::getenv("HOME")) / "program";
    fs::create_directories(folder / "Data");
    std::error_code linked;
    fs::create_hard_link(built, folder / "telvoran", linked);
    if (linked) fs::copy_file(built, folder / "telvoran");
    fs::copy_file(built.parent_path() / "Data" / "events.txt", folder / "Data" / "events.txt");
    ASSERT_TRUE(DbExec("INSERT INTO host(name, address, hgroup) VALUES('Local', '127.0.0.1', 0)"));

    std::vector<std::string> args = Args();
    std::string title = MainCaption + platform::BuildVersion();
    if (const char* profile = GetParam().Profile) {
        args.push_back(std::string("PROFILE=") + profile);
        title += std::string(" - ") + profile;
        // The profile has a data root of its own: the same database there.
        const fs::path data = fs::path(std::getenv("XDG_DOCUMENTS_DIR")) /
                              ("Telvoran_" + std::string(profile) + ".v3") / "Data";
        fs::create_directories(data);
        fs::copy_file(DbPath, data / "trelm.db");
    }
    Program telvoran(args, Env, LogPath("title.log"), (folder / "telvoran").string());
    Window box = 0;
    ASSERT_TRUE(WaitFor([&] { return (box = x.FindDialog()) != 0; })) << telvoran.Output();
    EXPECT_EQ(x.Title(box), title);

    // The start goes on once the box is answered.
    x.RequestClose(box);
    Window main = 0;
    ASSERT_TRUE(WaitFor([&] {
        main = x.FindByTitlePrefix(title);
        return main != 0 && main != box && x.Viewable(main);
    })) << telvoran.Output();
    EXPECT_EQ(x.Title(main), title);
    x.RequestClose(main);
    EXPECT_EQ(telvoran.Wait(), 0) << telvoran.Output();
}

INSTANTIATE_TEST_SUITE_P(Profiles, ApplicationTitleTest,
                         testing::Values(TTitleCase{"WithoutProfile", nullptr},
                                         TTitleCase{"WithProfile", "lab"}),
                         CaseName{});

// A unit whose description file lies in a NEDDIR folder: its front page
// holds the common byte 0 and a 40-byte field at 100 (two runs at the unit's
// run length of 32); the second page's byte 400 is read only when that page
// is in front.
class DevicePagesWindowTest : public WindowTest {
protected:
    using Run = std::pair<uint16_t, uint8_t>;

    static constexpr uint8_t UnitSlot = 0x01;
    static constexpr const char* NedText = R"(* LINE-X: a front page and a second page
[ENTRY]
TYP=ETABSHEET
NAME=Main
CAPTION=Main
OFFS=0
[ENTRY]
TYP=EGROUPBOX
NAME=G1
PAGENUM=Main
CAPTION=Line
DIM=5,5,400,200
[ENTRY]
TYP=EPANEL
GROUPNUM=G1
DIM=10,20,80,20
OFFS=100,40
[ENTRY]
TYP=ETABSHEET
NAME=Second
CAPTION=Second
[ENTRY]
TYP=EGROUPBOX
NAME=G2
PAGENUM=Second
CAPTION=Other
DIM=5,5,400,200
[ENTRY]
TYP=EPANEL
GROUPNUM=G2
DIM=10,20,80,20
OFFS=400
)";

    DevicePagesWindowTest() {
        NedDir = fs::path(std::getenv("HOME")) / "ned folder";
        fs::create_directories(NedDir);
        // The name the program gives the file: unit, firmware date (2013-01-01
        // packed), firmware checksum.
        std::ofstream(NedDir / "LINE-X-130101-1234.ned", std::ios::binary) << NedText;
        fakeem::Unit unit;
        unit.Name = "LINE-X";
        unit.FwDate = 0x1A21;
        unit.FwChk = 0x1234;
        unit.MaxRun = 32;
        for (int i = 0; i < 512; ++i)
            unit.Image.push_back(static_cast<uint8_t>(i));
        std::lock_guard<std::mutex> guard(Site->Lock);
        Site->AddUnit(1, UnitSlot, unit);
        const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
        for (uint16_t code : {2, 3, 2})
            Site->StoreFrame(fakeem::MakeEventFrame(now - 600 + code, 0x0101, code, {}));
    }

    std::vector<std::string> UnitArgs() const {
        std::vector<std::string> args = Args();
        args.push_back("NEDDIR=" + NedDir.string());
        return args;
    }

    // The unit's type as the program stored it once it identified it.
    std::vector<std::string> StoredUnits() {
        return DbColumn("SELECT t.fwname FROM device AS d, devtype AS t "
                        "WHERE d.devtype = t.id AND d.position = 10101");
    }

    // Waits for the started program's main window, the unit identified and
    // its event ring drained, then gives the window the focus.
    void ShowIdentified(XClient& x, const Program& telvoran, Window& main) {
        ASSERT_TRUE(X.Running()) << "Xvfb did not start";
        ASSERT_TRUE(x.Connected());
        ASSERT_TRUE(x.CanType()) << "the X server lacks XTEST";
        ASSERT_TRUE(WaitFor([&] {
            main = x.FindByTitlePrefix(MainCaption);
            return main != 0 && x.Viewable(main);
        })) << telvoran.Output();
        ASSERT_TRUE(WaitFor([this] { return StoredUnits() == std::vector<std::string>{"LINE-X"}; }))
            << telvoran.Output();
        ASSERT_TRUE(WaitFor([this] { return RingDrained(); })) << telvoran.Output();
        x.Focus(main);
        ASSERT_TRUE(WaitFor([&] { return x.Focused(main); }));
    }

    // How often the unit was asked for each run so far.
    std::map<Run, int> UnitReads() {
        std::lock_guard<std::mutex> guard(Site->Lock);
        std::map<Run, int> runs;
        for (const fakeem::ImageRead& read : Site->Reads) {
            if (read.Port != 1 || read.Addr != UnitSlot || read.Data.size() != 3) {
                ++runs[{0xFFFF, 0}];
                continue;
            }
            ++runs[{fakeem::Le16(read.Data.data()), read.Data[2]}];
        }
        return runs;
    }
    size_t ReadCount() {
        std::lock_guard<std::mutex> guard(Site->Lock);
        return Site->Reads.size();
    }
    // How often the unit at the slot was read so far.
    int ReadsOf(uint8_t slot) {
        std::lock_guard<std::mutex> guard(Site->Lock);
        int reads = 0;
        for (const fakeem::ImageRead& read : Site->Reads)
            if (read.Port == 1 && read.Addr == slot) ++reads;
        return reads;
    }
    size_t Scans() {
        std::lock_guard<std::mutex> guard(Site->Lock);
        return Site->ScanTimes.size();
    }
    // No read came over three scans of the element manager (a scan a
    // second, a monitor pass every 10 ms).
    bool StaysUnread() {
        size_t reads = ReadCount();
        size_t quietSince = Scans();
        return WaitFor([&] {
            const size_t now = ReadCount();
            if (now != reads) {
                reads = now;
                quietSince = Scans();
            }
            return Scans() >= quietSince + 3;
        });
    }
    bool ReadAgain() {
        const size_t reads = ReadCount();
        return WaitFor([&] { return ReadCount() > reads; });
    }
    bool RingDrained() {
        std::lock_guard<std::mutex> guard(Site->Lock);
        return !Site->EventReads.empty() && Site->EventReads.back() == Site->WritePointerValue();
    }

    fs::path NedDir;
};

TEST_F(DevicePagesWindowTest, TheSelectedUnitsFrontPageIsPolledUntilAnotherNodeIsSelected) {
    XClient x(X.DisplayName());
    Program telvoran(UnitArgs(), Env, LogPath("pages.log"));
    Window main = 0;
    ASSERT_NO_FATAL_FAILURE(ShowIdentified(x, telvoran, main));
    EXPECT_EQ(ReadCount(), 0u) << "nothing is polled before a unit is selected";

    // The tree holds the focus: the root, the host below it, open the host,
    // then the unit by the start of its caption ("101.01 - LINE-X").
    x.Press(XK_Home);
    x.Press(XK_Down);
    x.Press(XK_Right);
    x.Type("101");

    // The front page's runs, over and over, and nothing else.
    const std::set<Run> frontRuns{{0, 1}, {100, 32}, {132, 8}};
    ASSERT_TRUE(WaitFor([&] {
        const std::map<Run, int> reads = UnitReads();
        for (const Run& run : frontRuns)
            if (!reads.contains(run) || reads.at(run) < 3) return false;
        return true;
    })) << telvoran.Output();
    std::set<Run> seen;
    for (const auto& [run, count] : UnitReads())
        seen.insert(run);
    EXPECT_EQ(seen, frontRuns);

    // The host: the reads end.
    x.Press(XK_Left);
    EXPECT_TRUE(StaysUnread()) << "the unit is still polled after the host was selected";
    EXPECT_TRUE(telvoran.Running());

    x.RequestClose(main);
    EXPECT_EQ(telvoran.Wait(), 0) << telvoran.Output();
    EXPECT_EQ(Logouts(), 1);
}

// The tree's auto-expand from the keyboard: the host opens when it is
// selected, so the next Down reaches its unit (whose page is then polled).
// Once the operator moves up past the host it closes again, so End stops at
// the host (the last item then) and Down from there reaches the unit again;
// had the host stayed open, End would have gone to its last unit.
TEST_F(DevicePagesWindowTest, SelectingTheHostExpandsItAndLeavingItCollapsesIt) {
    XClient x(X.DisplayName());
    Program telvoran(UnitArgs(), Env, LogPath("expand.log"));
    Window main = 0;
    ASSERT_NO_FATAL_FAILURE(ShowIdentified(x, telvoran, main));

    x.Press(XK_Home);
    x.Press(XK_Down);
    x.Press(XK_Down);
    ASSERT_TRUE(ReadAgain()) << "the unit below the selected host was not reached";

    x.Press(XK_Up);
    x.Press(XK_Up);
    EXPECT_TRUE(StaysUnread());
    x.Press(XK_End);
    x.Press(XK_Down);
    EXPECT_TRUE(ReadAgain()) << "End went past the host: it stayed open";

    x.RequestClose(main);
    EXPECT_EQ(telvoran.Wait(), 0) << telvoran.Output();
    EXPECT_EQ(Logouts(), 1);
}

// Two units of one type whose surface holds a switch combo box (its value
// drawn in lime) beside the host's element manager.
class SurfaceFocusWindowTest : public DevicePagesWindowTest {
protected:
    static constexpr const char* ComboNed = R"(* LINE-X: one switch list
[LOOP]
0=None,No loop,clLime,clBlack
1=Local,Local loop,clLime,clBlack
2=Remote,Remote loop,clLime,clBlack
[ENTRY]
TYP=ETABSHEET
NAME=Main
CAPTION=Main
[ENTRY]
TYP=EGROUPBOX
NAME=G1
PAGENUM=Main
CAPTION=Line
DIM=5,5,400,200
[ENTRY]
TYP=ECOMBOSWITCH
GROUPNUM=G1
DIM=10,20,120,21
OFFS=0
STRSECTION=LOOP
DROPLISTSECTION=LOOP
SWITCH0=0,0,76,0
SWITCH1=0,0,76,1
SWITCH2=0,0,76,2
)";
    static constexpr unsigned long Lime = 0x00FF00;

    SurfaceFocusWindowTest() {
        std::ofstream(NedDir / "LINE-X-130101-1234.ned", std::ios::binary | std::ios::trunc)
            << ComboNed;
        std::lock_guard<std::mutex> guard(Site->Lock);
        fakeem::Unit unit = Site->Units.at({1, UnitSlot});
        unit.SerNo = 2;
        Site->AddUnit(1, 2, unit);
    }

    // Where the window shows the combo box's value: the first lime pixel
    // found, in screen coordinates.
    bool FindCombo(XClient& x, Window main, int& comboX, int& comboY) {
        int left = 0;
        int top = 0;
        if (!x.Origin(main, left, top)) return false;
        const int width = x.Width(main);
        for (int y = 0; y < 700; y += 3) {
            const std::vector<unsigned long> pixels = x.RowPixels(main, 0, y, width);
            const auto lime = std::find(pixels.begin(), pixels.end(), Lime);
            if (lime == pixels.end()) continue;
            comboX = left + static_cast<int>(lime - pixels.begin()) + 4;
            comboY = top + y + 2;
            return true;
        }
        return false;
    }
    // The last byte of each switch command the first unit received.
    std::vector<int> Switches() {
        std::lock_guard<std::mutex> guard(Site->Lock);
        std::vector<int> sent;
        for (const fakeem::Bytes& command : Site->Units.at({1, UnitSlot}).SetCommands)
            sent.push_back(command.empty() ? -1 : command.back());
        return sent;
    }
};

// The operator browses the units with the arrow keys: building the first
// unit's surface, with its switch list, leaves the keyboard in the tree, so
// Down reaches the second unit. A list the operator opens and closes hands
// the keyboard to the list's parent: the Down that follows picks nothing,
// and only the item the operator then chooses is sent.
TEST_F(SurfaceFocusWindowTest, TheArrowKeysGoOnBrowsingOnceASurfaceWithAListShows) {
    XClient x(X.DisplayName());
    Program telvoran(UnitArgs(), Env, LogPath("focus.log"));
    Window main = 0;
    ASSERT_NO_FATAL_FAILURE(ShowIdentified(x, telvoran, main));
    ASSERT_TRUE(WaitFor([this] {
        return DbColumn("SELECT count(*) FROM device WHERE position = 10102") ==
               std::vector<std::string>{"1"};
    })) << telvoran.Output();

    // The root, the host (which opens), its first unit.
    x.Press(XK_Home);
    x.Press(XK_Down);
    x.Press(XK_Down);
    int comboX = 0;
    int comboY = 0;
    ASSERT_TRUE(WaitFor([&] { return FindCombo(x, main, comboX, comboY); }))
        << "the first unit's surface did not show";
    ASSERT_TRUE(WaitFor([this] { return ReadsOf(UnitSlot) >= 3; })) << telvoran.Output();
    // Down and Up browse from unit to unit, each surface built as it comes.
    x.Press(XK_Down);
    ASSERT_TRUE(WaitFor([this] { return ReadsOf(2) >= 3; }, 15))
        << "Down did not reach the second unit: the keyboard left the tree";
    const int firstUnitReads = ReadsOf(UnitSlot);
    x.Press(XK_Up);
    ASSERT_TRUE(WaitFor([&] { return ReadsOf(UnitSlot) >= firstUnitReads + 3; }, 15))
        << "Up did not reach the first unit again: the keyboard left the tree";

    // The first unit's list opened by a click and closed.
    ASSERT_TRUE(WaitFor([&] { return FindCombo(x, main, comboX, comboY); }))
        << "the first unit's surface did not show again";
    x.Click(comboX, comboY, Button1);
    ASSERT_TRUE(WaitFor([&] { return x.FindPopup() != 0; }, 15)) << "the list did not open";
    x.Press(XK_Escape);
    ASSERT_TRUE(WaitFor([&] { return x.FindPopup() == 0; }, 15)) << "the list did not close";
    // The box has no focus: this picks nothing.
    x.Press(XK_Down);
    // The list again; its last item chosen with the keys. Commands reach
    // the unit in order, so anything the Down sent came first.
    x.Click(comboX, comboY, Button1);
    ASSERT_TRUE(WaitFor([&] { return x.FindPopup() != 0; }, 15)) << "the list did not reopen";
    x.Press(XK_End);
    x.Press(XK_Return);
    ASSERT_TRUE(WaitFor([this] {
        const std::vector<int> sent = Switches();
        return std::find(sent.begin(), sent.end(), 2) != sent.end();
    })) << telvoran.Output();
    EXPECT_EQ(Switches(), std::vector<int>{2}) << "the box kept the keyboard after its list closed";

    x.RequestClose(main);
    EXPECT_EQ(telvoran.Wait(), 0) << telvoran.Output();
}

// The unit's host and a group below it at the top of the tree.
class TreeMenuWindowTest : public DevicePagesWindowTest {
protected:
    TreeMenuWindowTest() {
        EXPECT_TRUE(DbExec("INSERT INTO hgroup(id, name, parent, expanded, note) "
                           "VALUES(1, 'Zone', 0, 0, '')"));
    }

    // Answers the confirmation box of Delete with Yes.
    void ConfirmDelete(XClient& x, const Program& telvoran) {
        Window box = 0;
        ASSERT_TRUE(WaitFor([&] {
            box = x.FindByTitlePrefix("Confirm");
            return box != 0 && x.Viewable(box);
        })) << telvoran.Output();
        EXPECT_EQ(x.FindPopup(), 0u);
        x.Focus(box);
        ASSERT_TRUE(WaitFor([&] { return x.Focused(box); }));
        x.Type("y");
    }
};

// With the host selected and open on its units, a right click on the group
// below them selects the group, which closes the host and moves the group
// up, and still the menu opens, at the mouse; its Delete acts on the group.
TEST_F(TreeMenuWindowTest, RightClickOnTheGroupBelowAnOpenHostOpensTheMenuForTheGroup) {
    XClient x(X.DisplayName());
    Program telvoran(UnitArgs(), Env, LogPath("menu.log"));
    Window main = 0;
    ASSERT_NO_FATAL_FAILURE(ShowIdentified(x, telvoran, main));
    const std::vector<std::string> units = DbColumn("SELECT count(*) FROM device WHERE host = 1");
    ASSERT_EQ(units.size(), 1u);
    const int unitCount = std::stoi(units.front());
    ASSERT_GE(unitCount, 1);

    x.Press(XK_Home);
    std::pair<int, int> root;
    ASSERT_TRUE(WaitFor([&] {
        root = SelectedRow(x, main);
        return root.first >= 0 && root.first < 10;
    })) << "the root's row was not found";
    x.Press(XK_Down);
    std::pair<int, int> host;
    ASSERT_TRUE(WaitFor([&] {
        host = SelectedRow(x, main);
        return host.first > root.first;
    })) << "the host's row was not found";
    const int pitch = host.first - root.first;
    ASSERT_GE(pitch, 10);
    int left = 0;
    int top = 0;
    ASSERT_TRUE(x.Origin(main, left, top));
    // The group's row, right below the host's units.
    const int clickX = left + 60;
    const int clickY = top + host.first + (unitCount + 1) * pitch + pitch / 2;
    ASSERT_EQ(x.FindPopup(), 0u);
    x.Click(clickX, clickY, Button3);
    Window menu = 0;
    ASSERT_TRUE(WaitFor([&] { return (menu = x.FindPopup()) != 0; }, 15)) << "no menu opened";
    int menuX = 0;
    int menuY = 0;
    ASSERT_TRUE(x.Origin(menu, menuX, menuY));
    EXPECT_NEAR(menuX, clickX, 2);
    EXPECT_NEAR(menuY, clickY, 2);

    // Add Zelk, Add Group, Delete.
    x.Press(XK_Down);
    x.Press(XK_Down);
    x.Press(XK_Down);
    x.Press(XK_Return);
    ASSERT_NO_FATAL_FAILURE(ConfirmDelete(x, telvoran));
    // The group's row goes first, its hosts' rows as each host is let go.
    EXPECT_TRUE(WaitFor([this] {
        return DbColumn("SELECT count(*) FROM hgroup") == std::vector<std::string>{"0"} &&
               DbColumn("SELECT name FROM host") == std::vector<std::string>{"Site"};
    })) << telvoran.Output();
    EXPECT_EQ(DbColumn("SELECT name FROM host"), std::vector<std::string>{"Site"});

    x.RequestClose(main);
    EXPECT_EQ(telvoran.Wait(), 0) << telvoran.Output();
}

// A right click below the last row opens no menu and leaves the host
// selected: the Down that follows reaches the tree, not a menu, and selects
// the host's first unit, which is then polled.
TEST_F(TreeMenuWindowTest, RightClickOnEmptySpaceOpensNoMenuAndKeepsTheSelection) {
    XClient x(X.DisplayName());
    Program telvoran(UnitArgs(), Env, LogPath("empty.log"));
    Window main = 0;
    ASSERT_NO_FATAL_FAILURE(ShowIdentified(x, telvoran, main));
    ASSERT_EQ(ReadCount(), 0u);

    x.Press(XK_Home);
    x.Press(XK_Down);
    int left = 0;
    int top = 0;
    ASSERT_TRUE(x.Origin(main, left, top));
    x.Click(left + 60, top + 500, Button3);
    // A menu would take this key.
    x.Press(XK_Down);
    EXPECT_TRUE(WaitFor([this] { return ReadCount() > 0; })) << "no unit was selected";
    EXPECT_EQ(x.FindPopup(), 0u);

    x.RequestClose(main);
    EXPECT_EQ(telvoran.Wait(), 0) << telvoran.Output();
}

// How far the mouse moves between the press and the release of a click.
struct TMotionCase {
    const char* Name;
    int Pixels;
};

void PrintTo(const TMotionCase& c, std::ostream* out) {
    *out << c.Name;
}

// Rows from the top: the root, the group Alpha with three hosts (which
// have no address, so nothing is polled there), and the unit's host Site
// with four units of the same type at slots 1 to 4 (stored, so they are
// there from the start) and its element manager.
class TreeRowsWindowTest : public DevicePagesWindowTest {
protected:
    static constexpr int AlphaHosts = 3;
    static constexpr int SiteUnits = 4;

    TreeRowsWindowTest() {
        {
            std::lock_guard<std::mutex> guard(Site->Lock);
            fakeem::Unit unit = Site->Units.at({1, UnitSlot});
            for (uint8_t slot = 2; slot <= SiteUnits; ++slot) {
                unit.SerNo = slot;
                Site->AddUnit(1, slot, unit);
            }
        }
        EXPECT_TRUE(DbExec("INSERT INTO hgroup(id, name, parent, expanded, note) "
                           "VALUES(1, 'Alpha', 0, 0, '')"));
        for (int host = 1; host <= AlphaHosts; ++host)
            EXPECT_TRUE(DbExec("INSERT INTO host(name, address, hgroup) VALUES('A" +
                               std::to_string(host) + "', '', 1)"));
        EXPECT_TRUE(DbExec("INSERT INTO devtype(id, fwname, fwdate, fwchksum, hwname, hwdate, "
                           "confaddr, confsize) VALUES(1, 'LINE-X', 6689, 4660, 'HW', 0, 0, 0)"));
        for (int slot = 1; slot <= SiteUnits; ++slot)
            EXPECT_TRUE(DbExec("INSERT INTO device(host, devtype, position, status) VALUES(1, 1, " +
                               std::to_string(10100 + slot) + ", 3)"));
    }
};

class TreeClickWindowTest : public TreeRowsWindowTest,
                            public testing::WithParamInterface<TMotionCase> {};

// With the group Alpha selected (so open on its hosts) and the host Site
// below it opened by its expander, a click on Site's first unit, the row
// below the open host. The press selects the unit and closes Alpha, which
// moves the rows below up under the mouse by Alpha's three hosts; the unit
// stays selected however the mouse moves before the release, and its page
// is polled (not that of the unit that came under the mouse). The arrow
// keys go on from there.
TEST_P(TreeClickWindowTest, AClickSelectsTheRowUnderThePressThoughTheRowsMove) {
    XClient x(X.DisplayName());
    Program telvoran(UnitArgs(), Env, LogPath("click.log"));
    Window main = 0;
    ASSERT_NO_FATAL_FAILURE(ShowIdentified(x, telvoran, main));
    TTreeRows rows;
    ASSERT_NO_FATAL_FAILURE(rows.Find(x, main));
    int left = 0;
    int top = 0;
    ASSERT_TRUE(x.Origin(main, left, top));

    // Alpha is selected; Site opens by its expander (left of its icon).
    const int siteRow = 2 + AlphaHosts;
    x.Click(left + rows.Indent + rows.Indent / 2, top + rows.Middle(siteRow), Button1);
    // The root, Alpha and its hosts, Site, its units and its element
    // manager; nothing below.
    const int shown = siteRow + 1 + SiteUnits + 1;
    ASSERT_TRUE(WaitFor([&] {
        return rows.Shown(x, main, shown - 1) && !rows.Shown(x, main, shown);
    })) << "the tree does not show the rows the test expects";
    ASSERT_TRUE(WaitFor([&] { return rows.Selected(x, main) == 1; })) << "Alpha lost the selection";
    ASSERT_EQ(ReadCount(), 0u);

    const int pressX = left + 120;
    const int pressY = top + rows.Middle(siteRow + 1);
    const int moved = GetParam().Pixels;
    x.MoveTo(pressX, pressY);
    x.Button(Button1, true);
    if (moved != 0) x.MoveTo(pressX + moved, pressY + moved);
    x.Button(Button1, false);

    // Alpha closed: the unit's row is now the fourth.
    EXPECT_TRUE(WaitFor([&] { return rows.Selected(x, main) == 3; }, 15))
        << "the row selected is " << rows.Selected(x, main) << ", not 3";
    EXPECT_TRUE(WaitFor([this] { return ReadsOf(1) >= 3; }, 15))
        << "the clicked unit's page is not polled";
    EXPECT_EQ(ReadsOf(1 + AlphaHosts), 0) << "the unit that came under the mouse was selected";

    x.Press(XK_Down);
    EXPECT_TRUE(WaitFor([this] { return ReadsOf(2) > 0; }, 15)) << "Down did not reach unit 2";

    x.RequestClose(main);
    EXPECT_EQ(telvoran.Wait(), 0) << telvoran.Output();
}

INSTANTIATE_TEST_SUITE_P(Motions, TreeClickWindowTest,
                         testing::Values(TMotionCase{"Still", 0}, TMotionCase{"OnePixel", 1},
                                         TMotionCase{"FivePixels", 5}),
                         CaseName{});

// Where a left press begins in the tree, where the mouse goes with the
// button held (rows; -1: the empty space below them), and whether Ctrl is
// held.
struct TPressCase {
    const char* Name;
    int PressRow;
    int ReleaseRow;
    bool Ctrl;
};

void PrintTo(const TPressCase& c, std::ostream* out) {
    *out << c.Name;
}

class TreePressWindowTest : public TreeRowsWindowTest,
                            public testing::WithParamInterface<TPressCase> {
protected:
    // Alpha's row; the rows past Site's are empty while Site is closed.
    static constexpr int AlphaRow = 1;
    static constexpr int EmptyRow = 3 + AlphaHosts;
};

// With the group Alpha selected, a press on Alpha's own row or on the empty
// space below the rows, released over another row (or where it began), or
// a click with Ctrl on Alpha: the highlight stays on Alpha, the row whose
// pane is shown, so Del asks for Alpha and deletes it.
TEST_P(TreePressWindowTest, TheHighlightStaysOnTheRowWhosePaneIsShown) {
    const TPressCase& c = GetParam();
    XClient x(X.DisplayName());
    Program telvoran(UnitArgs(), Env, LogPath("press.log"));
    Window main = 0;
    ASSERT_NO_FATAL_FAILURE(ShowIdentified(x, telvoran, main));
    TTreeRows rows;
    ASSERT_NO_FATAL_FAILURE(rows.Find(x, main));
    ASSERT_TRUE(WaitFor([&] { return rows.Shown(x, main, 2 + AlphaHosts); }));
    ASSERT_FALSE(rows.Shown(x, main, EmptyRow)) << "the tree shows more rows than the test expects";
    ASSERT_EQ(rows.Selected(x, main), AlphaRow);
    int left = 0;
    int top = 0;
    ASSERT_TRUE(x.Origin(main, left, top));

    const int pressX = left + 120;
    auto at = [&](int row) { return top + rows.Middle(row < 0 ? EmptyRow : row); };
    x.MoveTo(pressX, at(c.PressRow));
    if (c.Ctrl) x.Key(XK_Control_L, true);
    x.Button(Button1, true);
    if (c.ReleaseRow != c.PressRow) x.MoveTo(pressX, at(c.ReleaseRow));
    x.Button(Button1, false);
    if (c.Ctrl) x.Key(XK_Control_L, false);

    // Del needs the row shown selected to be the one whose pane is shown.
    x.Press(XK_Delete);
    Window box = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            box = x.FindByTitlePrefix("Confirm");
            return box != 0 && x.Viewable(box);
        },
        15))
        << "Del did not ask: the row highlighted is " << rows.Selected(x, main);
    EXPECT_EQ(rows.Selected(x, main), AlphaRow);
    x.Focus(box);
    ASSERT_TRUE(WaitFor([&] { return x.Focused(box); }));
    x.Type("y");
    // The group's row goes first, its hosts' rows as each host is let go.
    EXPECT_TRUE(WaitFor([this] {
        return DbColumn("SELECT count(*) FROM hgroup") == std::vector<std::string>{"0"} &&
               DbColumn("SELECT name FROM host") == std::vector<std::string>{"Site"};
    })) << telvoran.Output();
    EXPECT_EQ(DbColumn("SELECT name FROM host"), std::vector<std::string>{"Site"});

    x.RequestClose(main);
    EXPECT_EQ(telvoran.Wait(), 0) << telvoran.Output();
}

INSTANTIATE_TEST_SUITE_P(Presses, TreePressWindowTest,
                         testing::Values(TPressCase{"OnTheSelectedRowReleasedThreeRowsDown", 1, 4,
                                                    false},
                                         TPressCase{"OnEmptySpaceReleasedOnARow", -1, 3, false},
                                         TPressCase{"OnEmptySpaceReleasedThere", -1, -1, false},
                                         TPressCase{"WithCtrlOnTheSelectedRow", 1, 1, true}),
                         CaseName{});

// The window's stored width and left panel width; 0 and 0 for no settings
// row.
struct TTreeWidthCase {
    const char* Name;
    int WindowWidth;
    int LeftPanelWidth;
};

void PrintTo(const TTreeWidthCase& c, std::ostream* out) {
    *out << c.Name;
}

// An empty group Alpha above the unit's host Site. The unit's description
// holds a table of one system, and the unit's image there a valid record
// of the system SUBX, so the unit shows a sub-device once it is polled; the
// sub-device has its own description file.
class TreeWidthWindowTest : public DevicePagesWindowTest,
                            public testing::WithParamInterface<TTreeWidthCase> {
protected:
    static constexpr int SystemAt = 300;

    TreeWidthWindowTest() {
        EXPECT_TRUE(DbExec("INSERT INTO hgroup(id, name, parent, expanded, note) "
                           "VALUES(1, 'Alpha', 0, 0, '')"));
        const TTreeWidthCase& c = GetParam();
        if (c.WindowWidth != 0) {
            EXPECT_TRUE(
                DbExec("INSERT INTO settings(id, main_wnd_max, main_left, main_top, "
                       "main_width, main_height, main_leftpanel_width, "
                       "main_alarmpanel_height, trelmbox_visible) VALUES(NULL, 0, 20, 20, " +
                       std::to_string(c.WindowWidth) + ", 711, " +
                       std::to_string(c.LeftPanelWidth) + ", 50, 1)"));
        }
        std::ofstream(NedDir / "LINE-X-130101-1234.ned", std::ios::app)
            << "[ENTRY]\nTYP=ETABSHEET\nSYSTEM=1\nSYSINFO2AT=" << SystemAt << "\n";
        std::ofstream(NedDir / "SUBX-130101-1234.ned", std::ios::binary) << NedText;
        std::array<uint8_t, 80> record{};
        record[2] = 3;
        for (size_t i = 0; i < 4; ++i)
            record[8 + i] = static_cast<uint8_t>("SUBX"[i]);
        record[20] = 0x21;
        record[21] = 0x1A;
        record[52] = 0x34;
        record[53] = 0x12;
        const uint8_t zeros[2] = {0, 0};
        const uint16_t crc = CalcCrc16(CalcCrc16(0xEA54, zeros, 2), record.data() + 2, 78);
        record[0] = static_cast<uint8_t>(crc);
        record[1] = static_cast<uint8_t>(crc >> 8);
        std::lock_guard<std::mutex> guard(Site->Lock);
        std::copy(record.begin(), record.end(),
                  Site->Units.at({1, UnitSlot}).Image.begin() + SystemAt);
    }

    // The right edge of the tree as the screen shows it: where the run of
    // the tree's background along a row of pixels below its items ends.
    static int TreeEdge(XClient& x, Window main) {
        const int width = x.Width(main);
        if (width <= 10) return -1;
        const std::vector<unsigned long> pixels = x.RowPixels(main, 0, 400, width);
        if (pixels.size() != static_cast<size_t>(width)) return -1;
        constexpr size_t Inside = 4;
        size_t end = Inside;
        while (end < pixels.size() && pixels[end] == pixels[Inside])
            ++end;
        return static_cast<int>(end);
    }
};

// Only the splitter sizes the tree: selecting a group, a host, a unit (whose
// pages hold the events pane's wide row of boxes) and a sub-device leaves
// the tree as wide as it opened, at the default width and at a stored one,
// and the window keeps its width.
TEST_P(TreeWidthWindowTest, TheTreeKeepsItsWidthWhateverIsSelected) {
    XClient x(X.DisplayName());
    Program telvoran(UnitArgs(), Env, LogPath("width.log"));
    Window main = 0;
    ASSERT_NO_FATAL_FAILURE(ShowIdentified(x, telvoran, main));
    const int leftPanel = GetParam().LeftPanelWidth == 0 ? 209 : GetParam().LeftPanelWidth;
    int edge = -1;
    ASSERT_TRUE(WaitFor([&] {
        edge = TreeEdge(x, main);
        return std::abs(edge - leftPanel) <= 3;
    })) << "the tree ends at "
        << edge << ", its panel is " << leftPanel << " wide";
    const int windowWidth = x.Width(main);
    TTreeRows rows;
    // Past every caption.
    rows.Column = edge - 8;
    ASSERT_NO_FATAL_FAILURE(rows.Find(x, main));

    // Waits until the selection shows in the row, then looks at the tree.
    auto keepsWidth = [&](const char* selected, int row) {
        const bool shown = WaitFor([&] { return rows.Selected(x, main) == row; }, 20);
        EXPECT_TRUE(shown) << selected << " is not shown selected; the tree now ends at "
                           << TreeEdge(x, main) << ", not at " << edge;
        EXPECT_EQ(TreeEdge(x, main), edge) << selected;
        EXPECT_EQ(x.Width(main), windowWidth) << selected;
    };
    // The root, Alpha, Site, its unit and its element manager.
    keepsWidth("the group", 1);
    x.Press(XK_Down);
    keepsWidth("the host", 2);
    x.Press(XK_Down);
    keepsWidth("the unit", 3);
    ASSERT_TRUE(ReadAgain()) << "the unit's page is not polled";

    // Its sub-device, once the polled record made it: Right opens the unit,
    // which moves the element manager a row down.
    ASSERT_TRUE(WaitFor([&] {
        x.Press(XK_Right);
        return rows.Shown(x, main, 5);
    })) << "no sub-device came";
    int left = 0;
    int top = 0;
    ASSERT_TRUE(x.Origin(main, left, top));
    x.Click(left + 120, top + rows.Middle(4), Button1);
    keepsWidth("the sub-device", 4);

    x.Press(XK_Home);
    x.Press(XK_Down);
    keepsWidth("the group again", 1);

    x.RequestClose(main);
    EXPECT_EQ(telvoran.Wait(), 0) << telvoran.Output();
}

INSTANTIATE_TEST_SUITE_P(Widths, TreeWidthWindowTest,
                         testing::Values(TTreeWidthCase{"Default", 0, 0},
                                         TTreeWidthCase{"StoredLeftPanel", 891, 260},
                                         // The host pane is wider than what is left.
                                         TTreeWidthCase{"WideLeftPanel", 891, 640},
                                         // Narrower than the window allows.
                                         TTreeWidthCase{"NarrowWindow", 600, 209}),
                         CaseName{});

// The keyboard alone: the unit's host Site with two units of one type,
// whose surface holds a switch list, the first unit's events filling its
// list, and the empty group Zone below the host.
class KeyboardWindowTest : public SurfaceFocusWindowTest {
public:
    // Rows from the top while Site is open: the root, Site, its two units,
    // its element manager, Zone.
    static constexpr int SiteRow = 1;
    static constexpr int FirstUnitRow = 2;
    static constexpr int SecondUnitRow = 3;

protected:
    static constexpr int ListedFrames = 60;
    // A stored frame without data.
    static constexpr uintmax_t FrameBytes = 29;

    KeyboardWindowTest() {
        EXPECT_TRUE(DbExec("INSERT INTO hgroup(id, name, parent, expanded, note) "
                           "VALUES(1, 'Zone', 0, 0, '')"));
        const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
        std::lock_guard<std::mutex> guard(Site->Lock);
        for (uint32_t i = 0; i < ListedFrames; ++i)
            Site->StoreFrame(fakeem::MakeEventFrame(now - 3000 + i, 0x0101, 2, {}));
    }

    // The window shown with both units stored and all of the first unit's
    // events in its file (so its list holds them all once it is selected),
    // the tree's rows measured: Site is selected, with the keyboard in the
    // tree.
    void Start(XClient& x, const Program& telvoran, Window& main, TTreeRows& rows) {
        ASSERT_NO_FATAL_FAILURE(ShowIdentified(x, telvoran, main));
        ASSERT_TRUE(WaitFor([this] {
            return DbColumn("SELECT count(*) FROM device WHERE position = 10102") ==
                   std::vector<std::string>{"1"};
        })) << telvoran.Output();
        ASSERT_TRUE(WaitFor([this] {
            return LargestEventFile() >= (ListedFrames + 3) * FrameBytes;
        })) << telvoran.Output();
        ASSERT_NO_FATAL_FAILURE(rows.Find(x, main));
    }
    // Down from Site to its first unit, whose surface is then built.
    void ShowFirstUnit(XClient& x, Window main, const TTreeRows& rows) {
        x.Press(XK_Down);
        ASSERT_TRUE(WaitFor([&] { return rows.Selected(x, main) == FirstUnitRow; }, 15));
        int comboX = 0;
        int comboY = 0;
        ASSERT_TRUE(WaitFor([&] { return FindCombo(x, main, comboX, comboY); }))
            << "the first unit's surface did not show";
    }
    // The first unit's Events sheet in front, its list showing rows; the
    // keyboard is on the tabs of the sheets.
    void ShowFirstUnitsEvents(XClient& x, Window main, const TTreeRows& rows) {
        ASSERT_NO_FATAL_FAILURE(ShowFirstUnit(x, main, rows));
        x.Press(XK_Tab);
        x.Press(XK_Right);
        ASSERT_TRUE(WaitFor([&] { return ListShowsRows(x, main); }))
            << "the Events sheet did not show the listed events";
    }
    static void Tabs(XClient& x, int count) {
        for (int i = 0; i < count; ++i)
            x.Press(XK_Tab);
    }
    static void ShiftTab(XClient& x) { x.PressWith(XK_Shift_L, XK_Tab); }

    // The largest event file of the data folder, in bytes.
    static uintmax_t LargestEventFile() {
        const fs::path root = fs::path(std::getenv("XDG_DOCUMENTS_DIR")) / "Telvoran.v3";
        uintmax_t largest = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end;
             it.increment(ec)) {
            if (it->path().extension() != ".dat") continue;
            std::error_code sized;
            const uintmax_t size = fs::file_size(it->path(), sized);
            if (!sized) largest = std::max(largest, size);
        }
        return largest;
    }
    // True when the lower part of the right side shows rows of the events
    // list (grid lines, texts), not one plain colour as an empty list, the
    // surface or a pane does.
    static bool ListShowsRows(XClient& x, Window main) {
        const int height = x.Height(main);
        const std::vector<unsigned long> pixels =
            x.ColumnPixels(main, x.Width(main) * 4 / 5, height * 11 / 20, height / 3);
        return !pixels.empty() && std::any_of(pixels.begin(), pixels.end(),
                                              [&](unsigned long p) { return p != pixels.front(); });
    }
    // The host's stored note.
    std::vector<std::string> HostNotes() { return DbColumn("SELECT ifnull(note, '') FROM host"); }
};

// Keys from the tree: 'T' Tab, 'B' Shift+Tab.
struct TLeaveCase {
    const char* Name;
    const char* Keys;
};

void PrintTo(const TLeaveCase& c, std::ostream* out) {
    *out << c.Name;
}

class EventsListKeyboardTest : public KeyboardWindowTest,
                               public testing::WithParamInterface<TLeaveCase> {};

// With the first unit's Events sheet in front, the events list is the
// window's last control: Shift+Tab from the tree enters it, and from there
// Tab and Shift+Tab lead on to the next and the previous control as
// anywhere, so the keys come back to the tree, where Down selects the
// second unit. Tab all the way round passes the list too.
TEST_P(EventsListKeyboardTest, TabAndShiftTabLeaveTheEventsList) {
    XClient x(X.DisplayName());
    Program telvoran(UnitArgs(), Env, LogPath("events-list.log"));
    Window main = 0;
    TTreeRows rows;
    ASSERT_NO_FATAL_FAILURE(Start(x, telvoran, main, rows));
    ASSERT_NO_FATAL_FAILURE(ShowFirstUnitsEvents(x, main, rows));
    // Back to the tree, which comes before the sheets' tabs.
    ShiftTab(x);

    for (const char* key = GetParam().Keys; *key != '\0'; ++key) {
        if (*key == 'B')
            ShiftTab(x);
        else
            x.Press(XK_Tab);
    }
    x.Press(XK_Down);
    EXPECT_TRUE(WaitFor([&] { return rows.Selected(x, main) == SecondUnitRow; }, 15))
        << "the keyboard did not come back to the tree";

    x.RequestClose(main);
    EXPECT_EQ(telvoran.Wait(), 0) << telvoran.Output();
}

INSTANTIATE_TEST_SUITE_P(Keys, EventsListKeyboardTest,
                         testing::Values(
                             // Into the list backwards, out of it forwards.
                             TLeaveCase{"ShiftTabThenTab", "BT"},
                             // Into the list, on to Clear events, back through the list.
                             TLeaveCase{"ShiftTabTwiceThenTabTwice", "BBTT"},
                             // The sheets' tabs, the two filter texts and lists, Refresh, Export,
                             // Clear events, the list and the tree again.
                             TLeaveCase{"TabAllTheWayRound", "TTTTTTTTTT"}),
                         CaseName{});

// The note takes no tab: "abc", then Tab moves on to Store, and the key
// that presses Store (Space, or Enter as on any focused button) stores the
// note as typed.
class NotesKeyboardTest : public KeyboardWindowTest, public testing::WithParamInterface<bool> {};

TEST_P(NotesKeyboardTest, TabInTheHostsNotesMovesOnToStore) {
    XClient x(X.DisplayName());
    Program telvoran(UnitArgs(), Env, LogPath("notes.log"));
    Window main = 0;
    TTreeRows rows;
    ASSERT_NO_FATAL_FAILURE(Start(x, telvoran, main, rows));
    ASSERT_EQ(HostNotes(), std::vector<std::string>{""});

    // Username, Password, Login, Name, MDFID, the address, Notes.
    Tabs(x, 7);
    x.Type("abc");
    x.Press(XK_Tab);
    x.Press(GetParam() ? XK_Return : XK_space);
    EXPECT_TRUE(WaitFor([this] { return HostNotes() == std::vector<std::string>{"abc"}; }, 15))
        << "stored: " << testing::PrintToString(HostNotes());

    x.RequestClose(main);
    EXPECT_EQ(telvoran.Wait(), 0) << telvoran.Output();
}

INSTANTIATE_TEST_SUITE_P(StoreKeys, NotesKeyboardTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Enter" : "Space");
                         });

// Every Tab stop shows the focus: on the unit's page Tab goes from the side
// panel's button straight to the switch list (not to the page's scroll box
// around it), where Down picks the next entry and sends it.
TEST_F(KeyboardWindowTest, TabGoesFromTheSidePanelButtonStraightToTheSwitchList) {
    XClient x(X.DisplayName());
    Program telvoran(UnitArgs(), Env, LogPath("surface-tabs.log"));
    Window main = 0;
    TTreeRows rows;
    ASSERT_NO_FATAL_FAILURE(Start(x, telvoran, main, rows));
    ASSERT_NO_FATAL_FAILURE(ShowFirstUnit(x, main, rows));
    ASSERT_TRUE(WaitFor([this] { return ReadsOf(UnitSlot) >= 3; })) << telvoran.Output();

    // The sheets' tabs, the surface's page tabs, the side panel's button,
    // the switch list.
    Tabs(x, 4);
    x.Press(XK_Down);
    EXPECT_TRUE(WaitFor([this] { return !Switches().empty(); }, 15))
        << "Down reached no switch list";
    EXPECT_EQ(Switches(), std::vector<int>{1});

    x.RequestClose(main);
    EXPECT_EQ(telvoran.Wait(), 0) << telvoran.Output();
}

// The key that selects a pane's node in the tree (none: Site stays
// selected) and the row it selects, the Tabs from the tree to the pane's
// last control, and the key that then moves the tree's selection to a row.
struct TPaneCase {
    const char* Name;
    KeySym Select;
    int SelectedRow;
    int Tabs;
    KeySym Move;
    int Row;
};

void PrintTo(const TPaneCase& c, std::ostream* out) {
    *out << c.Name;
}

class PaneKeyboardTest : public KeyboardWindowTest,
                         public testing::WithParamInterface<TPaneCase> {};

// The empty list at the bottom of the host and group panes can show no
// focus, so it takes none: Tab from the pane's last control comes back to
// the tree, where the next key moves the selection.
TEST_P(PaneKeyboardTest, TabFromThePanesLastControlComesBackToTheTree) {
    const TPaneCase& c = GetParam();
    XClient x(X.DisplayName());
    Program telvoran(UnitArgs(), Env, LogPath("pane-tabs.log"));
    Window main = 0;
    TTreeRows rows;
    ASSERT_NO_FATAL_FAILURE(Start(x, telvoran, main, rows));
    if (c.Select != NoSymbol) x.Press(c.Select);
    ASSERT_TRUE(WaitFor([&] { return rows.Selected(x, main) == c.SelectedRow; }, 15));

    Tabs(x, c.Tabs + 1);
    x.Press(c.Move);
    EXPECT_TRUE(WaitFor([&] { return rows.Selected(x, main) == c.Row; }, 15))
        << "the keyboard did not come back to the tree";

    x.RequestClose(main);
    EXPECT_EQ(telvoran.Wait(), 0) << telvoran.Output();
}

INSTANTIATE_TEST_SUITE_P(Panes, PaneKeyboardTest,
                         testing::Values(
                             // Site: Username, Password, Login, Name, MDFID, the address, Notes,
                             // Store (Wide rack is off for a stored host); Down to its first unit.
                             TPaneCase{"Host", NoSymbol, KeyboardWindowTest::SiteRow, 8, XK_Down,
                                       KeyboardWindowTest::FirstUnitRow},
                             // End selects Zone (Site closes): Name, Store, Notes; Up to Site.
                             TPaneCase{"Group", XK_End, 2, 3, XK_Up, KeyboardWindowTest::SiteRow}),
                         CaseName{});

// Where Enter is pressed on a focused button.
enum class TEnterButton { Store, Login, ClearEvents };

struct TEnterCase {
    const char* Name;
    TEnterButton Button;
};

void PrintTo(const TEnterCase& c, std::ostream* out) {
    *out << c.Name;
}

class EnterKeyboardTest : public KeyboardWindowTest,
                          public testing::WithParamInterface<TEnterCase> {};

// Enter on a focused button presses it, as Space does: the group's Store
// stores the name typed, the host's Login logs the host in again, and the
// events' Clear events asks before it deletes.
TEST_P(EnterKeyboardTest, EnterPressesTheFocusedButton) {
    XClient x(X.DisplayName());
    Program telvoran(UnitArgs(), Env, LogPath("enter.log"));
    Window main = 0;
    TTreeRows rows;
    ASSERT_NO_FATAL_FAILURE(Start(x, telvoran, main, rows));

    switch (GetParam().Button) {
    case TEnterButton::Store:
        // Zone; its Name (Tab selects the text, typing replaces it), Store.
        x.Press(XK_End);
        x.Press(XK_Tab);
        x.Type("north");
        x.Press(XK_Tab);
        x.Press(XK_Return);
        EXPECT_TRUE(WaitFor(
            [this] {
                return DbColumn("SELECT name FROM hgroup") == std::vector<std::string>{"north"};
            },
            15));
        break;
    case TEnterButton::Login:
        // Site: Username, Password, Login. Logging in again logs out first.
        ASSERT_EQ(Logouts(), 0);
        Tabs(x, 3);
        x.Press(XK_Return);
        EXPECT_TRUE(WaitFor([this] { return Logouts() == 1 && LoggedIn(); }, 15));
        break;
    case TEnterButton::ClearEvents: {
        // The two filter texts and lists, Refresh, Export, Clear events.
        ASSERT_NO_FATAL_FAILURE(ShowFirstUnitsEvents(x, main, rows));
        Tabs(x, 7);
        x.Press(XK_Return);
        Window box = 0;
        EXPECT_TRUE(WaitFor([&] { return (box = x.FindDialog()) != 0; }, 15))
            << "Clear events did not ask";
        if (box != 0) x.RequestClose(box);
        ASSERT_TRUE(WaitFor([&] { return x.FindDialog() == 0; }));
        break;
    }
    }

    x.RequestClose(main);
    EXPECT_EQ(telvoran.Wait(), 0) << telvoran.Output();
}

INSTANTIATE_TEST_SUITE_P(Buttons, EnterKeyboardTest,
                         testing::Values(TEnterCase{"Store", TEnterButton::Store},
                                         TEnterCase{"Login", TEnterButton::Login},
                                         TEnterCase{"ClearEvents", TEnterButton::ClearEvents}),
                         CaseName{});

struct TMenuKeyCase {
    const char* Name;
    KeySym Modifier; // NoSymbol: none
    KeySym Key;
};

void PrintTo(const TMenuKeyCase& c, std::ostream* out) {
    *out << c.Name;
}

class MenuKeyWindowTest : public KeyboardWindowTest,
                          public testing::WithParamInterface<TMenuKeyCase> {};

// The tree's menu from the keyboard, by the Menu key or by Shift+F10: it
// opens at the selected row (the first unit's), beside the tree.
TEST_P(MenuKeyWindowTest, TheMenuOpensAtTheSelectedRow) {
    const TMenuKeyCase& c = GetParam();
    XClient x(X.DisplayName());
    Program telvoran(UnitArgs(), Env, LogPath("menu-key.log"));
    Window main = 0;
    TTreeRows rows;
    ASSERT_NO_FATAL_FAILURE(Start(x, telvoran, main, rows));
    ASSERT_NO_FATAL_FAILURE(ShowFirstUnit(x, main, rows));
    ASSERT_EQ(x.FindPopup(), 0u);

    if (c.Modifier != NoSymbol)
        x.PressWith(c.Modifier, c.Key);
    else
        x.Press(c.Key);
    Window menu = 0;
    ASSERT_TRUE(WaitFor([&] { return (menu = x.FindPopup()) != 0; }, 15)) << "no menu opened";
    int left = 0;
    int top = 0;
    ASSERT_TRUE(x.Origin(main, left, top));
    int menuX = 0;
    int menuY = 0;
    ASSERT_TRUE(x.Origin(menu, menuX, menuY));
    EXPECT_GE(menuY, top + rows.Top(FirstUnitRow));
    EXPECT_LT(menuY, top + rows.Top(FirstUnitRow + 1));
    EXPECT_LT(menuX, left + x.Width(main) / 3) << "the menu is not at the tree";

    x.Press(XK_Escape);
    EXPECT_TRUE(WaitFor([&] { return x.FindPopup() == 0; }, 15)) << "the menu did not close";

    x.RequestClose(main);
    EXPECT_EQ(telvoran.Wait(), 0) << telvoran.Output();
}

INSTANTIATE_TEST_SUITE_P(Keys, MenuKeyWindowTest,
                         testing::Values(TMenuKeyCase{"MenuKey", NoSymbol, XK_Menu},
                                         TMenuKeyCase{"ShiftF10", XK_Shift_L, XK_F10}),
                         CaseName{});

} // namespace

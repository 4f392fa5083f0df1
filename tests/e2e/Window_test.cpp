// The real program under a real X server: start-up with LOGIN, the main
// window found by its title and closed the way a window manager closes it,
// a second copy that defers to the first, SIGTERM as a close request, the
// headless run without a display, the title of a box that speaks for the
// program, an operator who picks a unit in the tree with the keyboard and
// sees its surface polled, and the tree's menu by a right click.

#include "EngineRun.h"
#include "Folders.h"
#include "SiteRig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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
                         [](const testing::TestParamInfo<TTitleCase>& info) {
                             return std::string(info.param.Name);
                         });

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

// The unit's host and a group below it at the top of the tree.
class TreeMenuWindowTest : public DevicePagesWindowTest {
protected:
    TreeMenuWindowTest() {
        EXPECT_TRUE(DbExec("INSERT INTO hgroup(id, name, parent, expanded, note) "
                           "VALUES(1, 'Zone', 0, 0, '')"));
    }

    // The selected row of the tree as the screen shows it: the one band of
    // a column near the tree's right edge (past every caption) that is not
    // the tree's background. Top and height; top -1 unless there is
    // exactly one.
    static std::pair<int, int> SelectedRow(XClient& x, Window main) {
        constexpr int Column = 200;
        constexpr int Height = 400;
        const std::vector<unsigned long> pixels = x.ColumnPixels(main, Column, 0, Height);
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
    // The group's row, right below the host's units (a unit selected would
    // open its pages, which take the window's width from the tree).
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
    EXPECT_TRUE(WaitFor([this] {
        return DbColumn("SELECT count(*) FROM hgroup") == std::vector<std::string>{"0"};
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

} // namespace

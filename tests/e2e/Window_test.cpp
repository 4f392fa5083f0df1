// The real program under a real X server: start-up with LOGIN, the main
// window found by its title and closed the way a window manager closes it,
// a second copy that defers to the first, SIGTERM as a close request, the
// headless run without a display, and an operator who picks a unit in the
// tree with the keyboard and sees its surface polled.

#include "EngineRun.h"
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
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Last: Xlib defines macros (None, Bool, Status) that clash with the rest.
#include "XWindows.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* MainCaption = "Corvane v";

bool WaitFor(const std::function<bool()>& done, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The program beside this test's build: TELVORAN_BIN_DIR, else ../bin.
std::string ProgramPath() {
    if (const char* dir = std::getenv("TELVORAN_BIN_DIR")) return std::string(dir) + "/telvoran";
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "telvoran")
        .string();
}

// One run of telvoran with its own environment and its stderr in a file.
class Program {
public:
    Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const fs::path& log)
        : Log(log) {
        // Everything the child needs is made before the fork: the child only
        // sets its environment and replaces itself.
        const std::string bin = ProgramPath();
        std::vector<char*> argv{const_cast<char*>(bin.c_str())};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const size_t eq = entry.find('=');
            if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [name, value] : env) {
            if (value.empty())
                merged.erase(name);
            else
                merged[name] = value;
        }
        std::vector<std::string> entries;
        for (const auto& [name, value] : merged)
            entries.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (std::string& entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        Pid = ::fork();
        if (Pid != 0) return;
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::dup2(fd, 1);
        ::execve(bin.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ~Program() {
        if (Pid > 0 && !Exited) {
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, nullptr, 0);
        }
    }

    // The exit code, or -1 when it did not end in time (or by a signal).
    int Wait(int seconds = 60) {
        int status = 0;
        const bool ended =
            WaitFor([&] { return Exited || ::waitpid(Pid, &status, WNOHANG) == Pid; }, seconds);
        if (!ended) return -1;
        if (!Exited) Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        Exited = true;
        return Code;
    }
    bool Running() {
        if (Exited) return false;
        int status = 0;
        if (::waitpid(Pid, &status, WNOHANG) != Pid) return true;
        Exited = true;
        Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    void Signal(int signal) { ::kill(Pid, signal); }
    std::string Output() const { return ReadText(Log); }

private:
    pid_t Pid = -1;
    bool Exited = false;
    int Code = -1;
    fs::path Log;
};

class WindowTest : public testing::Test, protected TSiteRig {
protected:
    WindowTest() : TSiteRig(85) {
        EngineRun::Exec(HostRow(1, "Site"));
        DbPath = fs::path(std::getenv("XDG_DOCUMENTS_DIR")) / "Telvoran.v3" / "Data" / "trelm.db";
        // The program opens the database itself.
        Engine.Modules.Stop();
        Runtime = fs::path(std::getenv("HOME")) / "run";
        fs::create_directories(Runtime);
        fs::permissions(Runtime, fs::perms::owner_all);
        const fs::path suppressions = fs::path(std::getenv("HOME")) / "lsan.supp";
        // Leaks of the desktop libraries that Qt loads are not the program's.
        std::ofstream(suppressions) << "leak:libdbus\nleak:libfontconfig\nleak:libX11\n";
        Env = {{"XDG_RUNTIME_DIR", Runtime.string()},
               {"LSAN_OPTIONS", "suppressions=" + suppressions.string()},
               {"QT_QPA_PLATFORM", ""},
               {"WAYLAND_DISPLAY", ""},
               {"DISPLAY", X.DisplayName()}};
    }
    ~WindowTest() override { Server.Stop(); }

    fs::path LogPath(const std::string& name) const { return fs::path(std::getenv("HOME")) / name; }
    std::vector<std::string> Args() const { return {"LOGIN=admin:secret", "UDP=500", "LOST=3000"}; }

    std::vector<std::string> SettingsRows() {
        return DbColumn("SELECT main_width || '|' || main_leftpanel_width || '|' || "
                        "main_alarmpanel_height FROM settings");
    }
    // The first column of each row, read beside the running program.
    std::vector<std::string> DbColumn(const std::string& sql) {
        std::vector<std::string> rows;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(DbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 1000);
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK)
                while (sqlite3_step(stmt) == SQLITE_ROW)
                    rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return rows;
    }

    TestXServer X;
    EngineRun Engine;
    fs::path DbPath;
    fs::path Runtime;
    std::map<std::string, std::string> Env;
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
    ASSERT_TRUE(X.Running()) << "Xvfb did not start";
    XClient x(X.DisplayName());
    ASSERT_TRUE(x.Connected());
    ASSERT_TRUE(x.CanType()) << "the X server lacks XTEST";
    Program telvoran(UnitArgs(), Env, LogPath("pages.log"));
    Window main = 0;
    ASSERT_TRUE(WaitFor([&] {
        main = x.FindByTitlePrefix(MainCaption);
        return main != 0 && x.Viewable(main);
    })) << telvoran.Output();
    ASSERT_TRUE(WaitFor([this] { return StoredUnits() == std::vector<std::string>{"LINE-X"}; }))
        << telvoran.Output();
    ASSERT_TRUE(WaitFor([this] { return RingDrained(); })) << telvoran.Output();
    EXPECT_EQ(ReadCount(), 0u) << "nothing is polled before a unit is selected";

    // The tree holds the focus: the root, the host below it, open the host,
    // then the unit by the start of its caption ("101.01 - LINE-X").
    x.Focus(main);
    ASSERT_TRUE(WaitFor([&] { return x.Focused(main); }));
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

    // The host: the reads end. Settled once no read came over three scans
    // of the element manager (a scan a second, a monitor pass every 10 ms).
    x.Press(XK_Left);
    size_t reads = ReadCount();
    size_t quietSince = Scans();
    EXPECT_TRUE(WaitFor([&] {
        const size_t now = ReadCount();
        if (now != reads) {
            reads = now;
            quietSince = Scans();
        }
        return Scans() >= quietSince + 3;
    })) << "the unit is still polled after the host was selected";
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
    ASSERT_TRUE(X.Running()) << "Xvfb did not start";
    XClient x(X.DisplayName());
    ASSERT_TRUE(x.Connected());
    ASSERT_TRUE(x.CanType()) << "the X server lacks XTEST";
    Program telvoran(UnitArgs(), Env, LogPath("expand.log"));
    Window main = 0;
    ASSERT_TRUE(WaitFor([&] {
        main = x.FindByTitlePrefix(MainCaption);
        return main != 0 && x.Viewable(main);
    })) << telvoran.Output();
    ASSERT_TRUE(WaitFor([this] { return StoredUnits() == std::vector<std::string>{"LINE-X"}; }))
        << telvoran.Output();
    ASSERT_TRUE(WaitFor([this] { return RingDrained(); })) << telvoran.Output();
    x.Focus(main);
    ASSERT_TRUE(WaitFor([&] { return x.Focused(main); }));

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

} // namespace

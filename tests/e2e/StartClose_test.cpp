// The real program's start and close under a real X server: a close that
// meets silent hosts waits for their logouts (all together) and saves every
// node; an X server that goes away under the running program ends it as a
// failure does (hosts log out, nodes saved, exit code 1), also with the
// toolkit's warnings filtered out by logging rules; a display or a
// platform that cannot be opened ends the start before anything is written;
// the login dialog's cancel; LOGIN with a user name only; a second start
// that brings the first one's window to the front.

#include "CaseName.h"
#include "LoopbackLease.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

// Last: it brings Xlib, whose macros (None, Bool, Status) clash with the rest.
#include "ProgramRig.h"

namespace {

constexpr const char* LoginCaption = "Corvane - Login";

class StartCloseTest : public WindowTest {
protected:
    size_t Scans() {
        std::lock_guard<std::mutex> guard(Site->Lock);
        return Site->ScanTimes.size();
    }
    std::vector<std::string> StoredStatuses() { return DbColumn("SELECT status FROM device"); }
    // The site answers no unit request from now on, but still its logout;
    // true once a request reached it after that, so a close first waits
    // that request's whole time-out.
    bool MuteUnitsWithARequestWaiting() {
        uint64_t before = 0;
        {
            std::lock_guard<std::mutex> guard(Site->Lock);
            Site->MuteRR = true;
            before = Site->Datagrams;
        }
        return WaitFor([&] {
            std::lock_guard<std::mutex> guard(Site->Lock);
            return Site->Datagrams > before;
        });
    }

    // A top-level window of the program, once it can be seen.
    Window Shown(XClient& x, const std::string& title) {
        Window w = 0;
        WaitFor([&] {
            w = x.FindByTitlePrefix(title);
            return w != 0 && x.Viewable(w);
        });
        return w;
    }
};

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The site answers until its element manager is in the tree, then falls
// silent; three more hosts never answer. Each has a request waiting when the
// window is closed: the close waits for every request and then for every
// logout to time out, all hosts at once, and the tree saves its nodes.
TEST_F(StartCloseTest, CloseWaitsForSilentHostsTogetherAndSavesEveryNode) {
    constexpr long long TimeoutMs = 8000;
    constexpr int QuietHosts = 3;
    std::vector<std::unique_ptr<LoopbackLease>> quiet;
    for (int i = 0; i < QuietHosts; ++i) {
        quiet.push_back(std::make_unique<LoopbackLease>(86 + i));
        ASSERT_TRUE(DbExec("INSERT INTO host(name, address, hgroup) VALUES('Quiet " +
                           std::to_string(i) + "', '" + quiet.back()->Get() + "', 0)"));
    }
    ASSERT_TRUE(X.Running()) << "Xvfb did not start";
    XClient x(X.DisplayName());
    Program telvoran({"LOGIN=admin:secret", "UDP=" + std::to_string(TimeoutMs)}, Env,
                     LogPath("silent.log"));
    const Window main = Shown(x, MainCaption);
    ASSERT_NE(main, 0u) << telvoran.Output();
    ASSERT_TRUE(WaitFor([this] { return Scans() > 0; })) << telvoran.Output();
    // The element manager's row was written before its status came.
    ASSERT_EQ(StoredStatuses(), std::vector<std::string>{"0"});
    ASSERT_TRUE(SilenceWithARequestWaiting());

    const Clock::time_point start = Clock::now();
    x.RequestClose(main);
    EXPECT_EQ(telvoran.Wait(120), 0) << telvoran.Output();
    const long long took = MsSince(start);
    EXPECT_EQ(StoredStatuses(), std::vector<std::string>{"3"}) << telvoran.Output();
    EXPECT_EQ(SettingsRows().size(), 1u);
    // The logouts are not answered, so the close lasts at least one time-out;
    // one host after another would take a time-out per host and more.
    EXPECT_GE(took, TimeoutMs);
    EXPECT_LT(took, 3 * TimeoutMs) << "the close took " << took << " ms";
}

// A database the program cannot use: it opens only for reading (a
// read-only mount, a read-only folder that holds no journal), or the host
// table is damaged. The start fails naming the file with SQLite's text,
// ends with a non-zero code, logs no host in, and leaves the file exactly as
// it was, with and without a window.
struct TUnusableDbCase {
    const char* Name;
    bool Window;
    bool ReadOnlyFolder;   // the data folder mounted read-only
    bool WritableFile;     // the file itself mounted writable again
    bool DamagedHostTable; // garbage over the host table's root page
    const char* Message;
};

void PrintTo(const TUnusableDbCase& c, std::ostream* out) {
    *out << c.Name;
}

class UnusableDatabaseStart : public StartCloseTest,
                              public testing::WithParamInterface<TUnusableDbCase> {
protected:
    // Garbage over the host table's root page.
    void DamageHostTable() {
        const int64_t root =
            std::stoll(DbColumn("SELECT rootpage FROM sqlite_master WHERE name = 'host'").at(0));
        const int64_t pageSize = std::stoll(DbColumn("PRAGMA page_size").at(0));
        std::fstream file(DbPath, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp((root - 1) * pageSize);
        const std::string garbage(static_cast<size_t>(pageSize), '\x5A');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
};

TEST_P(UnusableDatabaseStart, FailsNamingTheFileAndLeavesItAsItWas) {
    const TUnusableDbCase& c = GetParam();
    if (c.ReadOnlyFolder && std::system("unshare -m true > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no private mount namespace here (it needs root)";
    }
    if (c.Window) {
        ASSERT_TRUE(X.Running()) << "Xvfb did not start";
    } else {
        Env["DISPLAY"] = "";
    }
    if (c.DamagedHostTable) DamageHostTable();
    const std::string before = ReadText(DbPath);
    std::vector<std::string> args = Args();
    std::string bin = ProgramPath();
    if (c.ReadOnlyFolder) {
        // The mounts hold for the program alone and end with it.
        const std::string folder = DbPath.parent_path().string();
        std::string script = "mount --make-rprivate / && mount --bind '" + folder + "' '" + folder +
                             "' && mount -o remount,bind,ro '" + folder + "'";
        if (c.WritableFile)
            script += " && mount --bind '" + DbPath.string() + "' '" + DbPath.string() +
                      "' && mount -o remount,bind,rw '" + DbPath.string() + "'";
        script += " && exec \"$0\" \"$@\"";
        args.insert(args.begin(), {"-m", "sh", "-c", script, bin});
        bin = "/usr/bin/unshare";
    }
    Program telvoran(args, Env, LogPath(std::string(c.Name) + ".log"), bin);
    EXPECT_EQ(telvoran.Wait(30), 1) << telvoran.Output();
    EXPECT_NE(telvoran.Output().find("\"" + DbPath.string() + "\": " + c.Message),
              std::string::npos)
        << telvoran.Output();
    EXPECT_FALSE(LoggedIn());
    EXPECT_TRUE(ReadText(DbPath) == before) << "the file was changed";
    EXPECT_FALSE(fs::exists(DbPath.string() + "-journal"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableDatabaseStart,
    testing::Values(TUnusableDbCase{"ReadOnlyFolder", false, true, false, false,
                                    "attempt to write a readonly database"},
                    TUnusableDbCase{"ReadOnlyFolderWritableFile", false, true, true, false,
                                    "unable to open database file"},
                    TUnusableDbCase{"ReadOnlyFolderWithAWindow", true, true, false, false,
                                    "attempt to write a readonly database"},
                    TUnusableDbCase{"DamagedHostTable", false, false, false, true,
                                    "database disk image is malformed"},
                    TUnusableDbCase{"DamagedHostTableWithAWindow", true, false, false, true,
                                    "database disk image is malformed"}),
    CaseName{});

bool SanitizerReported(const std::string& output) {
    return output.find("Sanitizer") != std::string::npos ||
           output.find("runtime error:") != std::string::npos;
}

// The toolkit's warnings as they come, and filtered out by logging rules in
// the environment: the end must not hang on the warning being seen.
struct TLossEnvironment {
    const char* Name;
    const char* LoggingRules; // empty: none set
};

void PrintTo(const TLossEnvironment& c, std::ostream* out) {
    *out << c.Name;
}

class LostXServerTest : public StartCloseTest,
                        public testing::WithParamInterface<TLossEnvironment> {
protected:
    LostXServerTest() { Env["QT_LOGGING_RULES"] = GetParam().LoggingRules; }

    // The filtered case is only one when the toolkit's report stayed out.
    void ExpectFiltering(const std::string& output) {
        if (*GetParam().LoggingRules == '\0') return;
        EXPECT_EQ(output.find("The X11 connection broke"), std::string::npos) << output;
    }
};

// The X server goes while the main window polls the site. The toolkit ends
// the process from inside its event loop; before that the host logs out,
// the tree saves its nodes and the modules finish in reverse order, as when
// a failure escapes the loop.
TEST_P(LostXServerTest, ALostXServerLogsOutSavesEveryNodeAndEndsWithCode1) {
    ASSERT_TRUE(X.Running()) << "Xvfb did not start";
    Program telvoran(Args(), Env, LogPath("lost.log"));
    {
        // The test's own connection goes before the server does.
        XClient x(X.DisplayName());
        ASSERT_NE(Shown(x, MainCaption), 0u) << telvoran.Output();
    }
    ASSERT_TRUE(WaitFor([this] { return Scans() > 0; })) << telvoran.Output();
    ASSERT_EQ(StoredStatuses(), std::vector<std::string>{"0"});

    X.Stop();
    EXPECT_EQ(telvoran.Wait(), 1) << telvoran.Output();
    EXPECT_EQ(Logouts(), 1) << telvoran.Output();
    EXPECT_EQ(StoredStatuses(), std::vector<std::string>{"3"}) << telvoran.Output();
    const std::string output = telvoran.Output();
    const size_t hoster = output.find("Hoster stopped(");
    const size_t events = output.find("EventWorker stopped(");
    const size_t connection = output.find("Connection stopped(");
    ASSERT_NE(connection, std::string::npos) << output;
    EXPECT_LT(hoster, events) << output;
    EXPECT_LT(events, connection) << output;
    EXPECT_FALSE(SanitizerReported(output)) << output;
    ExpectFiltering(output);
}

// The X server goes while the close waits for a unit request that gets no
// answer: the close's stop still runs to its end, so the host logs out and
// the tree saves its nodes, within the close's bound.
TEST_P(LostXServerTest, ALostXServerDuringTheCloseStillLogsOutAndSavesEveryNode) {
    constexpr long long TimeoutMs = 8000;
    ASSERT_TRUE(X.Running()) << "Xvfb did not start";
    Program telvoran({"LOGIN=admin:secret", "UDP=" + std::to_string(TimeoutMs)}, Env,
                     LogPath("lost-closing.log"));
    {
        XClient x(X.DisplayName());
        const Window main = Shown(x, MainCaption);
        ASSERT_NE(main, 0u) << telvoran.Output();
        ASSERT_TRUE(WaitFor([this] { return Scans() > 0; })) << telvoran.Output();
        ASSERT_EQ(StoredStatuses(), std::vector<std::string>{"0"});
        ASSERT_TRUE(MuteUnitsWithARequestWaiting());
        x.RequestClose(main);
        // The close waits up to one time-out from here.
        ASSERT_TRUE(WaitFor([&] {
            return x.Title(main).find("Shutting down please wait...") != std::string::npos;
        })) << telvoran.Output();
    }

    const Clock::time_point start = Clock::now();
    X.Stop();
    EXPECT_EQ(telvoran.Wait(120), 1) << telvoran.Output();
    const long long took = MsSince(start);
    EXPECT_EQ(Logouts(), 1) << telvoran.Output();
    EXPECT_EQ(StoredStatuses(), std::vector<std::string>{"3"}) << telvoran.Output();
    EXPECT_LT(took, 3 * TimeoutMs) << "the end took " << took << " ms";
    EXPECT_FALSE(SanitizerReported(telvoran.Output())) << telvoran.Output();
    ExpectFiltering(telvoran.Output());
}

// The X server goes while the login dialog waits: no window and no polling
// yet, so only the started modules finish, and the code is still 1.
TEST_P(LostXServerTest, ALostXServerAtTheLoginDialogEndsWithCode1) {
    ASSERT_TRUE(X.Running()) << "Xvfb did not start";
    Program telvoran({"UDP=500"}, Env, LogPath("lost-login.log"));
    {
        XClient x(X.DisplayName());
        ASSERT_NE(Shown(x, LoginCaption), 0u) << telvoran.Output();
    }

    X.Stop();
    EXPECT_EQ(telvoran.Wait(), 1) << telvoran.Output();
    EXPECT_NE(telvoran.Output().find("Connection stopped("), std::string::npos)
        << telvoran.Output();
    EXPECT_FALSE(SanitizerReported(telvoran.Output())) << telvoran.Output();
    ExpectFiltering(telvoran.Output());
    std::lock_guard<std::mutex> guard(Site->Lock);
    EXPECT_EQ(Site->Logins, 0);
}

INSTANTIATE_TEST_SUITE_P(Environments, LostXServerTest,
                         testing::Values(TLossEnvironment{"WarningsShown", ""},
                                         TLossEnvironment{"WarningsFiltered", "*.warning=false"}),
                         CaseName{});

// Cancel: no main window (so no settings row), no host polled, and the lock
// is free again: the next start gets it and shows its own dialog.
TEST_F(StartCloseTest, CancelInTheLoginDialogEndsWithoutAMainWindowAndFreesTheLock) {
    ASSERT_TRUE(X.Running()) << "Xvfb did not start";
    XClient x(X.DisplayName());
    ASSERT_TRUE(x.CanType()) << "the X server lacks XTEST";
    const std::vector<std::string> args{"UDP=500"};
    Program first(args, Env, LogPath("cancel.log"));
    const Window dialog = Shown(x, LoginCaption);
    ASSERT_NE(dialog, 0u) << first.Output();
    x.Focus(dialog);
    ASSERT_TRUE(WaitFor([&] { return x.Focused(dialog); }));
    x.Press(XK_Escape);
    EXPECT_EQ(first.Wait(), 0) << first.Output();
    EXPECT_TRUE(SettingsRows().empty()) << "a main window was made";
    {
        std::lock_guard<std::mutex> guard(Site->Lock);
        EXPECT_EQ(Site->Logins, 0);
    }

    Program next(args, Env, LogPath("after-cancel.log"));
    const Window again = Shown(x, LoginCaption);
    ASSERT_NE(again, 0u) << next.Output();
    x.RequestClose(again);
    EXPECT_EQ(next.Wait(), 0) << next.Output();
}

// LOGIN with a user name only: no dialog, and the hosts get an empty
// password (the site accepts that user only without one).
TEST_F(StartCloseTest, LoginWithAUserNameOnlySendsAnEmptyPassword) {
    {
        std::lock_guard<std::mutex> guard(Site->Lock);
        Site->User = "operator";
        Site->Password = "";
    }
    ASSERT_TRUE(X.Running()) << "Xvfb did not start";
    XClient x(X.DisplayName());
    Program telvoran({"LOGIN=operator", "UDP=500"}, Env, LogPath("user-only.log"));
    const Window main = Shown(x, MainCaption);
    ASSERT_NE(main, 0u) << telvoran.Output();
    EXPECT_EQ(x.FindByTitlePrefix(LoginCaption), 0u);
    ASSERT_TRUE(WaitFor([this] { return LoggedIn(); })) << telvoran.Output();
    {
        std::lock_guard<std::mutex> guard(Site->Lock);
        EXPECT_EQ(Site->LastUser, "operator");
    }
    x.RequestClose(main);
    EXPECT_EQ(telvoran.Wait(), 0) << telvoran.Output();
    EXPECT_EQ(Logouts(), 1);
}

struct TFrontCase {
    const char* Name;
    const char* Login; // nullptr: the first start shows its login dialog
    const char* Title;
};

void PrintTo(const TFrontCase& c, std::ostream* out) {
    *out << c.Name;
}

class SecondStartTest : public StartCloseTest, public testing::WithParamInterface<TFrontCase> {};

// Another window lies over the first start's window and has the focus; a
// second start ends at once and the first one's window comes up over it.
TEST_P(SecondStartTest, BringsTheFirstStartsWindowToTheFront) {
    ASSERT_TRUE(X.Running()) << "Xvfb did not start";
    XClient x(X.DisplayName());
    std::vector<std::string> args{"UDP=500"};
    if (GetParam().Login) args.emplace_back(GetParam().Login);
    Program first(args, Env, LogPath("front-first.log"));
    const Window window = Shown(x, GetParam().Title);
    ASSERT_NE(window, 0u) << first.Output();
    const Window cover = x.OpenCover();
    x.Focus(cover);
    ASSERT_TRUE(WaitFor([&] { return x.Focused(cover) && x.Over(cover, window); }));

    Program second(args, Env, LogPath("front-second.log"));
    EXPECT_EQ(second.Wait(), 0) << second.Output();
    // Only the stacking is checked: without a window manager the server
    // ignores a focus request whose time stamp is older than the cover's
    // focus, and the toolkit stamps it with the last event time it saw.
    EXPECT_TRUE(WaitFor([&] { return x.Over(window, cover); }, 15)) << first.Output();
    EXPECT_TRUE(first.Running());

    x.RequestClose(window);
    EXPECT_EQ(first.Wait(), 0) << first.Output();
}

INSTANTIATE_TEST_SUITE_P(Windows, SecondStartTest,
                         testing::Values(TFrontCase{"LoginDialog", nullptr, LoginCaption},
                                         TFrontCase{"MainWindow", "LOGIN=admin:secret",
                                                    MainCaption}),
                         CaseName{});

// A display number no X server of this machine uses.
int UnusedDisplay() {
    for (int n = 200;; ++n) {
        const std::string number = std::to_string(n);
        if (!fs::exists("/tmp/.X11-unix/X" + number) && !fs::exists("/tmp/.X" + number + "-lock"))
            return n;
    }
}

// The toolkit cannot open the display: the start says so and ends before
// any module runs, so nothing is created in the program's folders.
TEST(ProgramStart, AnUnreachableDisplayEndsTheStartBeforeAnythingIsWritten) {
    const fs::path root =
        fs::temp_directory_path() / ("telvoran-display-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path home = root / "home";
    fs::create_directories(home);
    const std::string display = ":" + std::to_string(UnusedDisplay());
    const std::map<std::string, std::string> env{{"HOME", home.string()},
                                                 {"XDG_DOCUMENTS_DIR", (home / "docs").string()},
                                                 {"XDG_DATA_HOME", (home / "data").string()},
                                                 {"XDG_CONFIG_HOME", (home / "config").string()},
                                                 {"XDG_RUNTIME_DIR", (home / "run").string()},
                                                 {"QT_QPA_PLATFORM", ""},
                                                 {"WAYLAND_DISPLAY", ""},
                                                 {"DISPLAY", display}};
    Program telvoran({"LOGIN=admin:secret"}, env, root / "display.log");
    EXPECT_EQ(telvoran.Wait(), 1) << telvoran.Output();
    EXPECT_NE(telvoran.Output().find("cannot open display " + display), std::string::npos)
        << telvoran.Output();
    std::vector<std::string> made;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(home))
        made.push_back(entry.path().string());
    EXPECT_TRUE(made.empty()) << made.front();
    fs::remove_all(root);
}

struct TPlatformCase {
    const char* Name;
    const char* Platform; // QT_QPA_PLATFORM; empty: not set
    const char* Wayland;  // WAYLAND_DISPLAY; empty: not set
    const char* Message;
};

void PrintTo(const TPlatformCase& c, std::ostream* out) {
    *out << c.Name;
}

class PlatformStartTest : public testing::TestWithParam<TPlatformCase> {};

// No X display, whatever the platform asked for: the toolkit cannot open
// it, and the start ends before any module runs, so nothing is created in
// the program's folders or in the runtime folder of the instance lock.
TEST_P(PlatformStartTest, APlatformThatCannotOpenEndsTheStartBeforeAnythingIsWritten) {
    const fs::path root =
        fs::temp_directory_path() / ("telvoran-platform-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path home = root / "home";
    const fs::path runtime = root / "run";
    fs::create_directories(home);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const std::map<std::string, std::string> env{{"HOME", home.string()},
                                                 {"XDG_DOCUMENTS_DIR", (home / "docs").string()},
                                                 {"XDG_DATA_HOME", (home / "data").string()},
                                                 {"XDG_CONFIG_HOME", (home / "config").string()},
                                                 {"XDG_RUNTIME_DIR", runtime.string()},
                                                 {"QT_QPA_PLATFORM", GetParam().Platform},
                                                 {"WAYLAND_DISPLAY", GetParam().Wayland},
                                                 {"DISPLAY", ""}};
    Program telvoran({"LOGIN=admin:secret"}, env, root / "platform.log");
    EXPECT_EQ(telvoran.Wait(), 1) << telvoran.Output();
    EXPECT_NE(telvoran.Output().find(std::string("Telvoran: ") + GetParam().Message),
              std::string::npos)
        << telvoran.Output();
    std::vector<std::string> made;
    for (const fs::path& folder : {home, runtime})
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
            made.push_back(entry.path().string());
    EXPECT_TRUE(made.empty()) << made.front();
    fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(
    Platforms, PlatformStartTest,
    testing::Values(
        TPlatformCase{"XcbWithoutDisplay", "xcb", "",
                      "cannot open the window system (QT_QPA_PLATFORM=xcb)"},
        TPlatformCase{"WaylandWithoutCompositor", "wayland", "",
                      "cannot open the window system (QT_QPA_PLATFORM=wayland)"},
        TPlatformCase{"WaylandDisplayWithoutCompositor", "wayland", "wayland-telvoran-none",
                      "cannot open display wayland-telvoran-none"},
        TPlatformCase{"UnknownPlatform", "no-such-platform", "",
                      "cannot open the window system (QT_QPA_PLATFORM=no-such-platform)"}),
    CaseName{});

} // namespace

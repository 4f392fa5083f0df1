/*
 * Checks the shared library from outside: which symbols its dynamic table defines, and what
 * loading it with dlopen, calling its start and stop entry points and unloading it do to the
 * process. The library is looked up through an environment variable or beside the test program.
 * Before each dlopen the fixture points XDG_DATA_HOME at a fresh temporary folder, so the folders
 * the library prepares and the ini file the tests write land there. Afterwards it removes that
 * folder and the log file. The tests then read the log text and /proc/self entries to check start
 * results, threads, mappings, the current directory and the locale.
 */
#include "Folders.h"
#include "LoopbackLease.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string LibraryPath() {
    // An empty TELVORAN_BIN_DIR counts as unset, so the folder beside the program is used instead.
    const char* dir = std::getenv("TELVORAN_BIN_DIR");
    // The fallback is joined to ProgramDir() without adding a separator, as the log path is in
    // TearDown.
    const std::string folder = dir && *dir ? dir : platform::ProgramDir() + "../bin";
    return folder + "/libvessik.so";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ExportsTest, LibraryExportsExactlyTheTwoEntryPoints) {
    const std::string library = LibraryPath();
    ASSERT_TRUE(fs::exists(library)) << library;
    // nm -D --defined-only lists only the symbols the library itself defines in its dynamic table.
    // The single quotes keep a path with spaces as one shell word.
    const std::string command = "nm -D --defined-only '" + library + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[1024];
    // Each nm line reads "address type name". Any type other than T (a global symbol in the text
    // section) fails the check, so an exported variable or weak symbol shows up here.
    while (fgets(line, sizeof line, pipe)) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        EXPECT_EQ(type, "T") << line;
        names.insert(name);
    }
    // pclose gives nm's exit status. A failed or missing nm would otherwise leave an empty set and
    // fail only the comparison below, with a less telling message.
    ASSERT_EQ(pclose(pipe), 0) << command;
    // The sets are compared exactly: an extra exported helper fails the test as surely as a
    // missing entry point.
    EXPECT_EQ(names, (std::set<std::string>{"Vessik_Start", "Vessik_Stop"}));
}

// The library loaded with dlopen, with its application-data folder in a
// temporary folder. Its log goes to a file in the program folder.
class ExportsLoadTest : public ::testing::Test {
protected:
    // XDG_DATA_HOME must be set before dlopen, since the library prepares its folders while
    // loading; the first test checks them without calling Start. The pid in the log name keeps
    // copies of the tests running side by side from sharing a log.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vessik-exports-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        Root = pattern;
        setenv("XDG_DATA_HOME", Root.c_str(), 1);
        LogName = "vessik-exports-" + std::to_string(getpid()) + ".log";
        // The current directory is recorded before loading, so a change made while loading is
        // caught too.
        CurrentBefore = fs::current_path();
        // RTLD_NOW resolves every symbol at once, so a missing dependency fails here with
        // dlerror's text rather than at the first call.
        Handle = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(Handle, nullptr) << dlerror();
        Start = reinterpret_cast<int (*)()>(dlsym(Handle, "Vessik_Start"));
        Stop = reinterpret_cast<void (*)()>(dlsym(Handle, "Vessik_Stop"));
        ASSERT_NE(Start, nullptr);
        ASSERT_NE(Stop, nullptr);
    }
    // Unload clears Stop and Handle, so after it TearDown neither stops nor closes a second time.
    // Stop runs before dlclose so that the server is gone before its code is unmapped.
    void TearDown() override {
        if (Stop) Stop();
        if (Handle) dlclose(Handle);
        fs::remove(platform::ProgramDir() + LogName);
        fs::remove_all(Root);
    }

    // Each test's server binds its own loopback address, so that copies of
    // the tests can run side by side.
    const std::string& Loopback(int n) {
        // Leases are kept per n: the first call for n creates the lease, and later calls reuse it,
        // so the three rounds of the last test share one address.
        auto& lease = Leases[n];
        if (!lease) lease = std::make_unique<LoopbackLease>(n);
        return lease->Get();
    }
    std::string DataFolder() const { return Root + "/Quenterra/Trelm - Rerevar Ezadaz/v4/Data/"; }
    void WriteIni(const std::string& bindAddress) {
        // Each call overwrites the whole ini. The admin account's value is a marker that the
        // failed-start test looks for in the log.
        std::ofstream(DataFolder() + "vessik.ini")
            << "[Settings]\nLogFile=" << LogName << "\nBindAddress=" << bindAddress
            << "\n[Accounts]\nadmin=NotInTheLog\n";
    }
    std::string Log() const { return ReadFile(platform::ProgramDir() + LogName); }
    // An ASSERT inside this void helper returns only from the helper, so the caller goes on even
    // if dlclose failed.
    void Unload() {
        Stop();
        ASSERT_EQ(dlclose(Handle), 0);
        Handle = nullptr;
        Start = nullptr;
        Stop = nullptr;
    }

    std::string Root;
    std::string LogName;
    fs::path CurrentBefore;
    void* Handle = nullptr;
    int (*Start)() = nullptr;
    void (*Stop)() = nullptr;
    std::map<int, std::unique_ptr<LoopbackLease>> Leases;
};

// The folders are checked right after dlopen, before Start has run.
TEST_F(ExportsLoadTest, LoadPreparesTheFoldersAndKeepsTheCurrentDirectory) {
    const std::string v4 = Root + "/Quenterra/Trelm - Rerevar Ezadaz/v4/";
    for (const char* folder : {"Ned", "Installer", "Data"}) {
        EXPECT_TRUE(fs::is_directory(v4 + folder)) << folder;
    }
    WriteIni(Loopback(161));
    EXPECT_EQ(Start(), 1);
    EXPECT_EQ(fs::current_path(), CurrentBefore);
}

TEST_F(ExportsLoadTest, SecondStartReturns0AndStopWithoutServerDoesNothing) {
    // A Stop before any Start must leave nothing: the log must still begin with Start's own
    // section.
    Stop();
    WriteIni(Loopback(162));
    ASSERT_EQ(Start(), 1);
    EXPECT_EQ(Start(), 0);
    Stop();
    const std::string log = Log();
    EXPECT_TRUE(log.starts_with("Log surface inited"
                                "\n\n----- Start Management Server -----"
                                "\nConfig file: " +
                                DataFolder() + "vessik.ini"))
        << log;
    // "Log surface inited" is 18 characters, and with the two newlines the first header begins at
    // offset 20, so a search from 40 finds only a header written by a second start.
    EXPECT_EQ(log.find("----- Start Management Server -----", 40), std::string::npos)
        << "the second start wrote nothing";
    EXPECT_NE(log.find("\n\n----- Run Management Server -----"
                       "\n\n----- Stop Management Server -----"),
              std::string::npos);
    EXPECT_TRUE(log.ends_with("\n\tClose socket\n\nLog surface closed")) << log;
    // With the server gone, a further Stop must leave the log byte for byte as it was.
    Stop();
    EXPECT_EQ(Log(), log);
}

TEST_F(ExportsLoadTest, FailedStartSticksUntilStop) {
    WriteIni("not an address");
    // The ini's address cannot be bound, so Start fails and returns 0.
    EXPECT_EQ(Start(), 0);
    WriteIni(Loopback(163));
    EXPECT_EQ(Start(), 0) << "the failed server is still there";
    Stop();
    EXPECT_NE(Log().find("\n\tBind udp port Socket error: 22"), std::string::npos) << Log();
    EXPECT_EQ(Start(), 1);
    const std::string log = Log();
    EXPECT_TRUE(log.starts_with("Log surface inited\n\n----- Start Management Server -----"));
    // The log holds only the latest start, so the bind error logged before Stop is gone.
    EXPECT_EQ(log.find("Socket error"), std::string::npos) << "the log is emptied at each start";
    // The account value written to the ini must not be copied into the log.
    EXPECT_EQ(log.find("NotInTheLog"), std::string::npos);
}

size_t ThreadCount() {
    size_t n = 0;
    // Each entry under /proc/self/task is one thread of this process.
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

// A joined thread stays listed until the kernel has reaped it, a moment
// after the join returned; a thread still running never goes.
bool Eventually(const std::function<bool()>& test) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!test()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool Mapped(const std::string& library) {
    // canonical resolves links and relative parts, so the path matches the form the kernel writes
    // in /proc/self/maps. It throws if the library file is missing.
    return ReadFile("/proc/self/maps").find(fs::canonical(library).string()) != std::string::npos;
}

// The monitor may load and free the library again and again in its own
// process: nothing of it may stay running or stay changed.
TEST_F(ExportsLoadTest, LoadStartStopAndFreeLeaveTheProcessAsItWas) {
    // The fixture's own handle is closed first, so the library starts the rounds unmapped and each
    // round's dlclose can really unload it.
    Unload();
    const std::string library = LibraryPath();
    // A sanitizer's runtime starts a helper thread of its own with the first
    // thread of the process: it is counted before the library runs, once that
    // first thread is gone.
    pid_t helper = 0;
    // The thread's id is read on the thread itself, and its /proc entry is then waited out, so the
    // baseline count does not include a thread that is about to vanish.
    std::thread([&helper] { helper = gettid(); }).join();
    const fs::path helperTask = "/proc/self/task/" + std::to_string(helper);
    ASSERT_TRUE(Eventually([&] { return !fs::exists(helperTask); }));
    const size_t threads = ThreadCount();
    // Passing nullptr only queries the locale. The result is copied because the returned pointer
    // may be overwritten by a later setlocale call.
    const std::string locale = std::setlocale(LC_ALL, nullptr);
    ASSERT_FALSE(Mapped(library));
    // Three rounds, so that anything left over from one round shows up in the next.
    for (int round = 0; round < 3; ++round) {
        void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        const auto start = reinterpret_cast<int (*)()>(dlsym(handle, "Vessik_Start"));
        const auto stop = reinterpret_cast<void (*)()>(dlsym(handle, "Vessik_Stop"));
        ASSERT_TRUE(start && stop);
        WriteIni(Loopback(164));
        EXPECT_EQ(start(), 1) << "round " << round;
        // More threads after start shows that the server really runs, so the later return to the
        // baseline count means its threads ended.
        EXPECT_GT(ThreadCount(), threads);
        stop();
        EXPECT_TRUE(Eventually([&] { return ThreadCount() == threads; }))
            << "round " << round << ": " << ThreadCount() << " threads, " << threads << " before";
        // dlclose returning 0 only means the handle was released. The maps check below confirms
        // the code was actually unmapped.
        ASSERT_EQ(dlclose(handle), 0);
        EXPECT_FALSE(Mapped(library)) << "round " << round;
        EXPECT_EQ(fs::current_path(), CurrentBefore);
        EXPECT_EQ(std::setlocale(LC_ALL, nullptr), locale);
    }
}

} // namespace

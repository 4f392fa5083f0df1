// The engine killed with SIGKILL in the middle of an event download, then
// started again: no ring frame may be lost, and only frames of the last write
// period may come twice. A child process (this program again, running one
// disabled test) runs the whole engine against a scripted element manager
// that the parent serves and keeps filling; the parent kills the child at
// chosen moments and checks the stored pointer against the files each time.

#include "FakeElementManager.h"
#include "LoopbackLease.h"
#include "MStruct.h"
#include "Modules.h"
#include "SQLiteAccess.h"
#include "TempHome.h"
#include "TreeViewPort.h"
#include "hoster.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sqlite3.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* AddressVariable = "TELVORAN_KILL_TEST_ADDRESS";
constexpr uint16_t UnitPosition = 0x0101;
constexpr uint32_t FirstTime = 1700000000;

// The child: the engine as the program runs it without a window, until it is
// killed.
TEST(EventKillChild, DISABLED_RunsTheEngineUntilKilled) {
    const char* address = std::getenv(AddressVariable);
    if (!address) GTEST_SKIP() << "run by EventKillTest only";
    const char* argv[] = {"telvoran", "LOGIN=admin:secret", "UDP=500", "LOST=3000"};
    TModuleSequence modules = EngineModules(4, argv);
    ASSERT_TRUE(modules.Start());
    std::string error;
    sqlite3_stmt* stmt = nullptr;
    ASSERT_TRUE(SqlPrepare(stmt, "SELECT count(*) FROM host", error)) << error;
    ASSERT_TRUE(SqlStep(stmt, error));
    const int hosts = SqlColumnInt(stmt, 0);
    SqlFinalize(stmt);
    if (hosts == 0) {
        ASSERT_TRUE(SqlExec("INSERT INTO host(name, address, hgroup) VALUES('North', ?, 0)",
                            {std::string(address)}, error))
            << error;
    }
    ASSERT_TRUE(StartHostPolling(MakeHeadlessTreeView(), Config.LoginUser, Config.LoginPassword));
    for (;;)
        ::pause();
}

// One frame of the ring and where it lies.
struct TRingFrame {
    uint32_t Time;
    uint32_t End; // ring offset after the frame (the ring never wraps here)
};

class EventKillTest : public ::testing::Test {
protected:
    void SetUp() override {
        Temp.emplace("event_kill_");
        Root = Temp->Root();
        Site = Server.AddSite(Lease);
        setenv(AddressVariable, Lease.Get().c_str(), 1);
    }

    void TearDown() override {
        StopProducer();
        if (Child > 0) Kill();
        Server.Stop();
        unsetenv(AddressVariable);
        Temp.reset();
    }

    void Store(size_t count) {
        std::lock_guard<std::mutex> guard(Site->Lock);
        for (size_t i = 0; i < count; ++i) {
            const uint32_t n = static_cast<uint32_t>(Frames.size());
            fakeem::Bytes data(n % 19, static_cast<uint8_t>(n));
            Site->StoreFrame(fakeem::MakeEventFrame(FirstTime + n, UnitPosition,
                                                    static_cast<uint16_t>(100 + n % 50), data));
            Frames.push_back({FirstTime + n, Site->WritePointerValue()});
        }
    }

    // New frames keep arriving while the engine reads.
    void StartProducer() {
        Producing = true;
        Producer = std::thread([this] {
            while (Producing) {
                Store(20);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    void StopProducer() {
        Producing = false;
        if (Producer.joinable()) Producer.join();
    }

    void Launch() {
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const char* args[] = {self.c_str(), "--gtest_also_run_disabled_tests",
                              "--gtest_filter=EventKillChild.*", nullptr};
        Child = ::fork();
        ASSERT_GE(Child, 0);
        if (Child == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, STDOUT_FILENO);
            ::execv(args[0], const_cast<char* const*>(args));
            ::_exit(127);
        }
        Levels.clear();
    }

    void Kill() {
        ::kill(Child, SIGKILL);
        int status = 0;
        ::waitpid(Child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";
        Child = -1;
    }

    // Times of the unit's frames on disk, in file order.
    std::vector<uint32_t> StoredTimes() const {
        std::vector<uint32_t> times;
        std::ifstream in(Root / "docs" / "Telvoran.v3" / "Data" / "Events" / "0001 - North" /
                             "101.01.dat",
                         std::ios::binary);
        std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
        for (size_t p = 0; p + 29 <= b.size() && b[p] >= 29 && p + b[p] <= b.size(); p += b[p])
            times.push_back(fakeem::Le32(&b[p + 1]));
        return times;
    }

    // Watches the file; each change is one writing pass (one append).
    size_t Observe() {
        const size_t n = StoredTimes().size();
        if (Levels.empty() || Levels.back() != n) Levels.push_back(n);
        return n;
    }
    // Waits until the file has changed `changes` times since the launch.
    bool WaitForWrites(size_t changes, std::chrono::seconds limit = std::chrono::seconds(90)) {
        const auto deadline = Clock::now() + limit;
        Observe();
        while (Levels.size() < changes + 1 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            Observe();
        }
        return Levels.size() >= changes + 1;
    }

    // Opened for writing: a kill in the middle of the pointer's transaction
    // leaves a hot journal, which only a writer rolls back (as the engine's
    // next start does); a read-only connection would fail to read at all.
    uint32_t StoredPointer() const {
        sqlite3* db = nullptr;
        const std::string path = (Root / "docs" / "Telvoran.v3" / "Data" / "trelm.db").string();
        std::optional<uint32_t> pointer;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 5000);
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(db, "SELECT eventptr FROM host WHERE id=1", -1, &stmt, nullptr);
            if (stmt && sqlite3_step(stmt) == SQLITE_ROW)
                pointer = static_cast<uint32_t>(sqlite3_column_int64(stmt, 0));
            sqlite3_finalize(stmt);
        }
        EXPECT_TRUE(pointer) << "stored pointer not readable: " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return pointer.value_or(0);
    }

    // After a kill: every frame before the stored pointer is on disk, and
    // the frames on disk past it (read again at the restart) are at most
    // those of the last writing pass. Returns that count.
    size_t CheckKill(const char* moment) {
        const size_t stored = Observe();
        const size_t lastPass = Levels.size() >= 2 ? stored - Levels[Levels.size() - 2] : stored;
        const uint32_t pointer = StoredPointer();
        const std::vector<uint32_t> times = StoredTimes();
        const std::set<uint32_t> onDisk(times.begin(), times.end());
        size_t again = 0;
        for (const TRingFrame& frame : SnapshotFrames()) {
            if (frame.End <= pointer) {
                EXPECT_TRUE(onDisk.count(frame.Time)) << moment << ": frame lost " << frame.Time;
            } else if (onDisk.count(frame.Time)) {
                ++again;
            }
        }
        EXPECT_LE(again, lastPass) << moment << ": frames past the stored pointer " << pointer;
        return again;
    }

    std::vector<TRingFrame> SnapshotFrames() {
        std::lock_guard<std::mutex> guard(Site->Lock);
        return Frames;
    }

    std::optional<TempHome> Temp;

    fs::path Root;
    LoopbackLease Lease{73};
    fakeem::Server Server;
    std::shared_ptr<fakeem::Site> Site;
    std::vector<TRingFrame> Frames; // under Site->Lock
    std::atomic<bool> Producing{false};
    std::thread Producer;
    pid_t Child = -1;
    std::vector<size_t> Levels;
};

TEST_F(EventKillTest, KilledDownloadsLoseNoFrameAndRepeatAtMostOneWritePeriod) {
    Store(1500);
    Server.Start();
    StartProducer();
    size_t repeatable = 0;

    // During the download, between two writing passes.
    Launch();
    ASSERT_TRUE(WaitForWrites(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    Kill();
    repeatable += CheckKill("between two passes");

    // Right after a writing pass.
    Launch();
    ASSERT_TRUE(WaitForWrites(1));
    Kill();
    repeatable += CheckKill("right after a pass");

    // Half way through a period.
    Launch();
    ASSERT_TRUE(WaitForWrites(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Kill();
    repeatable += CheckKill("half way through a period");

    // The last run reads the ring to its end.
    StopProducer();
    const size_t total = SnapshotFrames().size();
    Launch();
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::set<uint32_t> unique;
    while (Clock::now() < deadline) {
        const std::vector<uint32_t> times = StoredTimes();
        unique = std::set<uint32_t>(times.begin(), times.end());
        if (unique.size() == total) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Kill();
    EXPECT_EQ(unique.size(), total) << "every ring frame is on disk";
    const size_t stored = StoredTimes().size();
    EXPECT_LE(stored - unique.size(), repeatable) << "duplicates only from the last passes";
}

} // namespace

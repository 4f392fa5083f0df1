/*
 * Tests LogSurface, which formats messages to stdout, to a file, to both or to neither. SetUp
 * gives each test a fresh temporary folder, and ReadFile reads a log back from it. Each log lives
 * in an inner scope so that its destructor writes the closing text before the file is read. A
 * replaced global operator new counts allocations made by the test thread while it is counting, so
 * one test can show that Write allocates nothing.
 */
#include "Log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Counts allocations of the thread that asks, while it asks.
namespace {
// These are thread_local so that allocations made by gtest or by other threads while the test
// thread is counting are not added to its total.
thread_local bool CountingAllocations = false;
thread_local size_t Allocations = 0;
} // namespace

// The replacements pair malloc with free; inlined into callers they look
// mismatched to the compiler.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
    if (CountingAllocations) ++Allocations;
    // A zero-byte request is raised to 1 so that malloc returns a distinct non-null pointer, as
    // operator new must.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form must also go to free, because every block here comes from malloc.
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace {

namespace fs = std::filesystem;

class LogSurfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so afterwards pattern holds the path of
        // the folder it created.
        std::string pattern = (fs::temp_directory_path() / "vessik-log-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // The trailing slash lets tests build paths as Folder + name, and the same string is given
        // to LogSurface as its folder.
        Folder = pattern + "/";
    }
    void TearDown() override { fs::remove_all(Folder); }

    std::string ReadFile(const std::string& name) const {
        // A missing file reads back as an empty string.
        std::ifstream in(Folder + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string Folder;
};

// The stale file shows that opening truncates. The expected text shows that Write adds no newline
// of its own, and that closing appends "\n\nLog surface closed".
TEST_F(LogSurfaceTest, FileHoldsTheMessagesAsWrittenAndIsTruncatedAtOpen) {
    {
        std::ofstream old(Folder + "trace.txt");
        old << "left from the last run\n";
    }
    {
        LogSurface log(0, "trace.txt", Folder);
        EXPECT_TRUE(log.FileOpen());
        EXPECT_EQ(log.ConsoleState(), 0);
        log.Write("\nConfig file: %s", "/data/vessik.ini");
        log.Write("\n\tCreate socket ");
        log.Write("SUCCESS");
        log.Write("\nPort %d speed %d", 3, 57600);
    }
    EXPECT_EQ(ReadFile("trace.txt"), "Log surface inited"
                                     "\nConfig file: /data/vessik.ini"
                                     "\n\tCreate socket SUCCESS"
                                     "\nPort 3 speed 57600"
                                     "\n\nLog surface closed");
}

TEST_F(LogSurfaceTest, LongMessagesAreCutTo998Characters) {
    const std::string longText(1200, 'x');
    {
        LogSurface log(0, "cut.txt", Folder);
        log.Write("\n");
        // Twelve hundred x characters are cut to 998 both as a %s argument and as the format
        // itself. Exactly 998 y characters pass whole, so 998 is the kept length.
        log.Write("%s", longText);
        log.Write("\n");
        log.Write(longText);
        log.Write("\n");
        log.Write("%s", std::string(998, 'y'));
    }
    const std::string text = ReadFile("cut.txt");
    const std::string expected = "Log surface inited\n" + std::string(998, 'x') + "\n" +
                                 std::string(998, 'x') + "\n" + std::string(998, 'y') +
                                 "\n\nLog surface closed";
    EXPECT_EQ(text, expected);
}

TEST_F(LogSurfaceTest, WithoutSinksNothingIsWritten) {
    {
        // An empty name gives no file, and the later check shows that nothing is created in the
        // folder.
        LogSurface log(0, "", Folder);
        EXPECT_FALSE(log.FileOpen());
        testing::internal::CaptureStdout();
        log.Write("\nnot seen");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    EXPECT_TRUE(fs::is_empty(Folder));
}

TEST_F(LogSurfaceTest, ConsoleWritesToStdoutAndAnUnopenableFileIsSilent) {
    testing::internal::CaptureStdout();
    {
        // The subfolder does not exist, so the file fails to open without any message, while the
        // console still receives every line.
        LogSurface log(1, "missing-folder/trace.txt", Folder);
        EXPECT_EQ(log.ConsoleState(), 1);
        EXPECT_FALSE(log.FileOpen());
        log.Write("\nUDP receiving failed. ");
        log.Write("Socket error: %d", 11);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Log surface inited\nUDP receiving failed. Socket error: 11\n\nLog surface closed");
}

// Only a regular file, or a name that does not exist yet, becomes the log.
// A FIFO without a reader would hold the open for good, so each case opens
// on its own thread and a watchdog ends a hung one by opening the FIFO's
// other end.
TEST_F(LogSurfaceTest, AFifoADeviceOrAFolderIsNotOpenedAndNeverHoldsTheStart) {
    ASSERT_EQ(mkfifo((Folder + "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((Folder + "read-fifo").c_str(), 0600), 0);
    // This FIFO has a reader, so a write open on it would not block. Its refusal shows that
    // LogSurface checks the file type, not whether the open would succeed.
    const int reader = open((Folder + "read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    fs::create_symlink("/dev/null", Folder + "device");
    fs::create_directory(Folder + "folder");
    const std::pair<const char*, bool> cases[] = {
        {"fifo", false},   {"read-fifo", false}, {"device", false},
        {"folder", false}, {"new.txt", true},
    };
    for (const auto& [name, opens] : cases) {
        std::promise<bool> opened;
        std::future<bool> done = opened.get_future();
        std::thread start([&opened, this, name = std::string(name)] {
            LogSurface log(0, name, Folder);
            opened.set_value(log.FileOpen());
        });
        // On timeout, opening the FIFO's read end without blocking lets the stuck writer's open
        // return, so join cannot hang.
        const bool prompt = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        int release = -1;
        if (!prompt) release = open((Folder + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        start.join();
        if (release >= 0) close(release);
        EXPECT_TRUE(prompt) << name;
        EXPECT_EQ(done.get(), opens) << name;
    }
    close(reader);
    // The FIFO is still a FIFO, so the refused open did not replace it with a regular file.
    EXPECT_TRUE(fs::is_fifo(Folder + "fifo"));
    EXPECT_EQ(ReadFile("new.txt"), "Log surface inited\n\nLog surface closed");
}

TEST_F(LogSurfaceTest, LastErrorIsWrittenWithErrno) {
    {
        LogSurface log(0, "err.txt", Folder);
        // errno is set just before the call. The log then holds "Error: " and the number, and the
        // call returns 0.
        errno = EACCES;
        EXPECT_EQ(log.LogLastError(), 0);
    }
    EXPECT_EQ(ReadFile("err.txt"), "Log surface inited" + std::string("Error: ") +
                                       std::to_string(EACCES) + "\n\nLog surface closed");
}

// Eight threads each write 200 lines of one letter. A line that mixes letters fails the ASSERT,
// and a count of 1600 shows that no line was lost.
TEST_F(LogSurfaceTest, MessagesFromManyThreadsNeverInterleave) {
    constexpr int Threads = 8;
    constexpr int PerThread = 200;
    {
        LogSurface log(0, "threads.txt", Folder);
        std::vector<std::thread> writers;
        for (int t = 0; t < Threads; ++t) {
            writers.emplace_back([&log, t] {
                const std::string body(100, static_cast<char>('a' + t));
                for (int i = 0; i < PerThread; ++i)
                    log.Write("\n%s", body);
            });
        }
        for (auto& w : writers)
            w.join();
    }
    std::istringstream lines(ReadFile("threads.txt"));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // Blank lines and the opening and closing lines are skipped.
        if (line.empty() || line.starts_with("Log surface")) continue;
        ASSERT_EQ(line, std::string(100, line[0]));
        ++count;
    }
    EXPECT_EQ(count, Threads * PerThread);
}

} // namespace

namespace {

// Writing formats into the log's own buffer: nothing is allocated per
// message, whatever the arguments.
TEST_F(LogSurfaceTest, WritingAllocatesNothing) {
    LogSurface log(0, "trace.txt", Folder);
    const std::string path = "/a/path/longer/than/any/small/string/buffer/vessik.ini";
    // Counting starts after construction, so the log's own setup allocations are excluded. The
    // path is long enough that copying it into a string would allocate.
    CountingAllocations = true;
    Allocations = 0;
    log.Write("\nConfig file: %s", path);
    log.Write("\nPort %d speed %d at %.2f %X", 3, 57600, 1.5, 0xBEEF);
    log.Write("\nReceived RRO packet too small. DROP");
    // The count is copied before counting stops, so gtest's own allocations in EXPECT are not
    // included.
    const size_t counted = Allocations;
    CountingAllocations = false;
    EXPECT_EQ(counted, 0u);
}

// Junk datagrams cannot fill the disk: the file stops at its limit with one
// last line that says so; the console goes on.
TEST_F(LogSurfaceTest, FileStopsGrowingAtItsLimit) {
    {
        LogSurface log(0, "trace.txt", Folder);
        // Each message is 36 characters, so after the 18-character opening line only two fit under
        // the 100-byte limit before the file is closed.
        log.SetFileLimit(100);
        for (int i = 0; i < 50; ++i)
            log.Write("\nReceived udp packet too small. DROP");
        EXPECT_FALSE(log.FileOpen());
    }
    const std::string text = ReadFile("trace.txt");
    // The file may exceed the limit only by FileFullLine. The closing line is missing because the
    // file was already shut when the log was destroyed.
    EXPECT_LE(text.size(), 100u + std::string(LogSurface::FileFullLine).size());
    EXPECT_EQ(text.substr(text.size() - std::string(LogSurface::FileFullLine).size()),
              LogSurface::FileFullLine);
    EXPECT_EQ(text.find("Log surface closed"), std::string::npos);
}

} // namespace

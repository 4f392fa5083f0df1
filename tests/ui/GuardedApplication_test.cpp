#include "CaseName.h"
#include "GuardedApplication.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Throws from its event handler, as a faulty window would.
class TThrowingObject : public QObject {
public:
    int Thrown = 0;

protected:
    bool event(QEvent* event) override {
        if (event->type() != QEvent::User) return QObject::event(event);
        ++Thrown;
        throw std::runtime_error("handler failed " + std::to_string(Thrown));
    }
};

// The exception ends the nested loop (a modal dialog's) and the main loop
// with code 1; the first one is thrown again after the loop, once.
TEST(GuardedApplication, AnEscapingExceptionEndsEveryLoopAndIsThrownAgainAfterIt) {
    auto* app = dynamic_cast<TGuardedApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    TThrowingObject target;
    int innerResult = 0;
    QTimer::singleShot(0, [&] {
        QEventLoop inner;
        QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
        QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
        innerResult = inner.exec();
    });
    EXPECT_EQ(app->exec(), 1);
    EXPECT_EQ(innerResult, 1);
    EXPECT_GE(target.Thrown, 1);
    try {
        app->RethrowEscaped();
        ADD_FAILURE() << "nothing was thrown again";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "handler failed 1");
    }
    EXPECT_NO_THROW(app->RethrowEscaped());
}

// The exit that Qt's xcb platform and Xlib reach: the first definition in
// the process's lookup order, as a library's call finds it.
[[noreturn]] void LibraryExit(int status) {
    using TExit = void (*)(int);
    reinterpret_cast<TExit>(dlsym(RTLD_DEFAULT, "exit"))(status);
    std::abort();
}

std::atomic<int> Warnings{0};
QtMessageHandler DefaultHandler = nullptr;

// Counts the messages that reach a handler, then prints them as Qt would.
void CountingHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    Warnings.fetch_add(1);
    DefaultHandler(type, context, message);
}

// Only a flush shows what was written before the end; a plain exit tells so.
void WatchTheEnd() {
    // glibc keeps stderr unbuffered unless it is given a buffer.
    static char buffer[BUFSIZ];
    std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
    std::atexit([] { std::fprintf(stderr, "plain exit's handlers ran\n"); });
    DefaultHandler = qInstallMessageHandler(CountingHandler);
}

// What Qt's xcb platform does on a broken connection, on the calling thread.
[[noreturn]] void ToolkitLosesTheDisplay(int status = 1) {
    qWarning("The X11 connection broke (error 1). Did the X11 server die?");
    LibraryExit(status);
}

struct TLossCase {
    const char* Name;
    bool WarningsFiltered; // as QT_LOGGING_RULES="*.warning=false" does
    bool ExitInTheFinish;  // the finish meets an exit of its own
    int Status;            // what the toolkit gives exit
    const char* Expected;
};

void PrintTo(const TLossCase& c, std::ostream* out) {
    *out << c.Name;
}

class WindowSystemLossTest : public testing::TestWithParam<TLossCase> {};

// The toolkit's exit on the GUI thread runs the finish there, once, whether
// or not its warning got through, and ends the process with the status it
// gave exit before exit's handlers and destructors could run.
TEST_P(WindowSystemLossTest, RunsTheFinishOnceOnTheGuiThreadThenEndsWithTheStatusGiven) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto* app = dynamic_cast<TGuardedApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    const TLossCase c = GetParam();
    EXPECT_EXIT(
        {
            WatchTheEnd();
            if (c.WarningsFiltered) QLoggingCategory::setFilterRules("*.warning=false");
            int finishes = 0;
            app->OnWindowSystemLost([app, c, &finishes] {
                std::fprintf(stderr, "finish %d on the %s thread, %d warnings seen\n", ++finishes,
                             QThread::currentThread() == app->thread() ? "GUI" : "other",
                             Warnings.load());
                if (c.ExitInTheFinish) LibraryExit(1);
            });
            ToolkitLosesTheDisplay(c.Status);
        },
        testing::ExitedWithCode(c.Status), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    XcbExits, WindowSystemLossTest,
    testing::Values(TLossCase{"WarningShown", false, false, 1,
                              "finish 1 on the GUI thread, 1 warnings seen\n$"},
                    TLossCase{"WarningsFiltered", true, false, 1,
                              "finish 1 on the GUI thread, 0 warnings seen\n$"},
                    TLossCase{"ExitDuringTheFinish", false, true, 1,
                              "finish 1 on the GUI thread, 1 warnings seen\n$"},
                    TLossCase{"StatusOtherThan1", false, false, 3,
                              "finish 1 on the GUI thread, 1 warnings seen\n$"}),
    CaseName{});

enum class TArming { Never, ThenDisarmed, OnlyOnTheGuiThread, ThenForked };

struct TPlainExitCase {
    const char* Name;
    TArming Arming;
};

void PrintTo(const TPlainExitCase& c, std::ostream* out) {
    *out << c.Name;
}

class PlainExitTest : public testing::TestWithParam<TPlainExitCase> {};

// Outside the armed span, on another thread, or in a child forked from the
// arming thread, the toolkit's exit is libc's: its status stands and exit's
// handlers run, but no finish.
TEST_P(PlainExitTest, ExitsAsLibcDoesWithoutTheFinish) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto* app = dynamic_cast<TGuardedApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    const TArming arming = GetParam().Arming;
    EXPECT_EXIT(
        {
            WatchTheEnd();
            if (arming != TArming::Never)
                app->OnWindowSystemLost([] { std::fprintf(stderr, "finish ran\n"); });
            if (arming == TArming::ThenDisarmed) app->OnWindowSystemLost({});
            if (arming == TArming::ThenForked) {
                std::fflush(nullptr);
                const pid_t child = fork();
                if (child == 0) ToolkitLosesTheDisplay(3);
                // The parent ends as its child did, and runs nothing itself.
                int status = 0;
                if (child < 0 || waitpid(child, &status, 0) != child) std::_Exit(5);
                std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 6);
            }
            if (arming != TArming::OnlyOnTheGuiThread) ToolkitLosesTheDisplay(3);
            std::thread([] { ToolkitLosesTheDisplay(3); }).detach();
            // Only reached when the other thread's exit never ends the process.
            std::this_thread::sleep_for(std::chrono::seconds(60));
            std::fprintf(stderr, "the other thread's exit did not end the process\n");
            std::fflush(stderr);
            std::_Exit(4);
        },
        testing::ExitedWithCode(3), "plain exit's handlers ran\n$");
}

INSTANTIATE_TEST_SUITE_P(Exits, PlainExitTest,
                         testing::Values(TPlainExitCase{"BeforeArming", TArming::Never},
                                         TPlainExitCase{"AfterDisarming", TArming::ThenDisarmed},
                                         TPlainExitCase{"OnAnotherThread",
                                                        TArming::OnlyOnTheGuiThread},
                                         TPlainExitCase{"InAForkedChild", TArming::ThenForked}),
                         CaseName{});

// A protocol error on a connection that still works is only a warning: the
// program goes on and nothing is finished.
TEST(GuardedApplication, AnXcbErrorOnALiveConnectionFinishesNothing) {
    auto* app = dynamic_cast<TGuardedApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    bool finished = false;
    app->OnWindowSystemLost([&finished] { finished = true; });
    qWarning("QXcbConnection: XCB error: 3 (BadWindow), sequence: 829, resource id: 0, major "
             "code: 15 (QueryTree), minor code: 0");
    app->OnWindowSystemLost({});
    EXPECT_FALSE(finished);
}

} // namespace

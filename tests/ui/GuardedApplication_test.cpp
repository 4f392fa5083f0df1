#include "GuardedApplication.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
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

struct TLossCase {
    const char* Name;
    const char* Report;
};

void PrintTo(const TLossCase& c, std::ostream* out) {
    *out << c.Name;
}

std::atomic<int> Reports{0};
QtMessageHandler DefaultHandler = nullptr;

// Counts the messages, then prints them as Qt would.
void CountingHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    Reports.fetch_add(1);
    DefaultHandler(type, context, message);
}

class WindowSystemLossTest : public testing::TestWithParam<TLossCase> {};

// Another thread meets the loss first and is held; the GUI thread's report
// runs the finish there, once, and ends the process with code 1 instead of
// going back to Qt (which would exit under the finish).
TEST_P(WindowSystemLossTest, RunsTheFinishOnceOnTheGuiThreadThenEndsWithCode1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto* app = dynamic_cast<TGuardedApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    const std::string report = GetParam().Report;
    EXPECT_EXIT(
        {
            DefaultHandler = qInstallMessageHandler(CountingHandler);
            app->OnWindowSystemLost([app] {
                std::fprintf(stderr, "finish on the %s thread\n",
                             QThread::currentThread() == app->thread() ? "GUI" : "other");
            });
            std::thread([&report] {
                qWarning("%s", report.c_str());
                std::fprintf(stderr, "back in Qt on the other thread\n");
                std::exit(3);
            }).detach();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (Reports.load() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            qWarning("%s", report.c_str());
            std::fprintf(stderr, "back in Qt on the GUI thread\n");
            std::exit(3);
        },
        testing::ExitedWithCode(1), "finish on the GUI thread\n$");
}

INSTANTIATE_TEST_SUITE_P(
    XcbReports, WindowSystemLossTest,
    testing::Values(TLossCase{"EventProcessing",
                              "The X11 connection broke (error 1). Did the X11 server die?"},
                    TLossCase{"XlibIoError", "The X11 connection broke: I/O error (code 1)"}),
    [](const testing::TestParamInfo<TLossCase>& info) { return std::string(info.param.Name); });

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

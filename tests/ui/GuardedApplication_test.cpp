#include "GuardedApplication.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <stdexcept>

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

} // namespace

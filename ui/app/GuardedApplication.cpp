// The application object that stops its event loop at an escaping exception,
// its creation, which ends the process cleanly when the platform cannot be
// opened, and the end of the program when the X server goes away under it.
// GUI thread, except the message trap, which runs on whichever thread Qt
// reports from.

#include "GuardedApplication.h"

#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace {

// The handler before ours, which ours pass every message on to, and the
// application whose finish the loss trap runs. Read on any thread.
std::atomic<QtMessageHandler> Previous{nullptr};
std::atomic<TGuardedApplication*> Guarded{nullptr};

// The xcb platform's report of a broken connection, from its event
// processing or from Xlib's I/O error handler alike; exit(1) follows at
// once on the same thread, and exit's destructors would run under the
// engine's threads.
const QLatin1String BrokenConnection("The X11 connection broke");

// The toolkit's fatal message is followed by abort(); the warnings before it
// name the cause.
void PlatformTrap(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        if (QtMessageHandler previous = Previous.load()) previous(type, context, message);
        return;
    }
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0')
        std::fprintf(stderr, "Telvoran: cannot open the window system (QT_QPA_PLATFORM=%s)\n",
                     platform);
    else
        std::fprintf(stderr, "Telvoran: cannot open the window system\n");
    // Nothing was started that would need finishing.
    std::_Exit(1);
}

} // namespace

std::unique_ptr<TGuardedApplication> TGuardedApplication::Open(int& argc, char** argv) {
    Previous.store(qInstallMessageHandler(PlatformTrap));
    auto app = std::make_unique<TGuardedApplication>(argc, argv);
    qInstallMessageHandler(Previous.load());
    return app;
}

TGuardedApplication::~TGuardedApplication() {
    if (Guarded.load() != this) return;
    qInstallMessageHandler(Previous.load());
    Guarded.store(nullptr);
}

bool TGuardedApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        // The first one tells what went wrong; later ones follow from it.
        if (!Escaped) Escaped = std::current_exception();
        exit(1);
        return false;
    }
}

void TGuardedApplication::RethrowEscaped() {
    if (Escaped) std::rethrow_exception(std::exchange(Escaped, nullptr));
}

void TGuardedApplication::OnWindowSystemLost(std::function<void()> finish) {
    WindowSystemLost = std::move(finish);
    if (Guarded.exchange(this) == this) return;
    Previous.store(qInstallMessageHandler(LossTrap));
}

void TGuardedApplication::LossTrap(QtMsgType type, const QMessageLogContext& context,
                                   const QString& message) {
    if (QtMessageHandler previous = Previous.load()) previous(type, context, message);
    TGuardedApplication* app = Guarded.load();
    if (app != nullptr && message.startsWith(BrokenConnection)) app->EndAfterLoss();
}

void TGuardedApplication::EndAfterLoss() {
    // The window's objects belong to the GUI thread, and it meets the same
    // broken connection in its next event processing. Another thread, or a
    // report after the first, waits here for the end that the GUI thread
    // brings: returning would let exit(1) run under the finish.
    if (QThread::currentThread() != thread() || LossSeen.exchange(true)) {
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (WindowSystemLost) WindowSystemLost();
    std::fflush(nullptr);
    std::_Exit(1);
}

// The application object that stops its event loop at an escaping exception,
// its creation, which ends the process cleanly when the platform cannot be
// opened, and the end of the program when the X server goes away under it.
// GUI thread, except the platform trap, which runs on whichever thread Qt
// reports from.

#include "GuardedApplication.h"

#include "ToolkitExit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

// The handler before the platform trap, which it passes every other message
// on to. Read on any thread.
std::atomic<QtMessageHandler> Previous{nullptr};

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
    // The finish refers to what lives no longer than this object.
    if (ExitArmed) DisarmToolkitExit();
}

bool TGuardedApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        // The first one tells what went wrong; later ones follow from it.
        if (!Escaped) Escaped = std::current_exception();
        QApplication::exit(1);
        return false;
    }
}

void TGuardedApplication::RethrowEscaped() {
    if (Escaped) std::rethrow_exception(std::exchange(Escaped, nullptr));
}

void TGuardedApplication::OnWindowSystemLost(std::function<void()> finish) {
    ExitArmed = static_cast<bool>(finish);
    if (ExitArmed)
        ArmToolkitExit(std::move(finish));
    else
        DisarmToolkitExit();
}

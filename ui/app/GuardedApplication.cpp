// The application object that stops its event loop at an escaping exception,
// and its creation, which ends the process cleanly when the platform cannot
// be opened. GUI thread only.

#include "GuardedApplication.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

QtMessageHandler Previous = nullptr;

// The toolkit's fatal message is followed by abort(); the warnings before it
// name the cause.
void PlatformTrap(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        if (Previous != nullptr) Previous(type, context, message);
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
    Previous = qInstallMessageHandler(PlatformTrap);
    auto app = std::make_unique<TGuardedApplication>(argc, argv);
    qInstallMessageHandler(Previous);
    return app;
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

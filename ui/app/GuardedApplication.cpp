// The application object that stops its event loop at an escaping exception.
// GUI thread only.

#include "GuardedApplication.h"

#include <utility>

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

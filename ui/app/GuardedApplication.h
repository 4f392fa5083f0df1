#pragma once

// The program's application object. Qt cannot carry an exception out of its
// event loop: the first one that escapes an event handler ends every running
// loop instead, and the program entry throws it again past the loop, so the
// started modules still finish in order. GUI thread.

#include <QApplication>

#include <exception>
#include <memory>

class TGuardedApplication : public QApplication {
public:
    using QApplication::QApplication;

    // The program's one: the toolkit aborts the process when its platform
    // cannot be opened (no display, no compositor, a name it does not know),
    // so that ends here, with a message on stderr and exit code 1. Made
    // before any module starts, so nothing is open or written to finish.
    static std::unique_ptr<TGuardedApplication> Open(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
    // Throws the exception that ended the event loop, if one did.
    void RethrowEscaped();

private:
    std::exception_ptr Escaped;
};

#pragma once

// The program's application object. Qt cannot carry an exception out of its
// event loop: the first one that escapes an event handler ends every running
// loop instead, and the program entry throws it again past the loop, so the
// started modules still finish in order. GUI thread.

#include <QApplication>

#include <exception>

class TGuardedApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override;
    // Throws the exception that ended the event loop, if one did.
    void RethrowEscaped();

private:
    std::exception_ptr Escaped;
};

#pragma once

// The program's application object. Qt cannot carry an exception out of its
// event loop: the first one that escapes an event handler ends every running
// loop instead, and the program entry throws it again past the loop, so the
// started modules still finish in order. Nor does Qt come back when its
// window system goes away: it calls exit from inside its event processing,
// so the program's finish runs at that exit first. GUI thread.

#include <QApplication>

#include <exception>
#include <functional>
#include <memory>

class TGuardedApplication : public QApplication {
public:
    using QApplication::QApplication;
    ~TGuardedApplication() override;

    // The program's one: the toolkit aborts the process when its platform
    // cannot be opened (no display, no compositor, a name it does not know),
    // so that ends here, with a message on stderr and exit code 1. Made
    // before any module starts, so nothing is open or written to finish.
    static std::unique_ptr<TGuardedApplication> Open(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
    // Throws the exception that ended the event loop, if one did.
    void RethrowEscaped();

    // From a call with a finish on, until a call without one, the exit that
    // the toolkit calls on the GUI thread when its X server goes away runs
    // finish once and ends the process with the code given to exit (Qt's
    // is 1), whether or not Qt's warning before it was let through. A child
    // forked from this process exits without the finish. Nothing on the stack unwinds, and the
    // display is gone: finish does what the program's end would, without touching a widget.
    void OnWindowSystemLost(std::function<void()> finish);

private:
    std::exception_ptr Escaped;
    // Whether this object armed the toolkit's exit.
    bool ExitArmed = false;
};

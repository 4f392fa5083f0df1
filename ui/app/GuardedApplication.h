#pragma once

// The program's application object. Qt cannot carry an exception out of its
// event loop: the first one that escapes an event handler ends every running
// loop instead, and the program entry throws it again past the loop, so the
// started modules still finish in order. Nor does Qt come back when its
// window system goes away: it ends the process from inside its event
// processing, so the program's finish runs there first. GUI thread.

#include <QApplication>

#include <atomic>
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

    // From the first call on, a broken connection to the X server runs
    // finish once, on the GUI thread, and ends the process with exit code 1
    // (Qt would end it at once with the same code). Nothing on the stack
    // unwinds, and the display is gone: finish does what the program's end
    // would, without touching a widget. Empty: just the end.
    void OnWindowSystemLost(std::function<void()> finish);

private:
    static void LossTrap(QtMsgType type, const QMessageLogContext& context, const QString& message);
    [[noreturn]] void EndAfterLoss();

    std::exception_ptr Escaped;
    std::function<void()> WindowSystemLost;
    std::atomic<bool> LossSeen{false};
};

// The program entry: the start/stop order of every module, the single
// instance, the login dialog, the main window and its event loop, and the
// headless run for machines without a display.
//
// SIGINT and SIGTERM are blocked in every thread before the first thread
// starts; the main thread takes them (sigwait without a window, a signalfd
// watched by the event loop with one) as a close request.
//
// An X server that goes away ends the process with the toolkit's call of
// exit; the program's own exit runs the finish an escaping exception gets
// first, whatever the logging rules let through of the toolkit's warning.

#include "CloseThread.h"
#include "DisplayCheck.h"
#include "FoUnit.h"
#include "GuardedApplication.h"
#include "InstanceLock.h"
#include "Login.h"
#include "MStruct.h"
#include "MessageBoxes.h"
#include "MessageSink.h"
#include "Modules.h"
#include "TreeViewPort.h"
#include "hoster.h"

#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// Status texts of the workers, for a run without a window.
class TStdoutSink : public IMainFormSink {
public:
    void StatusText(uint16_t, std::string text) override {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }
    void Progress(uint16_t, int32_t) override {}
};

bool EnvSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Any of these lets Qt open a platform; without them there is no window.
bool HasDisplay() {
    return EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY") || EnvSet("QT_QPA_PLATFORM");
}

// Runs the engine without a window until SIGINT or SIGTERM asks the program
// to close; then every host logs out.
int RunHeadless(const sigset_t& closeSignals) {
    TStdoutSink sink;
    SetMainFormSink(&sink);
    if (Config.LoginUser.empty()) std::fprintf(stderr, "Telvoran: no LOGIN=user:password given\n");
    int exitCode = 0;
    if (StartHostPolling(MakeHeadlessTreeView(), Config.LoginUser, Config.LoginPassword)) {
        int signal = 0;
        sigwait(&closeSignals, &signal);
        StopHostPolling();
    } else {
        std::fprintf(stderr, "Telvoran: host polling could not start\n");
        exitCode = 1;
    }
    SetMainFormSink(nullptr);
    return exitCode;
}

void BringToFront(QWidget* window) {
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}

// The login dialog unless LOGIN gave a user name, then the main window
// until its close is granted.
int RunWindow(TGuardedApplication& app, const TInstanceLock& lock, const sigset_t& closeSignals) {
    // The main window ends the loop itself once its second close is granted.
    app.setQuitOnLastWindowClosed(false);
    TEngineMessageRoute engineBoxes;
    TfrmLogin login;
    frmLogin = &login;
    // Cleared however this ends, an escaping exception included.
    const std::unique_ptr<TfrmLogin*, void (*)(TfrmLogin**)> loginShown(
        &frmLogin, [](TfrmLogin** shown) { *shown = nullptr; });
    std::unique_ptr<TFoForm> form;

    TInstanceServer instances(lock.SocketPath(), [&] {
        if (login.isVisible())
            BringToFront(&login);
        else if (form)
            BringToFront(form.get());
    });
    const int signalFd = signalfd(-1, &closeSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    QSocketNotifier closeNotifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&closeNotifier, &QSocketNotifier::activated, &app, [&] {
        signalfd_siginfo info;
        while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        if (login.isVisible())
            login.reject();
        else if (form)
            form->close();
    });

    const bool loggedIn = !login.UserName.empty() || login.exec() == QDialog::Accepted;
    app.RethrowEscaped();
    if (loggedIn) {
        form = std::make_unique<TFoForm>(&login);
        FoForm = form.get();
        {
            TMonitoringGuard monitoring(form);
            QObject::connect(form.get(), &TFoForm::FormClosed, &app, &QApplication::quit,
                             Qt::QueuedConnection);
            form->StartMonitoring();
            form->show();
            app.exec();
            app.RethrowEscaped();
        }
        // The window writes its settings row while the database is open.
        form.reset();
    }
    closeNotifier.setEnabled(false);
    ::close(signalFd);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // A display that does not answer is named; the toolkit would only say
    // that no platform could be opened.
    if (const std::optional<std::string> display = UnreachableDisplay()) {
        std::fprintf(stderr, "Telvoran: cannot open display %s\n", display->c_str());
        return 1;
    }
    // A shell starts background jobs with SIGINT ignored; an ignored signal
    // would never be taken.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t closeSignals;
    sigemptyset(&closeSignals);
    sigaddset(&closeSignals, SIGINT);
    sigaddset(&closeSignals, SIGTERM);
    // Blocked before any thread exists, so every thread inherits the mask and
    // the signals wait for the main thread.
    pthread_sigmask(SIG_BLOCK, &closeSignals, nullptr);

    // The toolkit first, as a platform that cannot open ends the start: then
    // nothing is opened or written yet. It finishes after the modules.
    std::unique_ptr<TGuardedApplication> app;
    if (HasDisplay()) app = TGuardedApplication::Open(argc, argv);
    TModuleSequence modules = EngineModules(argc, argv);
    // The toolkit ends the process itself, calling exit from inside its
    // event loop, when the X server goes away: nothing unwinds to the end
    // below, so the same finish runs at that exit. No box can be shown any
    // more, and the window's settings row is left unwritten.
    if (app)
        app->OnWindowSystemLost([&modules] {
            SetMessageSink(nullptr);
            StopMonitoring(FoForm);
            FinishModules(modules);
        });
    // Held until the modules have finished, so a second copy never meets
    // this one's database or threads.
    std::optional<TInstanceLock> lock;
    const int exitCode = RunModules(modules, [&] {
        // The options name the data root, which the instance lock is kept
        // per; no module opens the database or starts a thread before it.
        if (!modules.StartThrough(TModule::Configuration)) {
            std::fprintf(stderr, "Telvoran: start-up failed\n");
            return 1;
        }
        lock.emplace(DataRoot);
        const TInstanceLock::TResult held = lock->Acquire();
        if (held != TInstanceLock::TResult::Held) {
            // Another copy runs: it shows itself, this one touches nothing.
            if (held == TInstanceLock::TResult::Busy) AskRunningInstanceToRaise(lock->SocketPath());
            return held == TInstanceLock::TResult::Busy ? 0 : 1;
        }
        if (!modules.Start()) {
            std::fprintf(stderr, "Telvoran: start-up failed\n");
            return 1;
        }
        if (app) return RunWindow(*app, *lock, closeSignals);
        std::fprintf(stderr, "Telvoran: no display; running without a window\n");
        return RunHeadless(closeSignals);
    });
    // The modules are finished and go before the application object; an
    // exit from here on is a plain one.
    if (app) app->OnWindowSystemLost({});
    return exitCode;
}

#include "CloseThread.h"

#include "FoUnit.h"
#include "hoster.h"

#include <exception>

TCloseThread::TCloseThread(std::function<void(bool)> done)
    : Done(std::move(done)), Thread([this] { Execute(); }) {}

TCloseThread::~TCloseThread() {
    WaitFor();
}

void TCloseThread::WaitFor() {
    if (Thread.joinable()) Thread.join();
}

void TCloseThread::Execute() {
    // Only this thread touches the two globals from here on: the window no
    // longer routes selections, so nothing on the GUI thread reaches them.
    try {
        HosterEnded_.store(StopPollingThreads());
    } catch (const std::exception&) {
        HosterEnded_.store(false);
    }
    Finished_.store(true);
    if (Done) Done(HosterEnded_.load());
}

void StopMonitoring(TFoForm* form) {
    if (form && form->CloseThread) {
        // A close under way ends its own stop; only the hand-over to the
        // event loop is left.
        form->CloseThread->WaitFor();
        ReleaseDataTree(DataTree, form->CloseThread->HosterEnded());
    }
    StopHostPolling();
}

TMonitoringGuard::~TMonitoringGuard() {
    StopMonitoring(Form.get());
    if (Form) Form->DrainTree();
}

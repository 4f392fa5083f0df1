#include "CloseThread.h"

#include "DeviceMonitor.h"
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
    std::shared_ptr<THoster> hoster = Hoster;
    std::shared_ptr<TDeviceMonitor> monitor = DeviceMonitor;
    try {
        // Both are told first, so they wind down side by side. No limit:
        // the polling thread bounds its own waits by the request time-outs,
        // and one given up on would keep the tree from saving its nodes.
        if (hoster) hoster->SignalStop();
        if (monitor) monitor->SignalStop();
        if (hoster) hoster->StopWithoutLimit();
        if (monitor) monitor->StopWithoutLimit();
        HosterEnded_.store(!hoster || hoster->Ended());
        if (monitor) monitor->Destroy();
        DeviceMonitor.reset();
        if (hoster) hoster->Destroy();
        Hoster.reset();
    } catch (const std::exception&) {
        HosterEnded_.store(false);
    }
    Finished_.store(true);
    if (Done) Done(HosterEnded_.load());
}

TMonitoringGuard::~TMonitoringGuard() {
    if (Form && Form->CloseThread) {
        // A close under way ends its own stop; only the hand-over to the
        // event loop is left.
        Form->CloseThread->WaitFor();
        ReleaseDataTree(DataTree, Form->CloseThread->HosterEnded());
    }
    StopHostPolling();
    if (Form) Form->DrainTree();
}

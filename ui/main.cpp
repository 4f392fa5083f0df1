#include "MStruct.h"
#include "TreeViewPort.h"
#include "hoster.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>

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

} // namespace

// Runs the engine without a window until SIGINT or SIGTERM asks the program
// to close; then every host logs out and the modules finish in order.
int main(int argc, char** argv) {
    // A shell starts background jobs with SIGINT ignored; an ignored signal
    // would never reach sigwait.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t closeSignals;
    sigemptyset(&closeSignals);
    sigaddset(&closeSignals, SIGINT);
    sigaddset(&closeSignals, SIGTERM);
    // Blocked before any thread exists, so every thread inherits the mask and
    // the signals wait for sigwait below.
    pthread_sigmask(SIG_BLOCK, &closeSignals, nullptr);

    TModuleSequence modules = EngineModules(argc, argv);
    if (!modules.Start()) {
        std::fprintf(stderr, "Telvoran: start-up failed\n");
        return 1;
    }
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
    modules.Stop();
    return exitCode;
}

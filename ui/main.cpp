#include "MStruct.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>

// Runs the engine's modules until SIGINT or SIGTERM asks the program to close.
int main(int argc, char** argv) {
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
    int signal = 0;
    sigwait(&closeSignals, &signal);
    modules.Stop();
    return 0;
}

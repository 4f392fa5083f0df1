// The engine's start/stop sequence: each module's init and fini in the
// order the program starts them, finalised in reverse. Run on the main
// thread only (the program's start and end, or a test's); no locks.

#include "Modules.h"

#include "DeviceEvent.h"
#include "MStruct.h"
#include "SQLiteAccess.h"
#include "conUDP.h"
#include "connection.h"
#include "datatree.h"
#include "hoster.h"

#include <cstdio>
#include <exception>
#include <utility>

// Steps is indexed by the enum value; every TModule value is below ModuleCount (10), and a second
// Set on the same module replaces both functions.
void TModuleSequence::Set(TModule module, TInit init, TFini fini) {
    TStep& step = Steps[static_cast<size_t>(module)];
    step.Init = std::move(init);
    step.Fini = std::move(fini);
}

bool TModuleSequence::Start() {
    return StartThrough(static_cast<TModule>(ModuleCount - 1));
}

bool TModuleSequence::StartThrough(TModule last) {
    const size_t end = static_cast<size_t>(last) + 1;
    // Starts at Started, so a later call resumes: after Database started,
    // StartThrough(TModule::Socket) runs indices 2 and 3 only.
    for (size_t i = Started; i < end; ++i) {
        if (Steps[i].Init && !Steps[i].Init()) {
            // StopFrom(i) finalises indices i-1 down to 0, so the module whose init failed gets no
            // Fini.
            StopFrom(i);
            return false;
        }
        Started = i + 1;
    }
    return true;
}

void TModuleSequence::Stop() {
    StopFrom(Started);
}

void TModuleSequence::StopFrom(size_t count) {
    // Reset first, so a second Stop finds nothing started.
    Started = 0;
    while (count > 0) {
        --count;
        if (Steps[count].Fini) Steps[count].Fini();
    }
}

int RunModules(TModuleSequence& modules, const std::function<int()>& run) {
    // Stays 1 when run throws; every exception is caught, so FinishModules always runs.
    int exitCode = 1;
    try {
        exitCode = run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Telvoran: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Telvoran: unknown failure\n");
    }
    FinishModules(modules);
    return exitCode;
}

void FinishModules(TModuleSequence& modules) {
    StopHostPolling();
    modules.Stop();
}

TModuleSequence EngineModules(int argc, const char* const* argv) {
    TModuleSequence modules;
    // The lambda keeps the argv pointer, so argv must still be valid when Start runs.
    modules.Set(
        TModule::Configuration, [argc, argv] { return MStructInitialize(argc, argv); },
        MStructFinalize);
    modules.Set(
        TModule::Database,
        [] {
            // The purge at open reaches the event files.
            DeviceEventInstallPurge();
            return SQLiteAccessInitialize();
        },
        SQLiteAccessFinalize);
    modules.Set(TModule::Socket, ConUdpInitialize, ConUdpFinalize);
    // Config.UdpTimeout is read when this init runs, after the Configuration step has filled
    // Config.
    modules.Set(
        TModule::Connection, [] { return ConnectionInitialize(Config.UdpTimeout); },
        ConnectionFinalize);
    // Login, DeviceSurface, HostDlg and DataDump stay empty and count as started.
    modules.Set(TModule::DataTree, DataTreeInitialize, DataTreeFinalize);
    modules.Set(TModule::Event, DeviceEventInitialize, DeviceEventFinalize);
    return modules;
}

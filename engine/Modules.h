#pragma once

// The program's start/stop order: the one place that knows every module.
// The window program and the headless run use the same order; tests and
// benchmarks start the same sequence and replace single slots.

#include <array>
#include <cstddef>
#include <functional>

// The program's modules in start order; they stop in the reverse order.
enum class TModule {
    Configuration,
    Database,
    Login,
    Socket,
    Connection,
    DeviceSurface,
    DataTree,
    Event,
    HostDlg,
    DataDump,
};
inline constexpr size_t ModuleCount = 10;

// One explicit start/stop sequence. A slot without an init counts as
// started; a failed init is not finalised.
class TModuleSequence {
public:
    using TInit = std::function<bool()>;
    using TFini = std::function<void()>;

    void Set(TModule module, TInit init, TFini fini);
    // Runs the inits that have not run yet, in order. At the first failure
    // the modules started so far are finalised in reverse order and the
    // result is false.
    bool Start();
    // The same, up to and including last; Start goes on from there.
    bool StartThrough(TModule last);
    // Finalises the started modules in reverse order; a second call does
    // nothing.
    void Stop();

private:
    struct TStep {
        TInit Init;
        TFini Fini;
    };
    void StopFrom(size_t count);

    std::array<TStep, ModuleCount> Steps;
    size_t Started = 0;
};

// Runs the program between the start and the end of the sequence. An
// exception that escapes run has its text written to stderr and gives exit
// code 1; in every case what started finishes in reverse order: host
// polling (hosts log out, the tree saves its nodes), then the modules.
int RunModules(TModuleSequence& modules, const std::function<int()>& run);

// The end of RunModules on its own: host polling stops (hosts log out, the
// tree saves its nodes), then the started modules finish in reverse order.
// For an end that never returns to RunModules. Main thread.
void FinishModules(TModuleSequence& modules);

// The sequence with every module of the engine filled in; the modules of
// the windows (login, surfaces, panes, dump) keep nothing that needs a start.
TModuleSequence EngineModules(int argc, const char* const* argv);

// The program's own exit and the finish it runs. Armed and disarmed on the
// GUI thread; exit may come on any thread, and only the arming thread's runs
// the finish. That one never returns to libc's exit, so nothing is destroyed
// under the threads that the finish stops.

#include "ToolkitExit.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace {

// The arming thread, or no thread while nothing is armed. Read on any thread.
std::atomic<std::thread::id> ArmedOn{};
// The arming thread's alone.
std::function<void()> Finish;
bool Finishing = false;

[[noreturn]] void EndArmed() {
    // An exit from inside the finish ends here at once: running the finish
    // again would meet it half done.
    if (!std::exchange(Finishing, true) && Finish) Finish();
    std::fflush(nullptr);
    std::_Exit(1);
}

// libc's exit: the next definition past this program's, so never this one.
[[noreturn]] void PlainExit(int status) {
    using TExit = void (*)(int);
    if (const auto next = reinterpret_cast<TExit>(dlsym(RTLD_NEXT, "exit"))) next(status);
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace

void ArmToolkitExit(std::function<void()> finish) {
    Finish = std::move(finish);
    ArmedOn.store(std::this_thread::get_id());
}

void DisarmToolkitExit() {
    ArmedOn.store(std::thread::id());
    Finish = nullptr;
}

// Declared as libc declares it.
extern "C" __attribute__((noreturn)) void exit(int status) noexcept {
    if (ArmedOn.load() == std::this_thread::get_id()) EndArmed();
    PlainExit(status);
}

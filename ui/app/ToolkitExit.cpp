// The program's own exit and the finish it runs. Armed and disarmed on the
// GUI thread; exit may come on any thread, and only the arming thread's runs
// the finish. That one never returns to libc's exit, so nothing is destroyed
// under the threads that the finish stops.

#include "ToolkitExit.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace {

// The arming thread, or no thread while nothing is armed, and the process
// it belongs to: a child forked from that thread runs on a thread of the
// same id. Read on any thread.
std::atomic<std::thread::id> ArmedOn{};
std::atomic<pid_t> ArmedIn{0};
// The arming thread's alone.
std::function<void()> Finish;
bool Finishing = false;
int FinishStatus = 1;

[[noreturn]] void EndArmed(int status) {
    // An exit from inside the finish ends here at once, with the status of
    // the exit that began it: running the finish again would meet it half
    // done.
    if (!std::exchange(Finishing, true)) {
        FinishStatus = status;
        if (Finish) Finish();
    }
    std::fflush(nullptr);
    std::_Exit(FinishStatus);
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
    ArmedIn.store(getpid());
    ArmedOn.store(std::this_thread::get_id());
}

void DisarmToolkitExit() {
    ArmedOn.store(std::thread::id());
    Finish = nullptr;
}

// Declared as libc declares it.
extern "C" __attribute__((noreturn)) void exit(int status) noexcept {
    if (ArmedOn.load() == std::this_thread::get_id() && ArmedIn.load() == getpid())
        EndArmed(status);
    PlainExit(status);
}

// Names of threads for debuggers and trace lines: the calling thread's name
// (pthread_setname_np) and its kernel thread id. Any thread, no locks.

#include "ThreadName.h"

#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

void SetCurrentThreadName(std::string_view name) {
    std::string shortName(name.substr(0, 15));
    pthread_setname_np(pthread_self(), shortName.c_str());
}

int CurrentThreadId() {
    return static_cast<int>(syscall(SYS_gettid));
}

} // namespace platform

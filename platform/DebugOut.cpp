// The debugger output: one line at a time to stderr, or to a test's capture
// hook. Any thread; CaptureLock guards the hook and keeps lines whole.

#include "DebugOut.h"

#include <cstdio>
#include <mutex>

namespace platform {

namespace {
std::mutex& CaptureLock() {
    static std::mutex m;
    return m;
}
DebugCapture& Capture() {
    static DebugCapture capture;
    return capture;
}
} // namespace

void DebugOut(std::string_view line) {
    std::lock_guard<std::mutex> lock(CaptureLock());
    if (Capture()) {
        Capture()(std::string(line));
        return;
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

void SetDebugCapture(DebugCapture capture) {
    std::lock_guard<std::mutex> lock(CaptureLock());
    Capture() = std::move(capture);
}

} // namespace platform

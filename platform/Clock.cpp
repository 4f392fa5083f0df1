// The system's clocks behind platform::Clock: std::chrono's steady clock for
// the monotonic milliseconds and its system clock for the wall time. Any
// thread; no state beyond the one stateless SystemClock object.

#include "Clock.h"

#include <chrono>

namespace platform {

uint64_t MonotonicMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t TickCount() {
    return static_cast<uint32_t>(MonotonicMs());
}

int64_t SystemUnixSeconds() {
    using namespace std::chrono;
    return static_cast<int64_t>(floor<seconds>(system_clock::now().time_since_epoch()).count());
}

int64_t ManualClock::UnixSeconds() const {
    // Floor, so a time just before 1970 is not counted as 1970 itself.
    const int64_t ms = unixMs_.load();
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

namespace {
class MonotonicClock : public Clock {
public:
    uint64_t NowMs() const override { return MonotonicMs(); }
};
} // namespace

Clock& SystemClock() {
    static MonotonicClock clock;
    return clock;
}

} // namespace platform

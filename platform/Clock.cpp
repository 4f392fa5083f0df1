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

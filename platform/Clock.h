#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// Milliseconds of a monotonic clock since an arbitrary start; never wraps.
uint64_t MonotonicMs();
// The low 32 bits of MonotonicMs(), for record fields that hold a tick count.
uint32_t TickCount();
// Wrap-safe difference of two 32-bit tick counts (later - earlier).
inline int32_t TickDiff(uint32_t later, uint32_t earlier) {
    return static_cast<int32_t>(later - earlier);
}

// Time source that time-driven code takes, so tests can step time by hand.
class Clock {
public:
    virtual ~Clock() = default;
    virtual uint64_t NowMs() const = 0;
};

// The monotonic clock above.
Clock& SystemClock();

class ManualClock : public Clock {
public:
    explicit ManualClock(uint64_t startMs = 1000) : now_(startMs) {}
    uint64_t NowMs() const override { return now_.load(); }
    void Advance(uint64_t ms) { now_ += ms; }
    void Set(uint64_t ms) { now_ = ms; }

private:
    std::atomic<uint64_t> now_;
};

} // namespace platform

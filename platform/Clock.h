// The engine's time sources: a monotonic millisecond clock for intervals
// and time-outs, and the wall clock (Unix seconds) for time stamps. Code
// that depends on time takes a Clock, so tests step both by hand through a
// ManualClock. No locks: the manual clock's fields are atomics, read and
// stepped from any thread.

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
// Seconds since 1970-01-01 00:00 UTC of the system's wall clock.
int64_t SystemUnixSeconds();

// Time source that time-driven code takes, so tests can step time by hand.
class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic milliseconds: intervals and time-outs, never stepped back.
    virtual uint64_t NowMs() const = 0;
    // Wall-clock Unix seconds, for time stamps only: it may step either way.
    virtual int64_t UnixSeconds() const { return SystemUnixSeconds(); }
};

// The monotonic clock above and the system's wall clock.
Clock& SystemClock();

// 2010-01-01 00:00 UTC: where a manual clock's wall time starts.
inline constexpr int64_t ManualClockUnixStart = 1262304000;

class ManualClock : public Clock {
public:
    explicit ManualClock(uint64_t startMs = 1000, int64_t unixSeconds = ManualClockUnixStart)
        : now_(startMs), unixMs_(unixSeconds * 1000) {}
    uint64_t NowMs() const override { return now_.load(); }
    int64_t UnixSeconds() const override;
    // Time passes: both clocks move on.
    void Advance(uint64_t ms) {
        now_ += ms;
        unixMs_ += static_cast<int64_t>(ms);
    }
    // Sets the monotonic clock only.
    void Set(uint64_t ms) { now_ = ms; }
    // Steps the wall clock only, as a change of the system time does.
    void SetUnixSeconds(int64_t seconds) { unixMs_ = seconds * 1000; }

private:
    std::atomic<uint64_t> now_;
    std::atomic<int64_t> unixMs_;
};

} // namespace platform

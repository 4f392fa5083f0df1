/*
 * Tests the time sources: TickDiff on 32-bit tick counts that wrap, the real monotonic and wall
 * clocks, and ManualClock, which implements Clock and moves only when told. ManualClock keeps its
 * milliseconds and its wall seconds apart: Advance moves both, while Set and SetUnixSeconds each
 * move only their own.
 */
#include "Clock.h"

#include <ctime>
#include <gtest/gtest.h>

using namespace platform;

TEST(Clock, TickDifferencesSurviveTheWrap) {
    const struct {
        uint32_t Later, Earlier;
        // Diff is Later minus Earlier read as signed 32 bits, so {5, 0xFFFFFFFB} gives 10: five
        // ticks up to the wrap and five after it.
        int32_t Diff;
    } cases[] = {
        {105, 100, 5},
        {100, 105, -5},
        {5, 0xFFFFFFFBu, 10},
        {0xFFFFFFFBu, 5, -10},
        {0x80000000u, 0x7FFFFFFFu, 1},
        {7, 7, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TickDiff(c.Later, c.Earlier), c.Diff) << c.Later << " - " << c.Earlier;
}

TEST(Clock, TickCountIsTheLowHalfOfTheMonotonicClock) {
    const uint64_t before = MonotonicMs();
    const uint32_t tick = TickCount();
    const uint64_t now = SystemClock().NowMs();
    const uint64_t after = MonotonicMs();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    // Both clock readings are cut to 32 bits and compared through TickDiff, so the order holds
    // even if the low half wraps between the calls.
    EXPECT_GE(TickDiff(tick, static_cast<uint32_t>(before)), 0);
    EXPECT_GE(TickDiff(static_cast<uint32_t>(after), tick), 0);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
    // The start sits just under 2^32 so that Advance crosses it: 0xFFFFFFF0 + 0x20 =
    // 0x1'0000'0010.
    ManualClock clock(0xFFFFFFF0ull);
    Clock& source = clock;
    EXPECT_EQ(source.NowMs(), 0xFFFFFFF0ull);
    clock.Advance(0x20);
    EXPECT_EQ(source.NowMs(), 0x1'0000'0010ull) << "64 bits: no wrap";
    clock.Set(5);
    EXPECT_EQ(source.NowMs(), 5u);
}

TEST(Clock, SystemWallClockIsUnixTime) {
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    const int64_t now = SystemClock().UnixSeconds();
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    // time() may read a coarser copy of the same clock.
    EXPECT_LE(before - 1, now);
    EXPECT_LE(now, after + 1);
}

// The wall clock goes on with the monotonic one, but each can be set alone:
// a step of the system time leaves the intervals as they were.
TEST(Clock, ManualWallClockIsSetApartAndMovesWithTime) {
    ManualClock clock(5000);
    const Clock& source = clock;
    EXPECT_EQ(source.UnixSeconds(), ManualClockUnixStart);
    // Fractions carry over: 1500 ms gives one whole second with 500 ms left, and the next 500 ms
    // makes the second whole second.
    clock.Advance(1500);
    EXPECT_EQ(source.UnixSeconds(), ManualClockUnixStart + 1);
    clock.Advance(500);
    EXPECT_EQ(source.UnixSeconds(), ManualClockUnixStart + 2);
    clock.SetUnixSeconds(1700000000);
    EXPECT_EQ(source.UnixSeconds(), 1700000000);
    // 5000 + 1500 + 500 = 7000.
    EXPECT_EQ(source.NowMs(), 7000u) << "a wall step does not move the intervals";
    clock.Set(0);
    EXPECT_EQ(source.UnixSeconds(), 1700000000);
    clock.SetUnixSeconds(-1);
    // -1 s plus 0.999 s is -0.001 s, which floors to -1.
    clock.Advance(999);
    EXPECT_EQ(source.UnixSeconds(), -1) << "before 1970 rounds down";
}

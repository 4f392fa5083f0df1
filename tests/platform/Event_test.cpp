/*
 * Tests Event, a flag that threads wait on, in manual-reset or auto-reset form, together with
 * WaitAny, WaitAll, a spinning wait and a pollable descriptor that follows the flag. A successful
 * wait consumes an auto-reset event, while a manual one stays set until Reset. The threaded tests
 * use 5-second time-outs, so a lost wake-up shows up as a failure instead of a hang. The last test
 * frees each event as soon as it is seen set, for sanitizer runs to check.
 */
#include "Event.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>
#include <vector>

using namespace platform;

TEST(Event, ManualResetStaysSetUntilReset) {
    // Going by these tests, the first argument picks manual reset and the second the initial
    // state; a default Event stays set after a wait.
    Event e(true, false);
    EXPECT_FALSE(e.Wait(0));
    e.Set();
    EXPECT_TRUE(e.Wait(0));
    EXPECT_TRUE(e.Wait(0));
    e.Reset();
    EXPECT_FALSE(e.IsSet());
}

TEST(Event, AutoResetIsConsumedByOneWait) {
    Event e(false, true);
    EXPECT_TRUE(e.Wait(0));
    EXPECT_FALSE(e.Wait(0));
}

TEST(Event, WaitAnyReportsFirstSetIndexAndTimesOut) {
    Event a, b, c;
    EXPECT_EQ(WaitAny({&a, &b, &c}, 0), WaitTimeout);
    EXPECT_EQ(WaitAny({&a, &b, &c}, 5), WaitTimeout);
    c.Set();
    b.Set();
    // With c and b both set, index 1 comes back: the lowest set position in the list, not the
    // first one set.
    EXPECT_EQ(WaitAny({&a, &b, &c}, 0), 1);
}

TEST(Event, WaitAllNeedsEveryEvent) {
    Event a, b(false, false);
    a.Set();
    // With b unset a zero time-out fails, and a, being manual, is not consumed either way.
    EXPECT_FALSE(WaitAll({&a, &b}, 0));
    b.Set();
    EXPECT_TRUE(WaitAll({&a, &b}, 0));
    EXPECT_FALSE(b.IsSet()) << "auto-reset event consumed by the wait";
    EXPECT_TRUE(a.IsSet());
}

TEST(Event, SetFromAnotherThreadWakesWaiter) {
    Event a, b;
    std::thread t([&] { b.Set(); });
    EXPECT_EQ(WaitAny({&a, &b}, Infinite), 1);
    t.join();
}

TEST(Event, DescriptorFollowsState) {
    Event e(true, true);
    pollfd p{e.Fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
    e.Reset();
    EXPECT_EQ(poll(&p, 1, 0), 0);
    e.Set();
    // Two Sets do not add up: one Reset makes the descriptor quiet again.
    e.Set();
    EXPECT_EQ(poll(&p, 1, 0), 1);
    e.Reset();
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

// Two threads hand a token back and forth through auto-reset events: a
// wake-up lost between a check and the sleep would stall the exchange
// until the time-out.
TEST(Event, HandOffsBetweenThreadsLoseNoWakeUp) {
    constexpr int Rounds = 5000;
    Event ping(false, false), pong(false, false);
    std::atomic<int> stalls{0};
    std::thread other([&] {
        for (int i = 0; i < Rounds; ++i) {
            // A wait that times out is counted as a stall, so a lost wake-up costs at most five
            // seconds a round.
            if (!ping.Wait(5000)) ++stalls;
            pong.Set();
        }
    });
    for (int i = 0; i < Rounds; ++i) {
        ping.Set();
        if (!pong.Wait(5000)) ++stalls;
    }
    other.join();
    EXPECT_EQ(stalls.load(), 0);
}

TEST(Event, SettingAManualEventWakesEveryWaiter) {
    Event gate(true, false), unrelated;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            // Index 1 means the gate woke the thread; all four must see it because a manual event
            // is not consumed.
            if (WaitAny({&unrelated, &gate}, 5000) == 1) ++woken;
        });
    gate.Set();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), 4);
}

TEST(Event, AnAutoResetEventReleasesOneWaiterPerSet) {
    Event token(false, false);
    std::atomic<int> got{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (token.Wait(5000)) ++got;
        });
    for (int i = 0; i < 3; ++i) {
        token.Set();
        // The next Set must not merge with this one before it is taken.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got.load() <= i && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_EQ(got.load(), i + 1);
    }
    for (auto& t : waiters)
        t.join();
    // Each of the three Sets was taken by one waiter, so nothing is left set.
    EXPECT_FALSE(token.IsSet());
}

TEST(Event, WaitAllBlocksUntilTheLastEventIsSetFromAnotherThread) {
    Event a(true, false), b(false, false);
    a.Set();
    std::thread setter([&] { b.Set(); });
    // a is already set, so WaitAll has to block until the other thread sets b, and then consumes
    // only b.
    EXPECT_TRUE(WaitAll({&a, &b}, 5000));
    setter.join();
    EXPECT_FALSE(b.IsSet());
    EXPECT_TRUE(a.IsSet());
}

TEST(Event, SpinningWaitTakesASetDuringOrAfterTheSpinAndTimesOut) {
    Event quick(false, false), late(true, false), never(true, false);
    std::thread setter([&] { quick.Set(); });
    // The first argument bounds the spinning phase and the second is the time-out in milliseconds.
    EXPECT_TRUE(quick.WaitSpinning(100000, 5000)) << "set while the wait watches";
    setter.join();
    EXPECT_FALSE(quick.IsSet()) << "an auto-reset event is consumed";

    std::thread sleeper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        late.Set();
    });
    EXPECT_TRUE(late.WaitSpinning(10, 5000)) << "set after the spin: the sleep is woken";
    sleeper.join();

    // Never set, so the wait gives up after 5 ms and returns false.
    EXPECT_FALSE(never.WaitSpinning(50, 5));
}

// An owner frees the event as soon as it sees it set, while the setting
// thread may still be inside Set: the sanitizer runs catch any access after
// the event was let go.
TEST(Event, OwnerMayFreeTheEventOnceItSeesItSet) {
    constexpr int Rounds = 30000;
    std::atomic<Event*> handed{nullptr};
    std::atomic<bool> quit{false};
    std::thread setter([&] {
        for (;;) {
            // exchange takes each pointer exactly once, so every event is Set a single time, and
            // the setter never touches it again.
            if (Event* e = handed.exchange(nullptr, std::memory_order_acq_rel)) {
                e->Set();
                continue;
            }
            if (quit.load(std::memory_order_acquire)) return;
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < Rounds; ++i) {
        auto* e = new Event();
        if (i % 2) e->Fd(); // the descriptor makes Set's work longer
        handed.store(e, std::memory_order_release);
        // Each of the three ways of seeing the set is tried in turn: polling IsSet, a spinning
        // wait and a blocking wait.
        switch (i % 3) {
        case 0:
            while (!e->IsSet())
                std::this_thread::yield();
            break;
        case 1:
            EXPECT_TRUE(e->WaitSpinning(1000, Infinite));
            break;
        default:
            EXPECT_TRUE(e->Wait(Infinite));
        }
        // The event is freed right after the set is seen, while Set may still be running on the
        // other thread.
        delete e;
    }
    quit.store(true, std::memory_order_release);
    setter.join();
}

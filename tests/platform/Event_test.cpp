#include "Event.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <thread>

using namespace platform;

TEST(Event, ManualResetStaysSetUntilReset) {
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
    EXPECT_EQ(WaitAny({&a, &b, &c}, 0), 1);
}

TEST(Event, WaitAllNeedsEveryEvent) {
    Event a, b(false, false);
    a.Set();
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
    e.Set();
    EXPECT_EQ(poll(&p, 1, 0), 1);
    e.Reset();
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

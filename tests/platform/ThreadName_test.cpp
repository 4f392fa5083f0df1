/*
 * Checks that a thread's own name can be read back through pthread_getname_np, cut to the kernel's
 * limit, and that thread ids are positive and differ between threads.
 */
#include "ThreadName.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

// The name the system shows for a thread that names itself.
std::string NameSeenFor(const std::string& name) {
    std::string seen;
    std::thread t([&] {
        platform::SetCurrentThreadName(name);
        char buffer[64] = {};
        if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) == 0) seen = buffer;
    });
    t.join();
    return seen;
}

} // namespace

TEST(ThreadName, NameIsVisibleAndCutToWhatTheKernelKeeps) {
    EXPECT_EQ(NameSeenFor("EventWorker"), "EventWorker");
    // Linux keeps 15 characters plus the terminator, so the 19-character name comes back as its
    // first 15.
    EXPECT_EQ(NameSeenFor("AVeryLongWorkerName"), "AVeryLongWorker");
}

TEST(ThreadName, ThreadIdsTellThreadsApart) {
    const int here = platform::CurrentThreadId();
    int there = here;
    std::thread t([&] { there = platform::CurrentThreadId(); });
    t.join();
    EXPECT_GT(here, 0);
    EXPECT_GT(there, 0);
    EXPECT_NE(here, there);
}

/*
 * Tests a queue of raw pointers and a worker-thread base class by driving small worker subclasses
 * and checking both their results and the debug lines the base emits. A capture object redirects
 * debug output into a list for its lifetime. Shapes masks thread numbers and long timings so exact
 * line order can be compared. Each worker subclass runs the base Execute first and then waits in
 * its own way: on stop or work, on stop only, or on an outside event that ignores stop. Tests
 * create workers through New and then call the stop variants and Destroy in the order under test.
 */
#include "ThreadBase.h"

#include "DebugOut.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

namespace {

class CaptureLines {
public:
    CaptureLines() {
        // Worker threads log through this callback as well as the test thread, so every append
        // takes the mutex.
        platform::SetDebugCapture([this](const std::string& line) {
            std::lock_guard<std::mutex> guard(m);
            lines.push_back(line);
        });
    }
    // Clearing the capture stops the callback from touching this object after it is gone.
    ~CaptureLines() { platform::SetDebugCapture({}); }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(m);
        // Returns a copy taken under the lock, so the caller can read it while workers keep
        // logging.
        return lines;
    }

private:
    std::mutex m;
    std::vector<std::string> lines;
};

// Strips the thread number and timing so line order can be compared.
std::vector<std::string> Shapes(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        out.push_back(std::regex_replace(l, std::regex(R"(\(\d+( - \d{4,} ms)?\))"), "(#)"));
    return out;
}

// Waits for the stop event like a well-behaved worker.
class PoliteWorker : public TThreadBase {
public:
    PoliteWorker() : TThreadBase("Polite") {}
    std::vector<void*> Taken;
    platform::Event GotWork;

protected:
    void Execute() override {
        TThreadBase::Execute();
        // A result of 0, the stop event listed first, ends the loop, and any other result drains
        // the queue.
        while (platform::WaitAny({&StopEvent, &WorkEvent}, platform::Infinite) != 0) {
            std::lock_guard<std::mutex> guard(Lock);
            while (void* item = Queue.Pop())
                Taken.push_back(item);
            WorkEvent.Reset();
            // Each signal marks one finished drain, and several posts may be taken in a single
            // drain.
            GotWork.Set();
        }
    }
};

// Records when its loop has returned.
class EndingWorker : public TThreadBase {
public:
    explicit EndingWorker(std::string name) : TThreadBase(std::move(name)) {}
    platform::Event Ended;

protected:
    void Execute() override {
        TThreadBase::Execute();
        // Ended is set only after the stop event fires, so tests can see the loop return without
        // joining.
        StopEvent.Wait();
        Ended.Set();
    }
};

// Ignores its stop event until released.
class StubbornWorker : public TThreadBase {
public:
    explicit StubbornWorker(std::shared_ptr<platform::Event> release)
        : TThreadBase("Stubborn"), Release(std::move(release)) {}

protected:
    void Execute() override {
        TThreadBase::Execute();
        // StopEvent is never checked here, so only the shared release event lets this thread end,
        // which forces the stop limit path.
        Release->Wait();
    }

private:
    // The event is shared with the test so it can release the thread after the test has dropped
    // its worker pointer.
    std::shared_ptr<platform::Event> Release;
};

} // namespace

TEST(TQuickQueue, GrowsBy64AndKeepsOrder) {
    TQuickQueue q;
    // The 65th push grows the capacity from 64 to 128, and items still come out first in, first
    // out.
    EXPECT_EQ(q.Capacity(), 64u);
    for (uintptr_t i = 1; i <= 65; ++i)
        q.Push(reinterpret_cast<void*>(i));
    EXPECT_EQ(q.Capacity(), 128u);
    EXPECT_EQ(q.Count(), 65u);
    for (uintptr_t i = 1; i <= 65; ++i)
        EXPECT_EQ(q.Pop(), reinterpret_cast<void*>(i));
    EXPECT_EQ(q.Pop(), nullptr);
}

TEST(TQuickQueue, WrappedItemsKeepOrderWhenGrowing) {
    TQuickQueue q;
    uintptr_t next = 1, expect = 1;
    for (int i = 0; i < 40; ++i)
        q.Push(reinterpret_cast<void*>(next++));
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(q.Pop(), reinterpret_cast<void*>(expect++));
    // 10 left at the end of the ring; fill past the end and then past capacity.
    for (int i = 0; i < 60; ++i)
        q.Push(reinterpret_cast<void*>(next++));
    // After 30 pops, items 31 to 40 sit in slots 30 to 39. Pushes 41 to 64 fill slots 40 to 63,
    // the next ones wrap to slot 0, and the 55th push of this loop grows the ring while it is
    // wrapped.
    EXPECT_EQ(q.Capacity(), 128u);
    while (void* p = q.Pop())
        ASSERT_EQ(p, reinterpret_cast<void*>(expect++));
    // Every pushed value came back exactly once.
    EXPECT_EQ(expect, next);
}

TEST(TQuickQueue, EmptyPeekAndPopChangeNothing) {
    TQuickQueue q;
    EXPECT_EQ(q.Peek(), nullptr);
    EXPECT_EQ(q.Pop(), nullptr);
    EXPECT_EQ(q.Count(), 0u);
    int x;
    q.Push(&x);
    // Peek returns the front item without removing it, so the count stays 1.
    EXPECT_EQ(q.Peek(), &x);
    EXPECT_EQ(q.Count(), 1u);
}

TEST(TThreadBase, PostedItemsArriveInOrderAndStopIsClean) {
    CaptureLines capture;
    auto w = TThreadBase::New<PoliteWorker>();
    int a, b, c;
    w->PostItems({&a, &b});
    w->PostItems({&c});
    // Loops until all three items are taken, resetting GotWork each round, and fails after 5
    // seconds without a drain.
    while (true) {
        ASSERT_TRUE(w->GotWork.Wait(5000));
        w->GotWork.Reset();
        if (w->Taken.size() == 3) break;
    }
    EXPECT_EQ(w->Taken, (std::vector<void*>{&a, &b, &c}));
    w->Stop();
    w->Destroy();
    EXPECT_EQ(Shapes(capture.Lines()),
              (std::vector<std::string>{"Polite started(#)", "Polite stopping(#)",
                                        "Polite stopped(#)", "Polite destroyed(#)"}));
}

TEST(TThreadBase, DestroyWithoutStopStopsFirst) {
    CaptureLines capture;
    auto w = TThreadBase::New<PoliteWorker>();
    // Destroy alone first logs a warning line, then runs the same stop sequence.
    w->Destroy();
    EXPECT_EQ(Shapes(capture.Lines()),
              (std::vector<std::string>{
                  "Polite started(#)", "Polite not stopped before destroyed(#)",
                  "Polite stopping(#)", "Polite stopped(#)", "Polite destroyed(#)"}));
}

TEST(TThreadBase, WorkerIgnoringStopIsAbandonedAfterLimit) {
    CaptureLines capture;
    auto release = std::make_shared<platform::Event>();
    std::weak_ptr<StubbornWorker> watch;
    {
        auto w = TThreadBase::New<StubbornWorker>(release);
        watch = w;
        // With a 50 ms limit, Stop logs "forced stopping", abandons the thread, and still logs
        // stopped.
        w->SetStopLimitMs(50);
        w->Stop();
        w->Destroy();
    }
    EXPECT_EQ(Shapes(capture.Lines()),
              (std::vector<std::string>{"Stubborn started(#)", "Stubborn stopping(#)",
                                        "Stubborn forced stopping(#)", "Stubborn stopped(#)",
                                        "Stubborn destroyed(#)"}));
    // The abandoned thread still owns its object and frees it when it ends.
    EXPECT_FALSE(watch.expired());
    // Releasing lets Execute return, and the loop waits until the thread frees the object before
    // the test ends.
    release->Set();
    while (!watch.expired())
        std::this_thread::yield();
}

// The close waits for a worker however long it takes past the limit.
TEST(TThreadBase, StopWithoutLimitWaitsForAWorkerPastTheLimit) {
    CaptureLines capture;
    auto release = std::make_shared<platform::Event>();
    auto w = TThreadBase::New<StubbornWorker>(release);
    w->SetStopLimitMs(50);
    // The worker ends well after the limit, once it was told to stop.
    std::thread late([&] {
        // Terminated becomes true once the stop begins, and the release comes 300 ms later, six
        // times the limit.
        while (!w->Terminated())
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        release->Set();
    });
    // This call must block until the release, and no forced line is expected.
    w->StopWithoutLimit();
    EXPECT_TRUE(release->IsSet()) << "the stop returned before the worker ended";
    late.join();
    w->Destroy();
    EXPECT_EQ(Shapes(capture.Lines()),
              (std::vector<std::string>{"Stubborn started(#)", "Stubborn stopping(#)",
                                        "Stubborn stopped(#)", "Stubborn destroyed(#)"}));
}

TEST(TThreadBase, SignalStopEndsSeveralWorkersBeforeAnyIsWaitedFor) {
    CaptureLines capture;
    auto a = TThreadBase::New<EndingWorker>("A");
    auto b = TThreadBase::New<EndingWorker>("B");
    // SignalStop only sets each stop event, so both threads end side by side without waiting.
    a->SignalStop();
    b->SignalStop();
    ASSERT_TRUE(a->Ended.Wait(5000));
    ASSERT_TRUE(b->Ended.Wait(5000));
    // Only the stop event was set: no stop line yet, and the thread was not
    // asked to terminate.
    EXPECT_FALSE(a->Terminated());
    EXPECT_EQ(Shapes(capture.Lines()), (std::vector<std::string>{"A started(#)", "B started(#)"}));

    a->Stop();
    a->Destroy();
    // B's thread has already ended, yet destroying B without Stop still logs the warning and the
    // full stop sequence.
    b->Destroy();
    EXPECT_EQ(
        Shapes(capture.Lines()),
        (std::vector<std::string>{"A started(#)", "B started(#)", "A stopping(#)", "A stopped(#)",
                                  "A destroyed(#)", "B not stopped before destroyed(#)",
                                  "B stopping(#)", "B stopped(#)", "B destroyed(#)"}));
}

// Events: the stand-in for the platform's manual- and auto-reset events and
// its waits on several of them.
//
// Threads: any. Each Event's lock_ guards its state (signalled_, fd_ and its
// list of waiters); each blocking wait has one Waiter whose lock guards its
// woken flag. Locks nest only as one event after another in address order
// (WaitAll), never a waiter's lock inside an event's. Set marks and notifies
// the waiters after it has let the event's lock go, so a woken thread does
// not block at once on the lock still held.
//
// Lifetime: owners free an event as soon as they see it set (a request's
// Done, for one). So nothing may report "set" while Set still touches the
// event: IsSet and every wait decide under lock_, which Set holds until its
// last access to the event, and after it Set touches only the waiters it
// holds shared. A spinning wait only watches signalled_ without the lock and
// then decides under it.

#include "Event.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace platform {

struct Event::Waiter {
    std::mutex lock;
    std::condition_variable cv;
    bool woken = false;

    void Wake() {
        {
            std::lock_guard<std::mutex> guard(lock);
            woken = true;
        }
        cv.notify_one();
    }
};

namespace {

using SteadyClock = std::chrono::steady_clock;

// A watching wait reads the clock every few rounds (each round yields).
constexpr unsigned SpinClockEvery = 4;

// Waiters set aside by Set without a heap allocation in the usual case of
// one or two.
constexpr size_t InlineWaiters = 4;

} // namespace

// The waits over several events; a friend of Event.
class EventWait {
public:
    EventWait(std::span<Event* const> events, uint32_t timeoutMs, bool all, uint32_t spinUs = 0)
        : Events(events), TimeoutMs(timeoutMs), SpinUs(spinUs), All(all) {}

    int Run() {
        int index = Check();
        if (index != WaitTimeout || TimeoutMs == 0) return index;
        if (SpinUs > 0 && Spin()) {
            index = Check();
            if (index != WaitTimeout) return index;
        }
        // Made only when the wait must block; Set keeps a reference while it
        // wakes it, so it outlives a wait that ends meanwhile.
        const auto waiter = std::make_shared<Event::Waiter>();
        for (Event* e : Events)
            e->AddWaiter(waiter);
        const auto deadline = SteadyClock::now() + std::chrono::milliseconds(TimeoutMs);
        for (;;) {
            index = Check();
            if (index != WaitTimeout || !Sleep(*waiter, deadline)) break;
        }
        if (index == WaitTimeout) index = Check();
        for (Event* e : Events)
            e->RemoveWaiter(waiter.get());
        return index;
    }

private:
    // True when the events look ready within SpinUs. Each round gives the
    // processor up, so on a busy machine the threads being waited for run.
    bool Spin() const {
        const auto until = SteadyClock::now() + std::chrono::microseconds(SpinUs);
        for (unsigned i = 1;; ++i) {
            if (LookReady()) return true;
            if (i % SpinClockEvery == 0 && SteadyClock::now() >= until) return false;
            std::this_thread::yield();
        }
    }

    bool LookReady() const {
        auto set = [](const Event* e) { return e->signalled_.load(std::memory_order_acquire); };
        return All ? std::all_of(Events.begin(), Events.end(), set)
                   : std::any_of(Events.begin(), Events.end(), set);
    }

    // False once the deadline has passed.
    bool Sleep(Event::Waiter& waiter, SteadyClock::time_point deadline) {
        std::unique_lock<std::mutex> guard(waiter.lock);
        if (TimeoutMs == Infinite) {
            waiter.cv.wait(guard, [&] { return waiter.woken; });
        } else if (!waiter.cv.wait_until(guard, deadline, [&] { return waiter.woken; })) {
            return false;
        }
        waiter.woken = false;
        return true;
    }

    int Check() { return All ? CheckAll() : CheckAny(); }

    int CheckAny() {
        for (size_t i = 0; i < Events.size(); ++i) {
            std::lock_guard<std::mutex> guard(Events[i]->lock_);
            if (Events[i]->TryTakeLocked()) return static_cast<int>(i);
        }
        return WaitTimeout;
    }

    // Every event locked at once, in address order, so the test and the
    // consumption of auto-reset events see one moment.
    int CheckAll() {
        std::vector<Event*> order(Events.begin(), Events.end());
        std::sort(order.begin(), order.end());
        order.erase(std::unique(order.begin(), order.end()), order.end());
        std::vector<std::unique_lock<std::mutex>> locks;
        locks.reserve(order.size());
        for (Event* e : order)
            locks.emplace_back(e->lock_);
        const bool every = std::all_of(order.begin(), order.end(),
                                       [](const Event* e) { return e->signalled_.load(); });
        if (!every) return WaitTimeout;
        for (Event* e : order)
            e->TryTakeLocked();
        return 0;
    }

    std::span<Event* const> Events;
    uint32_t TimeoutMs;
    uint32_t SpinUs;
    bool All;
};

Event::Event(bool manualReset, bool initialState)
    : manual_(manualReset), signalled_(initialState) {}

Event::~Event() {
    if (fd_ >= 0) close(fd_);
}

void Event::SetFdLocked() {
    if (fd_ < 0) return;
    uint64_t one = 1;
    ssize_t n;
    do {
        n = write(fd_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

void Event::ClearFdLocked() {
    if (fd_ < 0) return;
    uint64_t value;
    ssize_t n;
    do {
        n = read(fd_, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
}

bool Event::TryTakeLocked() {
    if (!signalled_) return false;
    if (!manual_) {
        signalled_ = false;
        ClearFdLocked();
    }
    return true;
}

void Event::AddWaiter(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard<std::mutex> guard(lock_);
    waiters_.push_back(waiter);
}

void Event::RemoveWaiter(const Waiter* waiter) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [&](const std::shared_ptr<Waiter>& w) { return w.get() == waiter; });
    if (it != waiters_.end()) waiters_.erase(it);
}

void Event::Set() {
    std::shared_ptr<Waiter> first[InlineWaiters];
    std::vector<std::shared_ptr<Waiter>> more;
    size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!signalled_) {
            signalled_ = true;
            SetFdLocked();
        }
        count = std::min(waiters_.size(), InlineWaiters);
        std::copy_n(waiters_.begin(), count, first);
        if (waiters_.size() > InlineWaiters)
            more.assign(waiters_.begin() + InlineWaiters, waiters_.end());
    }
    for (size_t i = 0; i < count; ++i)
        first[i]->Wake();
    for (auto& w : more)
        w->Wake();
}

void Event::Reset() {
    std::lock_guard<std::mutex> guard(lock_);
    if (signalled_) {
        signalled_ = false;
        ClearFdLocked();
    }
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> guard(lock_);
    return signalled_.load(std::memory_order_relaxed);
}

int Event::Fd() {
    std::lock_guard<std::mutex> guard(lock_);
    if (fd_ < 0) {
        fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (signalled_) SetFdLocked();
    }
    return fd_;
}

bool Event::Wait(uint32_t timeoutMs) {
    return WaitSpinning(0, timeoutMs);
}

bool Event::WaitSpinning(uint32_t spinUs, uint32_t timeoutMs) {
    Event* self = this;
    return EventWait(std::span<Event* const>(&self, 1), timeoutMs, false, spinUs).Run() == 0;
}

int WaitAny(std::span<Event* const> events, uint32_t timeoutMs) {
    return EventWait(events, timeoutMs, false).Run();
}

int WaitAny(std::initializer_list<Event*> events, uint32_t timeoutMs) {
    return WaitAny(std::span<Event* const>(events.begin(), events.size()), timeoutMs);
}

bool WaitAll(std::span<Event* const> events, uint32_t timeoutMs) {
    return EventWait(events, timeoutMs, true).Run() != WaitTimeout;
}

bool WaitAll(std::initializer_list<Event*> events, uint32_t timeoutMs) {
    return WaitAll(std::span<Event* const>(events.begin(), events.size()), timeoutMs);
}

} // namespace platform

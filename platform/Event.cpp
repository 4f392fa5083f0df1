#include "Event.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

namespace {

// One lock for the state of every event: sections are a few instructions
// long, and one lock makes WaitAll atomic without lock ordering.
std::mutex& StateLock() {
    static std::mutex m;
    return m;
}

using SteadyClock = std::chrono::steady_clock;

} // namespace

struct Event::Waiter {
    std::condition_variable cv;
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

void Event::Set() {
    // Waiters are woken after the lock is let go, so they do not wake only
    // to block on it; shared ownership keeps a waiter alive until then.
    std::shared_ptr<Waiter> first;
    std::vector<std::shared_ptr<Waiter>> more;
    {
        std::lock_guard<std::mutex> lock(StateLock());
        if (!signalled_) {
            signalled_ = true;
            SetFdLocked();
        }
        if (!waiters_.empty()) first = waiters_[0];
        if (waiters_.size() > 1) more.assign(waiters_.begin() + 1, waiters_.end());
    }
    if (first) first->cv.notify_one();
    for (auto& w : more) w->cv.notify_one();
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(StateLock());
    if (signalled_) {
        signalled_ = false;
        ClearFdLocked();
    }
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> lock(StateLock());
    return signalled_;
}

int Event::Fd() {
    std::lock_guard<std::mutex> lock(StateLock());
    if (fd_ < 0) {
        fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (signalled_) SetFdLocked();
    }
    return fd_;
}

bool Event::Wait(uint32_t timeoutMs) {
    std::vector<Event*> one{this};
    return WaitAny(one, timeoutMs) == 0;
}

int Event::WaitMany(const std::vector<Event*>& events, uint32_t timeoutMs, bool all) {
    std::unique_lock<std::mutex> lock(StateLock());
    auto waiter = std::make_shared<Waiter>();
    Waiter& w = *waiter;
    for (Event* e : events) e->waiters_.push_back(waiter);

    int index = WaitTimeout;
    auto ready = [&] {
        if (all) {
            bool every = std::all_of(events.begin(), events.end(),
                                     [](const Event* e) { return e->signalled_; });
            if (every) index = 0;
            return every;
        }
        for (size_t i = 0; i < events.size(); ++i) {
            if (events[i]->signalled_) {
                index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    };
    auto consume = [&](Event* e) {
        if (e->manual_) return;
        e->signalled_ = false;
        e->ClearFdLocked();
    };

    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    bool done = ready();
    while (!done && timeoutMs != 0) {
        if (timeoutMs == Infinite) {
            w.cv.wait(lock);
        } else if (w.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            done = ready();
            break;
        }
        done = ready();
    }

    for (Event* e : events) {
        auto it = std::find(e->waiters_.begin(), e->waiters_.end(), waiter);
        if (it != e->waiters_.end()) e->waiters_.erase(it);
    }
    if (!done) return WaitTimeout;
    if (all) {
        for (Event* e : events) consume(e);
    } else {
        consume(events[static_cast<size_t>(index)]);
    }
    return index;
}

int WaitAny(const std::vector<Event*>& events, uint32_t timeoutMs) {
    return Event::WaitMany(events, timeoutMs, false);
}

bool WaitAll(const std::vector<Event*>& events, uint32_t timeoutMs) {
    return Event::WaitMany(events, timeoutMs, true) != WaitTimeout;
}

} // namespace platform

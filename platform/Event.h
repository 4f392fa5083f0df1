#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace platform {

// Wait results, shaped like the platform waits the engine was designed around.
constexpr int WaitTimeout = -1;
constexpr uint32_t Infinite = 0xFFFFFFFFu;

// A manual- or auto-reset event. Any number of threads may wait on any set
// of events at once (WaitAny / WaitAll); an event may also expose a file
// descriptor that is readable while it is set, so that a thread can poll()
// sockets and events together.
//
// Each event has its own lock, and a waiting thread its own; Set wakes the
// waiters only after it has let its lock go.
class Event {
public:
    explicit Event(bool manualReset = true, bool initialState = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // True once Set has let the event go: the caller may then free it.
    bool IsSet() const;

    // Waits until the event is set; true when it was, false on time-out.
    bool Wait(uint32_t timeoutMs = Infinite);
    // As Wait, but first watches the event for up to spinUs microseconds,
    // yielding the processor between looks instead of sleeping: for
    // hand-offs that usually complete that soon, where being put to sleep
    // and woken costs more than the watch.
    bool WaitSpinning(uint32_t spinUs, uint32_t timeoutMs = Infinite);

    // A descriptor that polls readable while the event is set. Created on
    // first use; valid for the life of the event.
    int Fd();

    struct Waiter;

private:
    friend class EventWait;

    // Takes the event when it is set (an auto-reset one is consumed).
    bool TryTakeLocked();
    void AddWaiter(const std::shared_ptr<Waiter>& waiter);
    void RemoveWaiter(const Waiter* waiter);
    void SetFdLocked();
    void ClearFdLocked();

    mutable std::mutex lock_;
    bool manual_;
    // Written under lock_; a spinning wait watches it without the lock.
    std::atomic<bool> signalled_;
    int fd_ = -1;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Index of the first set event (consuming it when auto-reset), or
// WaitTimeout.
int WaitAny(std::span<Event* const> events, uint32_t timeoutMs);
int WaitAny(std::initializer_list<Event*> events, uint32_t timeoutMs);
// True when every event was set at one moment (auto-reset ones are then
// consumed together), false on time-out.
bool WaitAll(std::span<Event* const> events, uint32_t timeoutMs);
bool WaitAll(std::initializer_list<Event*> events, uint32_t timeoutMs);

} // namespace platform

#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace platform {

// Wait results, shaped like the platform waits the engine was designed around.
constexpr int WaitTimeout = -1;
constexpr uint32_t Infinite = 0xFFFFFFFFu;

// A manual- or auto-reset event. Any number of threads may wait on any set
// of events at once (WaitAny / WaitAll); an event may also expose a file
// descriptor that is readable while it is set, so that a thread can poll()
// sockets and events together.
class Event {
public:
    explicit Event(bool manualReset = true, bool initialState = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;

    // Waits until the event is set; true when it was, false on time-out.
    bool Wait(uint32_t timeoutMs = Infinite);

    // A descriptor that polls readable while the event is set. Created on
    // first use; valid for the life of the event.
    int Fd();

private:
    friend int WaitAny(const std::vector<Event*>&, uint32_t);
    friend bool WaitAll(const std::vector<Event*>&, uint32_t);
    struct Waiter;
    static int WaitMany(const std::vector<Event*>& events, uint32_t timeoutMs, bool all);

    bool manual_;
    bool signalled_;
    int fd_ = -1;
    std::vector<std::shared_ptr<Waiter>> waiters_;

    void SetFdLocked();
    void ClearFdLocked();
};

// Index of the first set event (consuming it when auto-reset), or
// WaitTimeout.
int WaitAny(const std::vector<Event*>& events, uint32_t timeoutMs);
// True when every event was set at one moment (auto-reset ones are then
// consumed together), false on time-out.
bool WaitAll(const std::vector<Event*>& events, uint32_t timeoutMs);

} // namespace platform

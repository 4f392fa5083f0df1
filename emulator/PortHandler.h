#pragma once

#include "Event.h"
#include "Log.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>

class CPortHandler;

// One RR request and, once served, its answer in the same buffer.
struct RRItem {
    static constexpr uint32_t DataSize = 300;

    uint8_t Kind = 1;
    // 0 answered, 1 no answer, 2 answer incomplete, 3 CRC error.
    uint8_t Status = 0;
    // Queue of ReplyTo that takes the item back.
    uint8_t ReplyQueue = 0;
    // Milliseconds to pause after a broadcast frame.
    uint16_t Timeout = 0;
    CPortHandler* ReplyTo = nullptr;
    uint8_t Data[DataSize] = {};
    uint32_t Count = 0;

    // Both throw RRItemError and leave the buffer unchanged when the bytes
    // do not fit.
    void AppendByte(uint8_t b);
    void AppendBytes(const uint8_t* src, size_t n, int reset);
};

class RRItemError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Base of every worker of the library: a log prefix, the shared logger, one
// worker thread with a quit event, and weighted item queues behind one mutex
// and one event (and a doorbell for workers that sleep in poll()). The queue
// mutex and the events live as long as the object, so pushing into a handler
// never races with its stop.
class CPortHandler {
public:
    // The thread's body; its result is logged as the exit code at stop.
    using ThreadProcedure = std::function<int(CPortHandler& handler)>;

    CPortHandler();
    explicit CPortHandler(LogSurface* logger);
    virtual ~CPortHandler();
    CPortHandler(const CPortHandler&) = delete;
    CPortHandler& operator=(const CPortHandler&) = delete;

    // 1 started, 0 failed; what name means is the worker's own.
    virtual int Start(std::string name) = 0;
    virtual int Stop() = 0;

    std::string GetName() const;
    // Adds a queue with credit 0 under the next index (0, 1, ...).
    void AddQueue(uint8_t weight);
    // Appends the item to the queue of that index; 1 done, 0 failed.
    int Push(RRItem* item, uint8_t index);
    // Appends the items in order under one lock, with one wake-up of the
    // worker for all of them; 1 done, 0 none queued (no such queue).
    int PushAll(std::span<RRItem* const> items, uint8_t index);
    // Takes the next item by weighted round robin; nullptr when none.
    RRItem* Pop();
    // Items in the queues; read without the lock, so only a hint.
    uint32_t QueuedItems() const { return Count.load(std::memory_order_acquire); }

    // Creates the thread's handles and starts procedure on a new thread;
    // 1 done, 0 failed (what was made stays for StopThread).
    int StartThread(ThreadProcedure procedure, const std::string& prefix);
    // Signals the quit event and joins the thread; a second call does nothing.
    void StopThread(const std::string& prefix);

    // For a worker that sleeps in poll(): ArmDoorbell announces the sleep
    // (false when items are queued already, so it must not sleep), and the
    // next Push then makes DoorbellFd() readable; DisarmDoorbell ends the
    // sleep and takes the ring (rung: the descriptor polled readable). Only
    // the handler's own thread calls these.
    int DoorbellFd();
    bool ArmDoorbell();
    void DisarmDoorbell(bool rung);
    // Sleeps until a Push, the quit event or timeoutMs; false once the quit
    // event is set. Returns at once while items are queued.
    bool SleepForWork(int timeoutMs);

    platform::Event& QueueEvent() { return QueueEventObject; }
    platform::Event& QuitEvent() { return QuitEventObject; }
    LogSurface* GetLogger() const { return Logger; }

    // How long StopThread waits before it reports that the thread is late.
    static constexpr uint32_t StopWaitMs = 5000;

protected:
    struct Queue {
        uint8_t Weight = 0;
        uint8_t Credit = 0;
        std::deque<RRItem*> Items;
    };

    std::map<uint8_t, Queue> Queues;
    platform::Event QueueEventObject{true, false};
    std::mutex QueueMutex;
    // Changed under QueueMutex only.
    std::atomic<uint32_t> Count{0};
    platform::Event QuitEventObject{false, false};
    std::string Name;
    LogSurface* Logger = nullptr;

    // Writes to the logger when there is one.
    template <typename... Args> void Log(std::string_view format, const Args&... args) {
        if (Logger) Logger->Write(format, args...);
    }

private:
    std::thread Thread;
    platform::Event ThreadEnded{true, false};
    // The doorbell pipe: read end polled by the worker, write end rung by
    // Push while Armed. Made by the worker before it first arms.
    int DoorbellRead = -1;
    int DoorbellWrite = -1;
    std::atomic<bool> DoorbellArmed{false};
    std::atomic<int> ExitCode{0};
    // Which of the thread's handles StartThread made and StopThread has not
    // yet closed; the objects themselves outlive the thread.
    bool QueueEventOpen = false;
    bool QueueMutexOpen = false;
    bool QuitEventOpen = false;

    Queue* ChooseQueue();
    void RingDoorbell();
    bool LockQueueWithin(std::chrono::milliseconds limit);
    void Step(const std::string& prefix, std::string_view step);
    void Success();
    void Failure(int code);
    void RunThread(const ThreadProcedure& procedure);
    void JoinThread(const std::string& prefix);
};

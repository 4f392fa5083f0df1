#pragma once

// The worker-thread base and its pointer queue. Lock guards only the work
// queue; everything else of a worker belongs to its own thread.

#include "Event.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

// A growable ring of pointers without a lock of its own; its owner
// serialises every access. Items are never null: null means "empty".
class TQuickQueue {
public:
    TQuickQueue();

    void Push(void* item);
    void* Peek() const;
    void* Pop();
    uint32_t Count() const { return Count_; }
    size_t Capacity() const { return Items.size(); }

private:
    std::vector<void*> Items;
    uint32_t Head = 0;
    uint32_t Tail = 0;
    uint32_t Count_ = 0;
};

// The base of every worker thread: a name, a lock that guards only the work
// queue, a manual-reset work event, a stop event, a uniform life-cycle trace
// and a bounded stop.
//
// Workers are created with TThreadBase::New<T>(...), which constructs the
// object and then starts its thread. The running thread holds a reference to
// its own object, so a worker that had to be abandoned after the stop limit
// keeps its state alive until it finally returns.
class TThreadBase : public std::enable_shared_from_this<TThreadBase> {
public:
    static constexpr uint32_t DefaultStopLimitMs = 15000;

    explicit TThreadBase(std::string name);
    virtual ~TThreadBase();
    TThreadBase(const TThreadBase&) = delete;
    TThreadBase& operator=(const TThreadBase&) = delete;

    template <typename T, typename... Args> static std::shared_ptr<T> New(Args&&... args) {
        auto worker = std::make_shared<T>(std::forward<Args>(args)...);
        worker->Resume();
        return worker;
    }

    // Signals the stop event, waits up to the stop limit for the thread to
    // return, and abandons it after that. Never throws; safe to call twice.
    virtual void Stop();
    // The same without the limit: for the close, which waits for workers
    // that bound their own waits, so giving up would only lose their work.
    void StopWithoutLimit();
    // Appends the pointers in order under Lock and sets WorkEvent.
    virtual bool PostItems(std::span<void* const> items);
    bool PostItems(std::initializer_list<void*> items) {
        return PostItems(std::span<void* const>(items.begin(), items.size()));
    }
    // Sets only the stop event, so several workers can be told before any
    // of them is waited for.
    void SignalStop();
    // Stops the thread if nobody did, and writes the destroyed line. Call it
    // before the last reference is dropped.
    void Destroy();

    const std::string& Name() const { return Name_; }
    int ThreadId() const { return ThreadId_; }
    bool Terminated() const { return Terminated_.load(); }
    // Tests shorten the limit after which a stop gives up on the thread.
    void SetStopLimitMs(uint32_t ms) { StopLimitMs = ms; }

    // Frees every block of a list of blocks, then the list.
    static void FreeBlockList(std::vector<void*>*& list);

protected:
    // The thread body. The base version names the thread; every descendant
    // calls it first.
    virtual void Execute();

    std::mutex Lock;
    platform::Event WorkEvent{true, false};
    TQuickQueue Queue;
    platform::Event StopEvent{true, false};

private:
    void Resume();
    void Run();
    void StopWithin(uint32_t limitMs);

    std::string Name_;
    int ThreadId_;
    std::thread Thread;
    platform::Event Finished{true, false};
    std::atomic<bool> Terminated_{false};
    std::atomic<bool> Destroyed{false};
    uint32_t StopLimitMs = DefaultStopLimitMs;
    std::mutex StopLock;
};

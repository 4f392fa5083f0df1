// CPortHandler, the base of every worker of the library: the weighted item
// queues, the worker thread's start and stop with their log lines, the
// doorbell a worker may sleep on, and RRItem's byte buffer.
//
// Threads: any thread pushes into any handler; only the handler's own thread
// pops, arms and sleeps on the doorbell (a line manager pops its answers in
// its transactions, also on its own thread). QueueMutex guards the queues
// and their credits, and Count, which is also read without it as a hint. The
// queue event and the doorbell are signalled after QueueMutex is released.
// Start and stop run on the library's control thread.

#include "PortHandler.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <unistd.h>

void RRItem::AppendByte(uint8_t b) {
    if (Count >= DataSize) throw RRItemError("Buffer full");
    Data[Count++] = b;
}

void RRItem::AppendBytes(const uint8_t* src, size_t n, int reset) {
    const uint32_t start = reset != 0 ? 0 : Count;
    if (n > DataSize - start) throw RRItemError("Buffer not enought large");
    if (n > 0) std::memmove(Data + start, src, n);
    Count = start + static_cast<uint32_t>(n);
}

CPortHandler::CPortHandler() = default;

CPortHandler::CPortHandler(LogSurface* logger) : Logger(logger) {}

CPortHandler::~CPortHandler() {
    // A worker that forgot its stop must not take the process down with it.
    if (Thread.joinable()) {
        QuitEventObject.Set();
        Thread.join();
    }
    if (DoorbellRead >= 0) close(DoorbellRead);
    if (DoorbellWrite >= 0) close(DoorbellWrite);
}

std::string CPortHandler::GetName() const {
    return Name;
}

void CPortHandler::AddQueue(uint8_t weight) {
    std::lock_guard lock(QueueMutex);
    const uint8_t index = static_cast<uint8_t>(Queues.size());
    Queues[index] = Queue{weight, 0, {}};
}

int CPortHandler::Push(RRItem* item, uint8_t index) {
    if (!item) {
        Log("Push failed - item == NULL");
        return 0;
    }
    return PushAll(std::span<RRItem* const>(&item, 1), index);
}

int CPortHandler::PushAll(std::span<RRItem* const> items, uint8_t index) {
    bool ring = false;
    {
        std::lock_guard lock(QueueMutex);
        auto it = Queues.find(index);
        if (it == Queues.end()) return 0;
        it->second.Items.insert(it->second.Items.end(), items.begin(), items.end());
        Count += static_cast<uint32_t>(items.size());
        // Count changed before this exchange and ArmDoorbell reads it after
        // its store: either the worker sees the items or this sees it asleep.
        // Taken under the lock, because once the items can be popped a
        // worker that waits on the queue event may end this handler.
        ring = DoorbellArmed.exchange(false);
    }
    // A handler that sleeps on its doorbell outlives every thread that
    // pushes into it, so the ring cannot reach a closed pipe.
    if (ring) RingDoorbell();
    // Signalled once the mutex is free, so the woken worker does not block
    // on it at once. A Pop in between may leave the event set on an empty
    // queue: its worker then finds nothing and waits again.
    QueueEventObject.Set();
    return 1;
}

// A pipe rather than an event descriptor: the kernel treats a pipe write as a
// hand-off to the reader and may run the worker on the pusher's processor,
// where an idle one elsewhere would first have to be woken up.
int CPortHandler::DoorbellFd() {
    if (DoorbellRead >= 0) return DoorbellRead;
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
    DoorbellRead = ends[0];
    DoorbellWrite = ends[1];
    return DoorbellRead;
}

bool CPortHandler::ArmDoorbell() {
    // Without a pipe the worker still sleeps, until its time-out.
    if (DoorbellFd() < 0) return true;
    DoorbellArmed.store(true);
    if (Count.load() == 0) return true;
    DoorbellArmed.store(false);
    return false;
}

void CPortHandler::DisarmDoorbell(bool rung) {
    DoorbellArmed.store(false);
    // A ring that comes after this only costs the worker one empty pass.
    if (!rung) return;
    uint8_t rings[16];
    while (read(DoorbellRead, rings, sizeof rings) == static_cast<ssize_t>(sizeof rings)) {
    }
}

void CPortHandler::RingDoorbell() {
    const uint8_t ring = 1;
    // A full pipe is rung already.
    while (write(DoorbellWrite, &ring, 1) < 0 && errno == EINTR) {
    }
}

bool CPortHandler::SleepForWork(int timeoutMs) {
    if (QuitEventObject.IsSet()) return false;
    if (!ArmDoorbell()) return true;
    pollfd fds[2] = {{QuitEventObject.Fd(), POLLIN, 0}, {DoorbellRead, POLLIN, 0}};
    const int ready = poll(fds, 2, timeoutMs);
    DisarmDoorbell(ready > 0 && (fds[1].revents & POLLIN) != 0);
    return ready <= 0 || (fds[0].revents & POLLIN) == 0;
}

CPortHandler::Queue* CPortHandler::ChooseQueue() {
    Queue* best = nullptr;
    for (auto& [index, queue] : Queues) {
        if (queue.Items.empty() || queue.Credit == 0) continue;
        if (!best || queue.Credit > best->Credit) best = &queue;
    }
    return best;
}

RRItem* CPortHandler::Pop() {
    RRItem* item = nullptr;
    {
        std::lock_guard lock(QueueMutex);
        if (Count == 0) return nullptr;
        Queue* chosen = ChooseQueue();
        if (!chosen) {
            for (auto& [index, queue] : Queues)
                queue.Credit = queue.Weight;
            chosen = ChooseQueue();
        }
        if (chosen) {
            item = chosen->Items.front();
            chosen->Items.pop_front();
            --chosen->Credit;
            if (--Count == 0) QueueEventObject.Reset();
        }
    }
    if (!item) Log("Pop failed - result == NULL");
    return item;
}

void CPortHandler::Step(const std::string& prefix, std::string_view step) {
    Log("\n%s\t%s ", prefix, step);
}

void CPortHandler::Success() {
    Log("SUCCESS");
}

void CPortHandler::Failure(int code) {
    Log("Error: %d", code);
}

int CPortHandler::StartThread(ThreadProcedure procedure, const std::string& prefix) {
    Step(prefix, "Create queue event");
    QueueEventOpen = true;
    Success();
    Step(prefix, "Create queue mutex");
    QueueMutexOpen = true;
    Success();
    Step(prefix, "Create quit event");
    QuitEventObject.Reset();
    QuitEventOpen = true;
    Success();
    Step(prefix, "Start thread");
    if (Thread.joinable()) {
        Failure(EBUSY);
        return 0;
    }
    ThreadEnded.Reset();
    try {
        Thread = std::thread([this, procedure = std::move(procedure)] { RunThread(procedure); });
    } catch (const std::system_error& e) {
        Failure(e.code().value());
        return 0;
    }
    Success();
    return 1;
}

void CPortHandler::RunThread(const ThreadProcedure& procedure) {
    int code = 1;
    try {
        code = procedure(*this);
    } catch (const std::exception& e) {
        Log("\n%s\tThread failed: %s", Name, e.what());
    } catch (...) {
        Log("\n%s\tThread failed", Name);
    }
    ExitCode = code;
    ThreadEnded.Set();
}

void CPortHandler::JoinThread(const std::string& prefix) {
    Step(prefix, "Stop thread");
    QuitEventObject.Set();
    const auto begin = std::chrono::steady_clock::now();
    const bool inTime = ThreadEnded.Wait(StopWaitMs);
    if (inTime)
        Success();
    else
        Failure(ETIMEDOUT);
    Thread.join();
    if (!inTime) {
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - begin);
        Log("\n%s\tThread stopped after %d ms", prefix, static_cast<int64_t>(took.count()));
    }
    Log("(%d)", ExitCode.load());
}

// The queue mutex is held for a few instructions at a time; a stop that
// cannot take it within the limit reports the handler as stuck.
bool CPortHandler::LockQueueWithin(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!QueueMutex.try_lock()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void CPortHandler::StopThread(const std::string& prefix) {
    if (QuitEventOpen) {
        if (Thread.joinable()) JoinThread(prefix);
        Step(prefix, "Delete quit event");
        QuitEventOpen = false;
        Success();
    }
    if (QueueMutexOpen) {
        Step(prefix, "Delete queue mutex");
        if (LockQueueWithin(std::chrono::milliseconds(StopWaitMs))) {
            QueueMutex.unlock();
            Success();
        } else {
            Failure(ETIMEDOUT);
        }
        QueueMutexOpen = false;
    }
    if (QueueEventOpen) {
        Step(prefix, "Delete queue event");
        QueueEventOpen = false;
        Success();
    }
}

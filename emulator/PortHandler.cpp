#include "PortHandler.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>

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
    {
        std::lock_guard lock(QueueMutex);
        auto it = Queues.find(index);
        if (it == Queues.end()) return 0;
        it->second.Items.push_back(item);
        ++Count;
    }
    // Signalled once the mutex is free, so the woken worker does not block
    // on it at once. A Pop in between may leave the event set on an empty
    // queue: its worker then finds nothing and waits again.
    QueueEventObject.Set();
    return 1;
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

void CPortHandler::TimedMutex::lock() {
    std::unique_lock guard(Guard);
    Released.wait(guard, [this] { return !Held; });
    Held = true;
}

void CPortHandler::TimedMutex::unlock() {
    // Notified under the guard: a waiter that takes the mutex next may end
    // the handler, and with it this object, as soon as it has the guard.
    std::lock_guard guard(Guard);
    Held = false;
    Released.notify_one();
}

bool CPortHandler::TimedMutex::try_lock_for(std::chrono::milliseconds limit) {
    std::unique_lock guard(Guard);
    if (!Released.wait_for(guard, limit, [this] { return !Held; })) return false;
    Held = true;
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
        if (QueueMutex.try_lock_for(std::chrono::milliseconds(StopWaitMs))) {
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

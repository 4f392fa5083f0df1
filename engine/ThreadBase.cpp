// The worker-thread base: its pointer queue, the thread's life cycle with
// the started/stopping/stopped trace lines, and the bounded stop that
// abandons a thread after the limit. Any thread posts work under Lock,
// which guards only Queue; StopLock serialises Stop calls; the running
// thread holds a reference to its object, so an abandoned worker stays
// alive until it returns.

#include "ThreadBase.h"

#include "Clock.h"
#include "DebugOut.h"
#include "Format.h"
#include "ThreadName.h"

#include <cstdlib>

using platform::DebugOut;
using platform::Format;

TQuickQueue::TQuickQueue() : Items(64, nullptr) {}

void TQuickQueue::Push(void* item) {
    if (Count_ == Items.size()) {
        if (Head > 0) {
            // Bring the oldest item to index 0 so the new slots follow the newest.
            std::vector<void*> rotated;
            rotated.reserve(Items.size() + 64);
            rotated.insert(rotated.end(), Items.begin() + Head, Items.end());
            rotated.insert(rotated.end(), Items.begin(), Items.begin() + Head);
            Items.swap(rotated);
            Head = 0;
        }
        Tail = static_cast<uint32_t>(Items.size());
        Items.resize(Items.size() + 64, nullptr);
    }
    Items[Tail] = item;
    Tail = static_cast<uint32_t>((Tail + 1) % Items.size());
    ++Count_;
}

void* TQuickQueue::Peek() const {
    return Count_ == 0 ? nullptr : Items[Head];
}

void* TQuickQueue::Pop() {
    if (Count_ == 0) return nullptr;
    void* item = Items[Head];
    Items[Head] = nullptr;
    Head = static_cast<uint32_t>((Head + 1) % Items.size());
    --Count_;
    return item;
}

namespace {
std::atomic<int> NextThreadNumber{1};
}

TThreadBase::TThreadBase(std::string name) : Name_(std::move(name)), ThreadId_(NextThreadNumber++) {
    DebugOut(Format("%s started(%d)", {Name_, ThreadId_}));
}

TThreadBase::~TThreadBase() {
    if (!Destroyed.load()) Destroy();
    // Only a thread abandoned by a forced stop is still joinable here, and
    // then this destructor runs on that thread as it returns.
    if (Thread.joinable()) {
        if (Thread.get_id() == std::this_thread::get_id())
            Thread.detach();
        else
            Thread.join();
    }
}

void TThreadBase::Resume() {
    auto self = shared_from_this();
    Thread = std::thread([self] { self->Run(); });
}

void TThreadBase::Run() {
    try {
        Execute();
    } catch (const std::exception& e) {
        DebugOut(Format("%s failed: %s", {Name_, e.what()}));
    } catch (...) {
        DebugOut(Format("%s failed", {Name_}));
    }
    Finished.Set();
}

void TThreadBase::Execute() {
    platform::SetCurrentThreadName(Name_);
}

void TThreadBase::Stop() {
    StopWithin(StopLimitMs);
}

void TThreadBase::StopWithoutLimit() {
    StopWithin(platform::Infinite);
}

void TThreadBase::StopWithin(uint32_t limitMs) {
    std::lock_guard<std::mutex> guard(StopLock);
    try {
        DebugOut(Format("%s stopping(%d)", {Name_, ThreadId_}));
        const uint64_t start = platform::MonotonicMs();
        StopEvent.Set();
        Terminated_ = true;
        if (Thread.joinable()) {
            if (Thread.get_id() == std::this_thread::get_id()) {
                Thread.detach();
            } else if (Finished.Wait(limitMs)) {
                Thread.join();
            } else {
                DebugOut(Format("%s forced stopping(%d)", {Name_, ThreadId_}));
                Thread.detach();
            }
        }
        const uint64_t took = platform::MonotonicMs() - start;
        DebugOut(Format("%s stopped(%d - %.4d ms)", {Name_, ThreadId_, took}));
    } catch (...) {
        DebugOut(Format("Failed to stop %s thread(%d)", {Name_, ThreadId_}));
    }
}

bool TThreadBase::PostItems(std::span<void* const> items) {
    {
        std::lock_guard<std::mutex> guard(Lock);
        for (void* item : items)
            Queue.Push(item);
    }
    WorkEvent.Set();
    return true;
}

void TThreadBase::SignalStop() {
    StopEvent.Set();
}

void TThreadBase::Destroy() {
    if (Destroyed.exchange(true)) return;
    if (!Terminated_.load()) {
        DebugOut(Format("%s not stopped before destroyed(%d)", {Name_, ThreadId_}));
        Stop();
    }
    DebugOut(Format("%s destroyed(%d)", {Name_, ThreadId_}));
}

void TThreadBase::FreeBlockList(std::vector<void*>*& list) {
    if (!list) return;
    for (void* block : *list)
        std::free(block);
    delete list;
    list = nullptr;
}

#pragma once

// The shutdown thread: stops the polling thread and the device monitor,
// waits for both, frees them, then hands the rest (free the data tree, close
// the window) back to the GUI thread through the Done callback. It never
// waits for the GUI, so the GUI thread may join it at any time.

#include <atomic>
#include <functional>
#include <thread>

class TCloseThread {
public:
    // Done runs on this thread at the end, with true when the polling thread
    // ended (a data tree that it may still use must not be freed).
    explicit TCloseThread(std::function<void(bool hosterEnded)> done);
    ~TCloseThread();
    TCloseThread(const TCloseThread&) = delete;
    TCloseThread& operator=(const TCloseThread&) = delete;

    void WaitFor();
    bool Finished() const { return Finished_.load(); }
    // Whether the polling thread ended; valid once Finished.
    bool HosterEnded() const { return HosterEnded_.load(); }

private:
    void Execute();

    std::function<void(bool)> Done;
    std::atomic<bool> Finished_{false};
    std::atomic<bool> HosterEnded_{true};
    std::thread Thread;
};

#pragma once

// The shutdown thread: stops the polling thread and the device monitor,
// waits for both, frees them, then hands the rest (free the data tree, close
// the window) back to the GUI thread through the Done callback. It never
// waits for the GUI, so the GUI thread may join it at any time. Beside it,
// the guard that stops the same objects when the event loop ends without
// the close.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class TFoForm;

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

// Ends what the window's monitoring still runs without touching a widget: a
// close under way is waited for and the tree it stopped is freed, then
// whatever still polls stops (hosts log out, the tree saves its nodes).
// After a granted close there is nothing left. form may be null. GUI thread.
void StopMonitoring(TFoForm* form);

// Stops the engine objects of the window when the event loop is left
// without the close (an exception on its way to the program entry): hosts
// log out and the tree saves its nodes before the window that shows the
// tree goes. After a close it has nothing left to do.
class TMonitoringGuard {
public:
    explicit TMonitoringGuard(const std::unique_ptr<TFoForm>& form) : Form(form) {}
    ~TMonitoringGuard();
    TMonitoringGuard(const TMonitoringGuard&) = delete;
    TMonitoringGuard& operator=(const TMonitoringGuard&) = delete;

private:
    const std::unique_ptr<TFoForm>& Form;
};

#pragma once

// Waiting in widget tests: the event loop runs while the test waits, so
// queued work of the windows and the engine's posts are delivered.

#include <QApplication>

#include <chrono>
#include <functional>
#include <thread>

// Runs the event loop until the condition holds or the deadline passes.
inline bool WaitFor(const std::function<bool()>& done, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

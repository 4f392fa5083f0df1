#pragma once

// Only one monitor runs per data root. The first copy holds an flock on a
// lock file under $XDG_RUNTIME_DIR (else the settings folder) and listens on
// a local socket beside it; a second copy finds the lock held, asks the
// first through the socket to raise its login dialog or main window, and
// ends. The lock is taken before any module opens the database or starts a
// thread, so a second copy touches no data.
//
// TInstanceLock and AskRunningInstanceToRaise need no Qt and run before the
// application object exists; TInstanceServer lives on the GUI thread.

#include <QObject>

#include <functional>
#include <string>

class QLocalServer;

class TInstanceLock {
public:
    enum class TResult { Held, Busy, Failed };

    // The lock and socket paths of one data root.
    explicit TInstanceLock(const std::string& dataRoot);
    ~TInstanceLock();
    TInstanceLock(const TInstanceLock&) = delete;
    TInstanceLock& operator=(const TInstanceLock&) = delete;

    TResult Acquire();
    void Release();
    const std::string& LockPath() const { return LockPath_; }
    const std::string& SocketPath() const { return SocketPath_; }

private:
    std::string LockPath_;
    std::string SocketPath_;
    int Fd = -1;
};

// The second copy's request; false when nobody answered.
bool AskRunningInstanceToRaise(const std::string& socketPath);

// The first copy's end of the socket: each request calls Raise.
class TInstanceServer : public QObject {
    Q_OBJECT
public:
    TInstanceServer(const std::string& socketPath, std::function<void()> raise);
    ~TInstanceServer() override;
    bool Listening() const;

private:
    void Accept();

    QLocalServer* Server = nullptr;
    std::function<void()> Raise;
};

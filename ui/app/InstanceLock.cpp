/*
 * Keeps one running copy per data root. The constructor derives a lock file and socket path from a
 * hash of the root. Acquire takes an exclusive, non-blocking flock on the lock file. A copy that
 * finds the lock busy sends one request byte over the Unix socket with AskRunningInstanceToRaise.
 * The holder's TInstanceServer listens on that socket, runs its raise callback and answers with
 * the same byte.
 */
#include "InstanceLock.h"

#include "Folders.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char* InstanceName = "__Trelm_Monitor_Running__";
constexpr char RaiseRequest = 'R';
constexpr int RaiseTimeoutMs = 2000;

// FNV-1a: a short, stable tag of the data root for the file names.
uint64_t RootTag(const std::string& text) {
    // The same data root always gives the same tag. Different roots get different file names and
    // can run side by side.
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string LockFolder() {
    // The runtime folder is used only when it is set and exists; otherwise the config folder is
    // created and used.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0' && platform::FolderExists(runtime))
        return std::string(runtime) + "/";
    std::string folder = platform::ConfigDir();
    if (!folder.empty() && folder.back() != '/') folder += '/';
    platform::CreateFolderTree(folder);
    return folder;
}

} // namespace

TInstanceLock::TInstanceLock(const std::string& dataRoot) {
    char tag[17];
    // Sixteen hex digits plus the terminator fill the 17-byte buffer exactly.
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(RootTag(dataRoot)));
    const std::string base = LockFolder() + InstanceName + "-" + tag;
    LockPath_ = base + ".lock";
    SocketPath_ = base + ".sock";
}

TInstanceLock::~TInstanceLock() {
    Release();
}

TInstanceLock::TResult TInstanceLock::Acquire() {
    // Calling again while holding the lock does nothing more.
    if (Fd >= 0) return TResult::Held;
    // O_CLOEXEC keeps programs started later from inheriting the descriptor, which would otherwise
    // keep the lock held.
    const int fd = ::open(LockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return TResult::Failed;
    // The lock lasts as long as Fd stays open. EWOULDBLOCK means another copy holds it; any other
    // error is Failed.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        ::close(fd);
        return busy ? TResult::Busy : TResult::Failed;
    }
    Fd = fd;
    return TResult::Held;
}

void TInstanceLock::Release() {
    // Closing the descriptor releases the lock; the lock file itself stays on disk.
    if (Fd < 0) return;
    ::close(Fd);
    Fd = -1;
}

bool AskRunningInstanceToRaise(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that cannot fit in sun_path with its terminator fails here, before any socket is
    // made.
    if (socketPath.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // MSG_NOSIGNAL turns a peer that already closed into a failed send instead of a SIGPIPE.
    bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::send(fd, &RaiseRequest, 1, MSG_NOSIGNAL) == 1;
    if (sent) {
        // The answer (or the close) says the request was taken; a first copy
        // that hangs does not hold this one for long.
        pollfd wait{fd, POLLIN, 0};
        // poll returns 1 when the answer arrives or the peer closes, and 0 when the 2000 ms
        // timeout runs out.
        sent = ::poll(&wait, 1, RaiseTimeoutMs) == 1;
    }
    ::close(fd);
    return sent;
}

TInstanceServer::TInstanceServer(const std::string& socketPath, std::function<void()> raise)
    : Server(new QLocalServer(this)), Raise(std::move(raise)) {
    const QString path = QString::fromStdString(socketPath);
    // The lock is ours, so a socket file left there is stale.
    QLocalServer::removeServer(path);
    // The socket is limited to the user running this copy.
    Server->setSocketOptions(QLocalServer::UserAccessOption);
    Server->listen(path);
    connect(Server, &QLocalServer::newConnection, this, &TInstanceServer::Accept);
}

TInstanceServer::~TInstanceServer() {
    Server->close();
}

bool TInstanceServer::Listening() const {
    return Server->isListening();
}

void TInstanceServer::Accept() {
    // Takes every pending connection, not just one per signal.
    while (QLocalSocket* client = Server->nextPendingConnection()) {
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QLocalSocket::readyRead, this, [this, client] {
            // Any chunk containing the request byte raises the window. The answer is then sent and
            // the connection closed, which deletes the socket.
            if (!client->readAll().contains(RaiseRequest)) return;
            if (Raise) Raise();
            client->write(&RaiseRequest, 1);
            client->disconnectFromServer();
        });
    }
}

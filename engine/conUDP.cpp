// The UDP socket of the Connection thread: a non-blocking IPv4 socket bound
// to a local port, receives that drop empty and oversized datagrams, and
// sends that wait a little for room in a full buffer. Each socket is used by
// one thread at a time (the Connection thread); no locks.

#include "conUDP.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Bursts of replies from many hosts must not overrun the socket; the
// system caps the value at its own limit.
constexpr int ReceiveBufferBytes = 1 << 20;
// How long a send may wait for room in a full send buffer.
constexpr int SendRoomWaitMs = 50;

bool WaitForRoom(int fd) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
        n = poll(&p, 1, SendRoomWaitMs);
    } while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & POLLOUT);
}

} // namespace

TConUDP::TConUDP(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int size = ReceiveBufferBytes;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return;
    }
    Socket = fd;
}

TConUDP::~TConUDP() {
    if (Socket >= 0) close(Socket);
}

uint16_t TConUDP::LocalPort() const {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (Socket < 0 || getsockname(Socket, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
    return ntohs(local.sin_port);
}

bool TConUDP::Receive(TUdpPacket& packet) {
    if (Socket < 0) return false;
    int dropped = 0;
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        // MSG_TRUNC makes the call return the datagram's real length.
        const ssize_t n = recvfrom(Socket, packet.Data.data(), packet.Data.size(), MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0 || static_cast<size_t>(n) > packet.Data.size()) {
            // A flood of junk must not hold the caller; the rest waits.
            if (++dropped == UdpDropsPerReceive) return false;
            continue;
        }
        packet.Address = ntohl(from.sin_addr.s_addr);
        packet.Port = ntohs(from.sin_port);
        packet.Length = static_cast<uint16_t>(n);
        return true;
    }
}

bool TConUDP::Send(const TUdpPacket& packet) {
    if (Socket < 0 || packet.Length > packet.Data.size()) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(packet.Address);
    to.sin_port = htons(packet.Port);
    bool waited = false;
    for (;;) {
        const ssize_t n = sendto(Socket, packet.Data.data(), packet.Length, 0,
                                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (n == static_cast<ssize_t>(packet.Length)) return true;
        if (n < 0 && errno == EINTR) continue;
        const bool full = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (!full || waited || !WaitForRoom(Socket)) return false;
        waited = true;
    }
}

bool ConUdpInitialize() {
    return true;
}

void ConUdpFinalize() {}

/*
 * Tests the UDP socket wrapper against a plain peer socket bound to 127.0.0.46. The tests cover
 * receiving with the sender's address and port, dropping datagrams longer than UdpReceiveMax
 * whole, and handing control back after a run of UdpDropsPerReceive drops. They also check that a
 * send to an address and port works and that a length past the buffer is refused. Every wait is a
 * poll of at most five seconds, so a test that goes wrong fails instead of hanging.
 */
#include "conUDP.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t Loopback = 0x7F000001;

// A plain socket on 127.0.0.46 that talks to the socket under test.
class Peer {
public:
    Peer() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7F00002E);
        // The port is left 0 so the system picks a free one, read back by Port.
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("peer socket on 127.0.0.46");
    }
    ~Peer() { close(fd); }
    uint16_t Port() const {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        return ntohs(local.sin_port);
    }
    void SendTo(uint16_t port, size_t size, uint8_t fill) const {
        std::vector<uint8_t> bytes(size, fill);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(Loopback);
        to.sin_port = htons(port);
        ASSERT_EQ(sendto(fd, bytes.data(), size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(size));
    }
    std::vector<uint8_t> Receive() const {
        pollfd p{fd, POLLIN, 0};
        // Gives an empty vector on timeout, the same result as a zero-length datagram.
        if (poll(&p, 1, 5000) != 1) return {};
        std::vector<uint8_t> bytes(2000);
        const ssize_t n = recv(fd, bytes.data(), bytes.size(), 0);
        // A failed recv gives an empty vector instead of a negative size.
        bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return bytes;
    }
    int fd;
};

// Only polls, so the datagram stays queued for the Receive that follows.
bool Readable(const TConUDP& s) {
    pollfd p{s.Fd(), POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
}

} // namespace

TEST(TConUDP, ReceivesWithSenderAndDropsOversizedDatagramsWhole) {
    TConUDP s;
    ASSERT_TRUE(s.Valid());
    ASSERT_NE(s.LocalPort(), 0);
    TUdpPacket packet;
    // An empty socket makes Receive return false at once rather than block.
    EXPECT_FALSE(s.Receive(packet)) << "nothing waiting";

    Peer peer;
    // The first datagram is one byte over the limit and the second is 4000 bytes; both are
    // expected to be dropped whole, so Receive returns the third, exactly UdpReceiveMax bytes of
    // 0xCC.
    peer.SendTo(s.LocalPort(), UdpReceiveMax + 1, 0xAA);
    peer.SendTo(s.LocalPort(), 4000, 0xBB);
    peer.SendTo(s.LocalPort(), UdpReceiveMax, 0xCC);
    ASSERT_TRUE(Readable(s));
    ASSERT_TRUE(s.Receive(packet));
    EXPECT_EQ(packet.Length, UdpReceiveMax) << "longer datagrams dropped, the next one taken";
    EXPECT_EQ(packet.Data[0], 0xCC);
    EXPECT_EQ(packet.Data[UdpReceiveMax - 1], 0xCC);
    // The sender's address comes back in host order, 127.0.0.46.
    EXPECT_EQ(packet.Address, 0x7F00002Eu);
    EXPECT_EQ(packet.Port, peer.Port());
    // All three datagrams were used up by one call, so nothing is left.
    EXPECT_FALSE(s.Receive(packet));
}

TEST(TConUDP, LongRunOfDroppedDatagramsHandsControlBack) {
    TConUDP s;
    Peer peer;
    // Even i sends an oversized datagram and odd i an empty one, UdpDropsPerReceive in all; every
    // one of them is expected to count toward the run that ends one Receive call.
    for (int i = 0; i < UdpDropsPerReceive; ++i)
        peer.SendTo(s.LocalPort(), i % 2 ? 0 : UdpReceiveMax + 1, 0xAA);
    peer.SendTo(s.LocalPort(), 3, 0xCC);
    ASSERT_TRUE(Readable(s));
    TUdpPacket packet;
    EXPECT_FALSE(s.Receive(packet)) << "the caller gets its thread back amid a flood";
    // The 3-byte datagram sent after the run is taken by the next call.
    ASSERT_TRUE(s.Receive(packet)) << "and the datagram behind the run is still there";
    EXPECT_EQ(packet.Length, 3);
    EXPECT_EQ(packet.Data[0], 0xCC);
}

TEST(TConUDP, SendsToAddressAndPort) {
    TConUDP s;
    Peer peer;
    TUdpPacket packet;
    packet.Address = 0x7F00002E;
    packet.Port = peer.Port();
    packet.Length = 3;
    packet.Data[0] = 1;
    packet.Data[1] = 2;
    packet.Data[2] = 3;
    ASSERT_TRUE(s.Send(packet));
    // The peer receives exactly Length bytes from Data.
    EXPECT_EQ(peer.Receive(), (std::vector<uint8_t>{1, 2, 3}));

    packet.Length = UdpReceiveMax + 1;
    // One byte past UdpReceiveMax makes Send return false.
    EXPECT_FALSE(s.Send(packet)) << "a length beyond the buffer is refused";
}

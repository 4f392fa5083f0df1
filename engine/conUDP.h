#pragma once

// The Connection thread's UDP sockets and datagram buffer, and the sizes
// of what it sends and takes in. A socket is used by one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>

// Largest datagram the monitor sends.
inline constexpr size_t UdpSendMax = 1400;
// Largest datagram it takes in; longer ones are dropped whole.
inline constexpr size_t UdpReceiveMax = 1600;
// Dropped datagrams after which a receive gives up for this call.
inline constexpr int UdpDropsPerReceive = 64;

// One datagram as the Connection thread holds it.
struct TUdpPacket {
    uint32_t Address = 0; // IPv4, host order
    uint16_t Port = 0;    // host order
    uint16_t Length = 0;
    std::array<uint8_t, UdpReceiveMax> Data{};
};

// A non-blocking UDP socket bound to any local address and a port (0: the
// system picks one). Its descriptor polls readable while a datagram waits.
class TConUDP {
public:
    explicit TConUDP(uint16_t port = 0);
    ~TConUDP();
    TConUDP(const TConUDP&) = delete;
    TConUDP& operator=(const TConUDP&) = delete;

    // False when the socket could not be created or bound.
    bool Valid() const { return Socket >= 0; }
    int Fd() const { return Socket; }
    // The bound port, host order; 0 when unknown.
    uint16_t LocalPort() const;

    // Takes the next waiting datagram of 1 to UdpReceiveMax bytes; empty and
    // longer ones are dropped on the way. False when none is waiting, or
    // after UdpDropsPerReceive dropped ones in a row (the rest still waits).
    bool Receive(TUdpPacket& packet);
    // Sends Length bytes of the packet to its address and port; false on a
    // send error.
    bool Send(const TUdpPacket& packet);

private:
    int Socket = -1;
};

// The socket module: nothing to start on Linux, the slot stays for the
// start/stop sequence.
bool ConUdpInitialize();
void ConUdpFinalize();

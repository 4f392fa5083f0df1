// RR records answered by the library's element manager through its UDP
// server, for one client, next to raw UDP round trips to a plain echo thread,
// made in the same iterations. The ratio counter is server time over raw time.
//
// Both sides exchange the same datagrams: one request datagram carrying every
// record, and answers packed as the server packs them, as many records to a
// datagram as fit in its 1400-byte limit (8 identity records: one datagram;
// 8 event reads of 262 bytes each: five, then three). The echo always sends
// that fixed set, so the ratio compares the server's hand-offs (socket to the
// server's thread, to the element manager's thread and back) with the bare
// socket round trip of the same bytes; a server that sent its answers in more
// datagrams pays for the extra ones itself.

#include "EventRing.h"
#include "Manager.h"
#include "Settings.h"
#include "UdpServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr const char* ServerAddress = "127.0.0.190";
constexpr const char* EchoAddress = "127.0.0.191";
constexpr int ReplyWaitMs = 2000;

sockaddr_in Address(const char* address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

int BoundSocket(const char* address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = Address(address, port);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// The library's server on its own loopback address, with an event ring full
// enough for whole event reads.
class LibraryServer {
public:
    LibraryServer() {
        std::string pattern = (fs::temp_directory_path() / "vessik-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) return;
        Root = pattern;
        setenv("XDG_DATA_HOME", Root.c_str(), 1);
        LoadSettings();
        std::ofstream(Settings().DataFolder + "vessik.ini")
            << "[Settings]\nBindAddress=" << ServerAddress << "\n";
        Server = std::make_unique<CUdpServer>();
        Running = Server->Start("") == 1;
        if (!Running) return;
        const Bytes data(46, 0x5A);
        for (int i = 0; i < 20; ++i)
            Server->GetManager()->Ring().AddEvent(data.data(), 9, data.size(), false);
    }
    ~LibraryServer() {
        if (Server) Server->Stop();
        Server.reset();
        FreeSettings();
        if (!Root.empty()) fs::remove_all(Root);
    }

    bool Running = false;

private:
    std::string Root;
    std::unique_ptr<CUdpServer> Server;
};

// Answers every datagram with a fixed set of datagrams of the given sizes.
class EchoServer {
public:
    explicit EchoServer(std::vector<size_t> replySizes)
        : Socket(BoundSocket(EchoAddress, 0)), ReplySizes(std::move(replySizes)) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(Socket, reinterpret_cast<sockaddr*>(&local), &length);
        Port = ntohs(local.sin_port);
        Worker = std::thread([this] { Run(); });
    }
    ~EchoServer() {
        Stopping = true;
        Worker.join();
        close(Socket);
    }
    uint16_t GetPort() const { return Port; }

private:
    void Run() {
        Bytes buffer(2048);
        const Bytes reply(2048, 1);
        while (!Stopping) {
            pollfd p{Socket, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(Socket, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) continue;
            for (const size_t size : ReplySizes)
                sendto(Socket, reply.data(), size, 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    int Socket;
    uint16_t Port = 0;
    const std::vector<size_t> ReplySizes;
    std::atomic<bool> Stopping{false};
    std::thread Worker;
};

// A datagram of count records for port 7, each one command to the element
// manager, with distinct request ids.
Bytes RequestDatagram(size_t count, uint8_t command, const Bytes& payload) {
    Bytes datagram{1};
    for (size_t i = 0; i < count; ++i) {
        const uint16_t length = static_cast<uint16_t>(4 + 4 + payload.size());
        const uint16_t word1 = static_cast<uint16_t>((i + 1) * 8 | 7);
        datagram.insert(datagram.end(),
                        {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                         static_cast<uint8_t>(word1), static_cast<uint8_t>(word1 >> 8), 0,
                         static_cast<uint8_t>(i << 4), command,
                         static_cast<uint8_t>(payload.size())});
        datagram.insert(datagram.end(), payload.begin(), payload.end());
    }
    return datagram;
}

// Records in an answer datagram.
size_t CountRecords(const uint8_t* data, size_t size) {
    size_t records = 0;
    for (size_t at = 1; at + 4 <= size;) {
        const size_t length = (data[at] | (data[at + 1] << 8)) & 0x3FF;
        if (length < 4) break;
        at += length;
        ++records;
    }
    return records;
}

// The datagrams that carry records answer records of recordSize bytes each
// when packed as the server packs them: a type byte, then as many records as
// stay within its datagram limit.
std::vector<size_t> PackedAnswerSizes(size_t records, size_t recordSize) {
    const size_t perDatagram =
        std::max<size_t>(1, (CUdpServer::MaxAnswerDatagram - 1) / recordSize);
    std::vector<size_t> sizes;
    for (size_t left = records; left > 0;) {
        const size_t here = std::min(left, perDatagram);
        sizes.push_back(1 + here * recordSize);
        left -= here;
    }
    return sizes;
}

struct Received {
    size_t Datagrams = 0;
    size_t Bytes = 0;
};

// Sends datagram and waits for the answers: until records RR records came
// from the server, or records datagrams from the echo. Nothing on time-out.
Received RoundTrip(int socket, const sockaddr_in& to, const Bytes& datagram, size_t records,
                   bool fromServer) {
    sendto(socket, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
    uint8_t buffer[2048];
    Received got;
    size_t answered = 0;
    while (answered < records) {
        pollfd p{socket, POLLIN, 0};
        if (poll(&p, 1, ReplyWaitMs) != 1) return {};
        const ssize_t n = recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0) return {};
        ++got.Datagrams;
        got.Bytes += static_cast<size_t>(n);
        answered += fromServer ? CountRecords(buffer, static_cast<size_t>(n)) : 1;
    }
    return got;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void RunRecords(benchmark::State& state, uint8_t command, const Bytes& payload) {
    static LibraryServer library;
    if (!library.Running) {
        state.SkipWithError("the library's server did not start");
        return;
    }
    const size_t records = static_cast<size_t>(state.range(0));
    const Bytes datagram = RequestDatagram(records, command, payload);
    const int client = BoundSocket("127.0.0.1", 0);
    const sockaddr_in server = Address(ServerAddress, CUdpServer::ServerPort);

    // The size of one answer record, for the echo to send the same bytes.
    const Received first = RoundTrip(client, server, datagram, records, true);
    if (first.Datagrams == 0) {
        state.SkipWithError("no answer from the library's server");
        close(client);
        return;
    }
    const size_t recordSize = (first.Bytes - first.Datagrams) / records;
    const std::vector<size_t> answerSizes = PackedAnswerSizes(records, recordSize);
    EchoServer echo(answerSizes);
    const sockaddr_in raw = Address(EchoAddress, echo.GetPort());
    size_t serverDatagrams = 0;

    double serverSeconds = 0;
    double rawSeconds = 0;
    bool failed = false;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const Received got = RoundTrip(client, server, datagram, records, true);
        const auto t1 = Clock::now();
        RoundTrip(client, raw, datagram, answerSizes.size(), false);
        const auto t2 = Clock::now();
        if (got.Datagrams == 0) {
            failed = true;
            state.SkipWithError("an answer did not come");
            break;
        }
        serverDatagrams += got.Datagrams;
        serverSeconds += Seconds(t1 - t0);
        rawSeconds += Seconds(t2 - t1);
        state.SetIterationTime(Seconds(t1 - t0));
    }
    close(client);
    if (failed || state.iterations() == 0) return;
    const double total = static_cast<double>(state.iterations()) * static_cast<double>(records);
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.counters["vessik_rec/s"] = total / serverSeconds;
    state.counters["raw_rec/s"] = total / rawSeconds;
    state.counters["ratio"] = serverSeconds / rawSeconds;
    // Answer datagrams per request: the server's against the echo's fixed set.
    state.counters["srv_dgrams"] =
        static_cast<double>(serverDatagrams) / static_cast<double>(state.iterations());
    state.counters["raw_dgrams"] = static_cast<double>(answerSizes.size());
}

// 'O': the 47-byte identity record.
void BM_IdentityRecords(benchmark::State& state) {
    RunRecords(state, 'O', {});
}

// 'A' from the ring's start: 255-byte answers, five to a datagram at most.
void BM_EventReadRecords(benchmark::State& state) {
    RunRecords(state, 'A', {0, 0, 0, 0});
}

} // namespace

BENCHMARK(BM_IdentityRecords)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EventReadRecords)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

// Requests through the Connection thread against a fast echoing element
// manager on loopback, next to the same number of raw UDP round trips made
// without the engine in the same iterations. The ratio counter is engine
// time over raw time. The engine's requester waits for each record as the
// command sender does (watching its completion event briefly, then
// sleeping); the raw client sleeps in poll.
//
// Cases: one batch of 8 requests for one address (latency), 16 such batches
// in flight (throughput), and one request for each of 500 and 1,000
// addresses (the same work spread over many hosts and sockets).

#include "connection.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int ReplyWaitMs = 2000;

// 127.0.1.1, 127.0.1.2, ... (250 per third octet), host order.
uint32_t EchoAddress(size_t i) {
    return 0x7F000000u | static_cast<uint32_t>((1 + i / 250) << 8) |
           static_cast<uint32_t>(1 + i % 250);
}

int BoundSocket(uint32_t address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    local.sin_port = htons(port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

uint16_t PortOf(int fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    return ntohs(local.sin_port);
}

// Answers every RR record of a datagram at once with the unit's empty
// reply, from the address the datagram was sent to.
class EchoServer {
public:
    explicit EchoServer(size_t addresses) {
        Epoll = epoll_create1(EPOLL_CLOEXEC);
        Wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        Add(Wake);
        for (size_t i = 0; i < addresses; ++i) {
            const int fd = BoundSocket(EchoAddress(i), Port);
            if (fd < 0) {
                Ok = false;
                break;
            }
            if (i == 0) Port = PortOf(fd);
            Fds.push_back(fd);
            Add(fd);
        }
        Thread = std::thread([this] { Run(); });
    }
    ~EchoServer() {
        const uint64_t one = 1;
        (void)!write(Wake, &one, sizeof one);
        Thread.join();
        for (int fd : Fds)
            close(fd);
        close(Wake);
        close(Epoll);
    }
    bool Ok = true;
    uint16_t Port = 0;

private:
    void Add(int fd) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        epoll_ctl(Epoll, EPOLL_CTL_ADD, fd, &e);
    }
    void Run() {
        epoll_event events[64];
        for (;;) {
            const int n = epoll_wait(Epoll, events, 64, -1);
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == Wake) return;
                Drain(events[i].data.fd);
            }
        }
    }
    void Drain(int fd) {
        uint8_t in[2048];
        uint8_t out[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) return;
            const size_t size = Answer(in, static_cast<size_t>(n), out);
            if (size)
                sendto(fd, out, size, 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        }
    }
    static size_t Answer(const uint8_t* in, size_t n, uint8_t* out) {
        if (n < 5 || in[0] != DatagramTypeRro) return 0;
        out[0] = DatagramTypeRro;
        size_t o = 1;
        for (size_t at = 1; at + 4 <= n;) {
            const size_t len = (in[at] | (in[at + 1] << 8)) & 0x3FF;
            if (len < 8 || at + len > n) break;
            out[o++] = 7; // record length 4 + 3, status 0
            out[o++] = 0;
            out[o++] = in[at + 2];
            out[o++] = in[at + 3];
            out[o++] = in[at + 5]; // sequence of the direct frame
            out[o++] = in[at + 6]; // command
            out[o++] = 0;
            at += len;
        }
        return o;
    }

    int Epoll = -1;
    int Wake = -1;
    std::vector<int> Fds;
    std::thread Thread;
};

// One RR request datagram of `records` records, as the engine would build it.
std::vector<uint8_t> RawDatagram(size_t records) {
    std::vector<uint8_t> d{DatagramTypeRro};
    for (size_t i = 0; i < records; ++i) {
        const uint16_t w1 = static_cast<uint16_t>(8 * (i + 1) | 1);
        d.insert(d.end(), {9, 0, static_cast<uint8_t>(w1), static_cast<uint8_t>(w1 >> 8)});
        d.insert(d.end(), {0, 0x10, 'O', 1, 0});
    }
    return d;
}

// Raw loopback client: the datagrams of address i go from socket i / 10,
// packed eight records each as the engine packs them.
class RawClient {
public:
    RawClient(size_t addresses, uint16_t port, size_t perAddress) {
        for (size_t left = perAddress; left > 0; left -= std::min(left, RecordsPerDatagram))
            Datagrams.push_back(RawDatagram(std::min(left, RecordsPerDatagram)));
        for (size_t s = 0; s < (addresses + HostsPerSocket - 1) / HostsPerSocket; ++s) {
            Fds.push_back(BoundSocket(0, 0));
            Polls.push_back({Fds.back(), POLLIN, 0});
        }
        for (size_t i = 0; i < addresses; ++i) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(EchoAddress(i));
            to.sin_port = htons(port);
            Targets.push_back(to);
        }
    }
    ~RawClient() {
        for (int fd : Fds)
            close(fd);
    }
    // Every datagram out and every reply back.
    bool RoundTrip() {
        for (size_t i = 0; i < Targets.size(); ++i)
            for (const auto& d : Datagrams)
                sendto(Fds[i / HostsPerSocket], d.data(), d.size(), 0,
                       reinterpret_cast<const sockaddr*>(&Targets[i]), sizeof Targets[i]);
        const size_t expected = Targets.size() * Datagrams.size();
        size_t replies = 0;
        uint8_t buffer[2048];
        while (replies < expected) {
            if (poll(Polls.data(), Polls.size(), ReplyWaitMs) <= 0) return false;
            for (const pollfd& p : Polls) {
                if (!(p.revents & POLLIN)) continue;
                while (recv(p.fd, buffer, sizeof buffer, 0) > 0)
                    ++replies;
            }
        }
        return true;
    }

private:
    std::vector<std::vector<uint8_t>> Datagrams;
    std::vector<int> Fds;
    std::vector<pollfd> Polls;
    std::vector<sockaddr_in> Targets;
};

struct Request {
    TRequestRecord Rec;
    platform::Event Done{true, false};
};

// `perAddress` requests for each of `addresses` echo addresses.
std::vector<std::unique_ptr<Request>> MakeRequests(size_t addresses, size_t perAddress,
                                                   uint16_t port) {
    std::vector<std::unique_ptr<Request>> requests;
    const uint8_t data[] = {0};
    for (size_t a = 0; a < addresses; ++a) {
        for (size_t k = 0; k < perAddress; ++k) {
            auto r = std::make_unique<Request>();
            r->Rec.Family = AF_INET;
            r->Rec.PortBE = htons(port);
            r->Rec.Address = htonl(EchoAddress(a));
            r->Rec.Timeout = 2000;
            r->Rec.Kind = RequestKindRR;
            r->Rec.Port = 1;
            r->Rec.Event = &r->Done;
            SetRequest(r->Rec.RR, 'O', 0, data);
            requests.push_back(std::move(r));
        }
    }
    return requests;
}

bool EngineRoundTrip(TConnection& con, const std::vector<std::unique_ptr<Request>>& requests,
                     std::vector<void*>& items) {
    items.clear();
    for (const auto& r : requests)
        items.push_back(&r->Rec);
    con.PostItems(items);
    for (const auto& r : requests) {
        if (!r->Done.WaitSpinning(CompletionSpinUs, ReplyWaitMs) || r->Rec.Result != rrOk)
            return false;
        r->Rec.Posted = 0;
    }
    return true;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void RunCase(benchmark::State& state, size_t addresses, size_t perAddress) {
    EchoServer echo(addresses);
    if (!echo.Ok) {
        state.SkipWithError("echo server could not bind its addresses");
        return;
    }
    auto con = TThreadBase::New<TConnection>(2000u);
    RawClient raw(addresses, echo.Port, perAddress);
    auto requests = MakeRequests(addresses, perAddress, echo.Port);
    std::vector<void*> items;

    double engineSeconds = 0;
    double rawSeconds = 0;
    bool failed = false;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const bool rawOk = raw.RoundTrip();
        const auto t1 = Clock::now();
        const bool engineOk = EngineRoundTrip(*con, requests, items);
        const auto t2 = Clock::now();
        if (!rawOk || !engineOk) {
            failed = true;
            state.SkipWithError(rawOk ? "engine request failed" : "raw round trip lost");
            break;
        }
        rawSeconds += Seconds(t1 - t0);
        engineSeconds += Seconds(t2 - t1);
        state.SetIterationTime(Seconds(t2 - t1));
    }
    con->Stop();
    con->Destroy();
    if (failed || state.iterations() == 0) return;

    const double n = static_cast<double>(state.iterations());
    const double perIteration = static_cast<double>(requests.size());
    state.SetItemsProcessed(static_cast<int64_t>(n * perIteration));
    state.counters["engine_req/s"] = n * perIteration / engineSeconds;
    state.counters["raw_req/s"] = n * perIteration / rawSeconds;
    state.counters["engine_us"] = engineSeconds / n * 1e6;
    state.counters["raw_us"] = rawSeconds / n * 1e6;
    state.counters["ratio"] = engineSeconds / rawSeconds;
}

// Eight requests for one address: one datagram each way per iteration.
void BM_Batch8OneAddress(benchmark::State& state) {
    RunCase(state, 1, RecordsPerDatagram);
}

// Sixteen such batches in flight at once: throughput rather than latency.
void BM_Batch8OneAddressX16(benchmark::State& state) {
    RunCase(state, 1, 16 * RecordsPerDatagram);
}

// One request for each of 500 addresses: 500 datagrams over 50 sockets.
void BM_500Addresses(benchmark::State& state) {
    RunCase(state, 500, 1);
}

// One request for each of 1,000 addresses: the same per-host work at scale.
void BM_1000Addresses(benchmark::State& state) {
    RunCase(state, 1000, 1);
}

} // namespace

BENCHMARK(BM_Batch8OneAddress)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Batch8OneAddressX16)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_500Addresses)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_1000Addresses)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

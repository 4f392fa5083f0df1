/*
 * Tests the Connection thread, which packs request records into datagrams for element managers,
 * matches replies to pending records by ID and source address, and completes each record through
 * its event or its owner thread. Fake element managers bound on loopback addresses receive what
 * the thread sends and answer by hand. Helpers parse and build the RR layout: a type byte, then
 * records of a little-endian length-and-status word, an ID-and-port word and the unit's frame. The
 * fixture runs the thread on a manual clock that only a test moves, and posts an empty batch to
 * wake the thread after each move. A second fixture calls the ID pool, the pending table and
 * completion directly on an object whose thread never starts.
 */
#include "connection.h"

#include "DebugOut.h"
#include "Event.h"
#include "LoopbackLease.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t ManagerPort = ElementManagerUdpPort;
constexpr int WaitMs = 5000;

// 127.0.0.n, host order.
uint32_t Loop(int n) {
    // Loop(20) is 0x7F000014, that is 127.0.0.20.
    return 0x7F000000u | static_cast<uint32_t>(n);
}

// The loopback address leased for element manager n, host order: the
// test's own 127.0.0.n while no other copy of it runs.
uint32_t Manager(int n) {
    return LeasedLoopback(n);
}

uint16_t LE16(const Bytes& b, size_t at) {
    // Little-endian: bytes 0x09 0x00 at `at` read as 9.
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

void AppendLE16(Bytes& b, uint32_t v) {
    // Keeps only the low 16 bits of v, so a length with a status shifted into bits 10 and up fits
    // in one word.
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// One RR record of a request datagram as the element manager sees it.
struct RroRecord {
    uint16_t W0;
    uint16_t W1;
    Bytes Frame;
    // The low three bits of the second word hold the port and the rest the ID: W1 0x0013 gives ID
    // 0x0010 and port 3.
    uint16_t Id() const { return W1 & 0xFFF8; }
    uint8_t Port() const { return W1 & 7; }
    // A low nibble of 9 in the frame's second byte marks a routed frame; its control and command
    // bytes sit two places later and its data starts at 6 instead of 4.
    bool Routed() const { return (Frame[1] & 0x0F) == 9; }
    uint8_t Ctl() const { return Routed() ? Frame[3] : Frame[1]; }
    uint8_t Cmd() const { return Routed() ? Frame[4] : Frame[2]; }
    uint8_t Addr() const { return Frame[0]; }
    uint8_t Data0() const {
        const size_t at = Routed() ? 6 : 4;
        // A frame without data reads as 0.
        return at < Frame.size() ? Frame[at] : 0;
    }
};

std::vector<RroRecord> Records(const Bytes& d) {
    std::vector<RroRecord> out;
    // Starts at 1 to skip the type byte and stops once fewer than a 4-byte header remains.
    for (size_t at = 1; at + 4 <= d.size();) {
        // The low 10 bits give the record length including its 4-byte header; the bits above hold
        // the status.
        const size_t len = LE16(d, at) & 0x3FF;
        // A record shorter than its header or running past the end stops parsing, so a malformed
        // length never loops or overreads.
        if (len < 4 || at + len > d.size()) break;
        out.push_back({LE16(d, at), LE16(d, at + 2),
                       Bytes(d.begin() + static_cast<std::ptrdiff_t>(at + 4),
                             d.begin() + static_cast<std::ptrdiff_t>(at + len))});
        at += len;
    }
    return out;
}

Bytes ReplyRecord(uint16_t w1, uint8_t status, const Bytes& frame) {
    Bytes r;
    // A 5-byte frame with status 0 gives the word 9; status 2 would add 2 << 10.
    AppendLE16(r, (frame.size() + 4) | (static_cast<uint32_t>(status) << 10));
    AppendLE16(r, w1);
    r.insert(r.end(), frame.begin(), frame.end());
    return r;
}

// The unit's reply frame to a request record.
Bytes UnitReply(const RroRecord& req, const Bytes& data = {}, uint8_t status = 0) {
    // The reply echoes the request's control and command bytes, with the status ORed into the
    // control byte, then a length byte that limits data to 255 bytes.
    Bytes f{static_cast<uint8_t>(req.Ctl() | status), req.Cmd(), static_cast<uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

Bytes RroDatagram(const std::vector<Bytes>& records) {
    Bytes d{DatagramTypeRro};
    for (const Bytes& r : records)
        d.insert(d.end(), r.begin(), r.end());
    return d;
}

Bytes EchoDatagram(const std::vector<RroRecord>& requests) {
    std::vector<Bytes> replies;
    for (const RroRecord& r : requests)
        replies.push_back(ReplyRecord(r.W1, 0, UnitReply(r, {r.Data0()})));
    return RroDatagram(replies);
}

struct Received {
    size_t Socket; // index of the manager socket it came to
    sockaddr_in From;
    Bytes Bytes_;
    const Bytes& Data() const { return Bytes_; }
    uint16_t FromPort() const { return ntohs(From.sin_port); }
};

// A fake element manager on port 7777 of the address leased for each n given. The test
// reads what arrives and answers by hand.
class FakeElementManager {
public:
    explicit FakeElementManager(std::initializer_list<int> hosts) {
        for (int n : hosts)
            Bind(Manager(n));
    }
    // Many addresses on one port of the system's choice.
    FakeElementManager(const std::vector<uint32_t>& addresses, uint16_t& port) : Port(0) {
        for (uint32_t a : addresses) {
            Bind(a);
            // Only the first bind uses port 0; once it holds the system's choice, every later
            // address binds to that same port.
            if (Fds.size() == 1) Port = BoundPort(Fds[0]);
        }
        port = Port;
    }
    ~FakeElementManager() {
        for (int fd : Fds)
            close(fd);
    }
    bool Bound = true;

    std::optional<Received> Next() {
        std::vector<pollfd> p;
        for (int fd : Fds)
            p.push_back({fd, POLLIN, 0});
        // Returns one datagram per call, from the lowest-index ready socket, or nullopt after
        // WaitMs.
        if (poll(p.data(), p.size(), WaitMs) <= 0) return std::nullopt;
        for (size_t i = 0; i < p.size(); ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            // A 2000-byte buffer, larger than any datagram these tests send.
            Received r{i, {}, Bytes(2000)};
            socklen_t len = sizeof r.From;
            const ssize_t n = recvfrom(Fds[i], r.Bytes_.data(), r.Bytes_.size(), 0,
                                       reinterpret_cast<sockaddr*>(&r.From), &len);
            if (n < 0) return std::nullopt;
            r.Bytes_.resize(static_cast<size_t>(n));
            return r;
        }
        return std::nullopt;
    }

    // Sends to whoever sent `to`, from the socket `from` (default: the one
    // it came to).
    void Send(const Received& to, const Bytes& bytes, std::optional<size_t> from = {}) {
        // Sending from a different socket makes the reply come from another manager's address.
        const int fd = Fds[from.value_or(to.Socket)];
        ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to.From), sizeof to.From),
                  static_cast<ssize_t>(bytes.size()));
    }

    size_t Size() const { return Fds.size(); }

private:
    void Bind(uint32_t address) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(address);
        local.sin_port = htons(Port);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            Bound = false;
        // The descriptor is kept even when bind fails, so socket indices still follow the order of
        // the addresses given.
        Fds.push_back(fd);
    }
    static uint16_t BoundPort(int fd) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        return ntohs(local.sin_port);
    }

    uint16_t Port = ManagerPort;
    std::vector<int> Fds;
};

struct Request {
    TRequestRecord Rec;
    platform::Event Done{true, false};
    bool Wait() { return Done.Wait(WaitMs); }
};
using RequestPtr = std::unique_ptr<Request>;

RequestPtr Target(int host, uint8_t kind) {
    auto r = std::make_unique<Request>();
    r->Rec.Family = AF_INET;
    // Port and address are stored in network byte order.
    r->Rec.PortBE = htons(ManagerPort);
    r->Rec.Address = htonl(Manager(host));
    // 2000 ms on the manual clock, reached only when a test advances it.
    r->Rec.Timeout = 2000;
    r->Rec.Kind = kind;
    // The event lives in the same heap object, which unique_ptr keeps at a fixed address while the
    // record points at it.
    r->Rec.Event = &r->Done;
    return r;
}

RequestPtr MakeRR(int host, uint8_t port, uint8_t addr, const Bytes& data, uint8_t cmd) {
    auto r = Target(host, RequestKindRR);
    r->Rec.Port = port;
    SetRequest(r->Rec.RR, cmd, addr, data);
    return r;
}

RequestPtr MakeControl(int host, const Bytes& data) {
    auto r = Target(host, RequestKindControl);
    // Control data longer than 255 bytes does not fit the one-byte length.
    r->Rec.Control.Len = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), r->Rec.Control.Data.begin());
    return r;
}

// Holds a worker's queue without running it, for records with an Owner.
class Collector : public TThreadBase {
public:
    Collector() : TThreadBase("Collector") {}
    void* Take() {
        std::lock_guard<std::mutex> guard(Lock);
        // Pops the inherited queue under the inherited lock, so a test reads what was posted
        // without a running worker.
        return Queue.Pop();
    }
};

// Counts the posts it gets; the records stay in its queue.
class CountingOwner : public Collector {
public:
    using TThreadBase::PostItems;
    bool PostItems(std::span<void* const> items) override {
        {
            std::lock_guard<std::mutex> guard(M);
            // Records the batch size before handing it on, so the records still reach the queue.
            Sizes.push_back(items.size());
        }
        return TThreadBase::PostItems(items);
    }
    // The sizes of the posts once at least n items came, or of all so far
    // at the deadline.
    std::vector<size_t> PostsFor(size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(M);
                size_t items = 0;
                for (size_t s : Sizes)
                    items += s;
                // Returns the sizes as soon as the items add up to n, or whatever came by the
                // deadline so a missing post fails the comparison.
                if (items >= n || std::chrono::steady_clock::now() > deadline) return Sizes;
            }
            // Waits on the inherited work event at most 10 ms between checks.
            WorkEvent.Wait(10);
        }
    }

private:
    std::mutex M;
    std::vector<size_t> Sizes;
};

class CaptureDebug {
public:
    CaptureDebug() {
        // Captures every debug line in this process until the destructor clears the hook with an
        // empty function.
        platform::SetDebugCapture([this](const std::string& line) {
            std::lock_guard<std::mutex> guard(M);
            Lines.push_back(line);
        });
    }
    ~CaptureDebug() { platform::SetDebugCapture({}); }
    bool Has(const std::string& line) {
        std::lock_guard<std::mutex> guard(M);
        return std::find(Lines.begin(), Lines.end(), line) != Lines.end();
    }
    // The lines so far that start with prefix.
    std::vector<std::string> Starting(const std::string& prefix) {
        std::lock_guard<std::mutex> guard(M);
        std::vector<std::string> found;
        for (const std::string& line : Lines)
            if (line.starts_with(prefix)) found.push_back(line);
        return found;
    }

private:
    std::mutex M;
    std::vector<std::string> Lines;
};

// The Connection thread on a hand-stepped clock: nothing times out unless a
// test moves the clock.
class ConnectionTest : public ::testing::Test {
protected:
    // 2000 is the UDP timeout: a timed-out ID rests that long before it is drawn again.
    void SetUp() override { Con = TThreadBase::New<TConnection>(2000u, Clock); }
    void TearDown() override { StopConnection(); }
    void StopConnection() {
        if (!Con) return;
        Con->Stop();
        // After Stop and Destroy, later posts are refused and complete at once.
        Con->Destroy();
    }
    bool Post(const std::vector<Request*>& requests) {
        std::vector<void*> items(requests.begin(), requests.end());
        return Con->PostItems(items);
    }
    // Requests live until the thread has stopped, so none is freed while posted.
    Request* RR(int host, uint8_t port, uint8_t addr, const Bytes& data = {}, uint8_t cmd = 'O') {
        // The request is owned by the fixture, so its record outlives the thread.
        return Requests.emplace_back(MakeRR(host, port, addr, data, cmd)).get();
    }
    Request* Control(int host, const Bytes& data) {
        return Requests.emplace_back(MakeControl(host, data)).get();
    }
    // Moves the clock and lets the thread look at it.
    void Advance(uint64_t ms) {
        Clock.Advance(ms);
        // The empty batch wakes the thread so it checks deadlines against the new time.
        Con->PostItems(std::span<void* const>{});
    }

    platform::ManualClock Clock;
    std::vector<RequestPtr> Requests;
    std::shared_ptr<TConnection> Con;
};

} // namespace

TEST_F(ConnectionTest, NineRequestsForOneAddressGoOutAsEightAndOne) {
    FakeElementManager em{20};
    ASSERT_TRUE(em.Bound);
    std::vector<Request*> rs;
    const uint8_t ports[] = {1, 2, 3, 4, 7};
    for (uint8_t i = 0; i < 9; ++i)
        rs.push_back(RR(20, ports[i % 5], 0x10 + i, {i}));
    ASSERT_TRUE(Post(rs));

    std::vector<Received> got;
    for (int i = 0; i < 2; ++i) {
        auto d = em.Next();
        ASSERT_TRUE(d);
        got.push_back(*d);
    }
    const auto first = Records(got[0].Data());
    const auto second = Records(got[1].Data());
    ASSERT_EQ(first.size(), 8u);
    ASSERT_EQ(second.size(), 1u);
    // A type byte and eight 9-byte records (4-byte header, then address, control, 'O', length 1,
    // one data byte): 1 + 72 = 73 bytes; the ninth goes in a second datagram.
    EXPECT_EQ(got[0].Data().size(), 1u + 8 * 9);
    EXPECT_EQ(got[0].Data()[0], DatagramTypeRro);

    std::set<uint16_t> ids;
    auto all = first;
    all.insert(all.end(), second.begin(), second.end());
    for (size_t i = 0; i < all.size(); ++i) {
        const RroRecord& r = all[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(r.W0, 4 + 5) << "length with header, status 0";
        EXPECT_EQ(r.Port(), ports[i % 5]);
        EXPECT_NE(r.Id(), 0);
        ids.insert(r.Id());
        EXPECT_EQ(r.Frame, (Bytes{static_cast<uint8_t>(0x10 + i), r.Ctl(), 'O', 1,
                                  static_cast<uint8_t>(i)}));
        if (i > 0) {
            // Each record's control byte is 0x10 above the one before, counted modulo 256.
            EXPECT_EQ(static_cast<uint8_t>(r.Ctl() - all[i - 1].Ctl()), 0x10);
        }
    }
    EXPECT_EQ(ids.size(), 9u) << "one ID per record";

    em.Send(got[0], EchoDatagram(first));
    em.Send(got[1], EchoDatagram(second));
    for (uint8_t i = 0; i < 9; ++i) {
        Request& r = *rs[i];
        ASSERT_TRUE(r.Wait());
        EXPECT_EQ(r.Rec.Result, rrOk);
        EXPECT_EQ(r.Rec.RR.Done, 1);
        EXPECT_EQ(r.Rec.RR.RCmd, 'O');
        EXPECT_EQ(r.Rec.RR.RLen, 1);
        EXPECT_EQ(r.Rec.RR.RData[0], i);
        // Both ticks read the manual clock, which was never moved, so send and completion share
        // the value 1000.
        EXPECT_EQ(r.Rec.SendTick, 1000u);
        EXPECT_EQ(r.Rec.DoneTick, 1000u);
        EXPECT_EQ(r.Rec.Posted, 1) << "cleared by the requester, not the thread";
    }
}

TEST_F(ConnectionTest, AlternatingAddressesGiveOneDatagramEach) {
    FakeElementManager em{21, 22};
    ASSERT_TRUE(em.Bound);
    std::vector<Request*> rs;
    for (uint8_t i = 0; i < 4; ++i)
        rs.push_back(RR(i % 2 ? 22 : 21, 1, i));
    ASSERT_TRUE(Post(rs));

    std::map<size_t, std::vector<uint8_t>> addrsBySocket;
    for (int i = 0; i < 4; ++i) {
        auto d = em.Next();
        ASSERT_TRUE(d);
        const auto records = Records(d->Data());
        ASSERT_EQ(records.size(), 1u);
        addrsBySocket[d->Socket].push_back(records[0].Addr());
    }
    // Each manager receives its records one per datagram, in the order they were posted.
    EXPECT_EQ(addrsBySocket[0], (std::vector<uint8_t>{0, 2}));
    EXPECT_EQ(addrsBySocket[1], (std::vector<uint8_t>{1, 3}));
}

TEST_F(ConnectionTest, ControlRequestSplitsRRRunsAndTakesItsReply) {
    FakeElementManager em{23};
    ASSERT_TRUE(em.Bound);
    const Bytes login{0, 'u', 's', 'e', 'r', 0, 'p', 'w', 0};
    std::vector<Request*> rs;
    rs.push_back(RR(23, 7, 0));
    rs.push_back(RR(23, 7, 1));
    rs.push_back(Control(23, login));
    rs.push_back(RR(23, 7, 2));
    // The order RR, RR, control, RR, control gives four datagrams: the first two RR records
    // together, the login, the lone RR, then the logout.
    rs.push_back(Control(23, {1}));
    rs[2]->Rec.Control.RData.fill(0xEE);
    rs[4]->Rec.Control.RData.fill(0xEE);
    ASSERT_TRUE(Post(rs));

    std::vector<Received> got;
    for (int i = 0; i < 4; ++i) {
        auto d = em.Next();
        ASSERT_TRUE(d);
        got.push_back(*d);
    }
    EXPECT_EQ(Records(got[0].Data()).size(), 2u);
    EXPECT_EQ(Records(got[2].Data()).size(), 1u);

    const Bytes& c = got[1].Data();
    // A control datagram is a type byte, a 16-bit ID, a 16-bit zero word, then the control data: 5
    // + 9 bytes for the login.
    ASSERT_EQ(c.size(), 5 + login.size());
    EXPECT_EQ(c[0], DatagramTypeControl);
    const uint16_t id = LE16(c, 1);
    // Control requests draw from the same ID pool, so the ID is a nonzero multiple of 8.
    EXPECT_EQ(id % 8, 0);
    EXPECT_NE(id, 0);
    EXPECT_EQ(LE16(c, 3), 0);
    EXPECT_TRUE(std::equal(login.begin(), login.end(), c.begin() + 5));

    // Login granted with administrator rights: the tag comes back unchanged.
    Bytes reply(c.begin(), c.begin() + 5);
    reply.insert(reply.end(), {0, 0xFF, 0xFF, 0xFF, 0xFF});
    em.Send(got[1], reply);
    ASSERT_TRUE(rs[2]->Wait());
    EXPECT_EQ(rs[2]->Rec.Result, rrOk);
    // RLen counts only what follows the 5-byte tag, and RData past it is zeroed in spite of the
    // 0xEE fill.
    EXPECT_EQ(rs[2]->Rec.Control.RLen, 5);
    EXPECT_EQ(rs[2]->Rec.Control.RData[0], 0);
    EXPECT_EQ(rs[2]->Rec.Control.RData[4], 0xFF);
    EXPECT_EQ(rs[2]->Rec.Control.RData[5], 0) << "no stale bytes after the reply";

    // A reply with more data than the record holds is cut to 255 bytes.
    const Bytes& logout = got[3].Data();
    ASSERT_EQ(logout.size(), 6u);
    Bytes longReply(logout.begin(), logout.begin() + 5);
    // 300 data bytes after the tag: RLen stops at 255 and bytes 255 to 267 stay zero.
    longReply.resize(5 + 300, 0x5A);
    em.Send(got[3], longReply);
    ASSERT_TRUE(rs[4]->Wait());
    EXPECT_EQ(rs[4]->Rec.Result, rrOk);
    EXPECT_EQ(rs[4]->Rec.Control.RLen, 255);
    EXPECT_EQ(rs[4]->Rec.Control.RData[254], 0x5A);
    EXPECT_EQ(rs[4]->Rec.Control.RData[255], 0);
    EXPECT_EQ(rs[4]->Rec.Control.RData[267], 0);
}

TEST_F(ConnectionTest, ShortOrForeignControlRepliesLeaveTheRequestPending) {
    FakeElementManager em{46, 47};
    ASSERT_TRUE(em.Bound);
    Request* login = Control(46, {0, 'u', 0, 'p', 0});
    ASSERT_TRUE(Post({login}));
    auto d = em.Next();
    ASSERT_TRUE(d);
    const Bytes header(d->Data().begin(), d->Data().begin() + 5);
    Bytes granted = header;
    granted.insert(granted.end(), {0, 0x00, 0x00, 0x00, 0x08});
    Bytes refused = header;
    // A full reply whose result byte is 3.
    refused.push_back(3);

    // The tag alone, without a result byte, is too short to be a reply.
    em.Send(*d, header);
    // A full reply, but from another element manager's address.
    em.Send(*d, refused, 1);
    // Only this reply, from the right manager with a result byte, completes the login.
    em.Send(*d, granted);
    ASSERT_TRUE(login->Wait());
    EXPECT_EQ(login->Rec.Result, rrOk);
    EXPECT_EQ(login->Rec.Control.RLen, 5) << "the first two were not taken";
    EXPECT_EQ(login->Rec.Control.RData[0], 0);
    EXPECT_EQ(login->Rec.Control.RData[4], 0x08);
}

TEST_F(ConnectionTest, SixLongestFramesPushTheSixthIntoTheNextDatagram) {
    FakeElementManager em{24};
    ASSERT_TRUE(em.Bound);
    std::vector<Request*> rs;
    for (uint8_t i = 0; i < 6; ++i) {
        rs.push_back(RR(24, 1, 0x30, Bytes(255, i), 's'));
        // The routed address makes each frame 6 header bytes plus 255 data, 261 bytes, so each
        // record is 265 bytes.
        SetRequestAddress(rs.back()->Rec.RR, 1, 0x30);
    }
    ASSERT_TRUE(Post(rs));

    auto d1 = em.Next();
    auto d2 = em.Next();
    ASSERT_TRUE(d1 && d2);
    // Five records make 1 + 5 * 265 = 1326 bytes; a sixth would make 1591, which the thread does
    // not put in one datagram.
    EXPECT_EQ(d1->Data().size(), 1u + 5 * 265);
    EXPECT_EQ(d2->Data().size(), 1u + 265);
    const auto r1 = Records(d1->Data());
    const auto r2 = Records(d2->Data());
    ASSERT_EQ(r1.size(), 5u);
    ASSERT_EQ(r2.size(), 1u);
    EXPECT_EQ(r1[0].Frame.size(), 261u);
    EXPECT_TRUE(r1[0].Routed());
    // The lone record in the second datagram is the sixth request, whose data byte is 5.
    EXPECT_EQ(r2[0].Data0(), 5);
}

TEST_F(ConnectionTest, EleventhAddressOpensASecondSocket) {
    FakeElementManager em{25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35};
    ASSERT_TRUE(em.Bound);
    std::vector<Request*> rs;
    for (int host = 25; host <= 35; ++host)
        rs.push_back(RR(host, 1, 0));
    ASSERT_TRUE(Post(rs));

    std::map<size_t, uint16_t> sourcePort;
    for (int i = 0; i < 11; ++i) {
        auto d = em.Next();
        ASSERT_TRUE(d);
        sourcePort[d->Socket] = d->FromPort();
    }
    ASSERT_EQ(sourcePort.size(), 11u);
    for (size_t i = 1; i < 10; ++i)
        EXPECT_EQ(sourcePort[i], sourcePort[0]);
    // Ten addresses share one local socket; the eleventh goes out from a second socket with a
    // different source port.
    EXPECT_NE(sourcePort[10], sourcePort[0]);
}

TEST_F(ConnectionTest, ReplyStatusesGiveTheirResults) {
    FakeElementManager em{36};
    ASSERT_TRUE(em.Bound);
    enum class Frame { Good, WrongSequence, Short, None };
    struct Case {
        uint8_t status;
        Frame frame;
        uint8_t result;
    };
    const Case cases[] = {
        {0, Frame::Good, rrOk},
        {0, Frame::WrongSequence, rrSerialMismatch},
        {0, Frame::Short, rrPacketTooShort},
        {1, Frame::None, rrNoDeviceAnswer},
        {2, Frame::None, rrBufferTooShort},
        {3, Frame::None, rrCrcError},
        {10, Frame::None, 16},
        {57, Frame::None, 63},
        {62, Frame::None, 68},
        {63, Frame::None, rrManagerError},
    };
    const size_t count = std::size(cases);
    std::vector<Request*> rs;
    for (uint8_t i = 0; i < count; ++i)
        rs.push_back(RR(36, 4, i));
    ASSERT_TRUE(Post(rs));

    std::vector<RroRecord> sent;
    std::optional<Received> last;
    // Ten records exceed one datagram, so this collects several; all replies then go back in one
    // datagram to the last sender.
    while (sent.size() < count) {
        last = em.Next();
        ASSERT_TRUE(last);
        const auto records = Records(last->Data());
        sent.insert(sent.end(), records.begin(), records.end());
    }
    std::vector<Bytes> replies;
    for (const RroRecord& r : sent) {
        const Case& c = cases[r.Addr()];
        Bytes frame;
        if (c.frame == Frame::Good) frame = UnitReply(r, {0x42});
        // A control byte 0x10 off gives the sequence mismatch and sets SeqBad.
        if (c.frame == Frame::WrongSequence) frame = {static_cast<uint8_t>(r.Ctl() + 0x10), 'O', 0};
        // The frame's length byte says 4 but only 1 data byte follows, so RLen stays 0.
        if (c.frame == Frame::Short) frame = {r.Ctl(), 'O', 4, 1};
        replies.push_back(ReplyRecord(r.W1, c.status, frame));
    }
    em.Send(*last, RroDatagram(replies));

    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(rs[i]->Wait());
        EXPECT_EQ(rs[i]->Rec.Result, cases[i].result);
    }
    EXPECT_EQ(rs[0]->Rec.RR.RData[0], 0x42);
    EXPECT_EQ(rs[1]->Rec.RR.SeqBad, 1);
    EXPECT_EQ(rs[2]->Rec.RR.RLen, 0);
}

TEST_F(ConnectionTest, WrongPortLeavesRequestPendingUntilItsTimeOut) {
    FakeElementManager em{37};
    ASSERT_TRUE(em.Bound);
    Request* a = RR(37, 1, 0);
    Request* b = RR(37, 2, 1);
    ASSERT_TRUE(Post({a, b}));
    auto d = em.Next();
    ASSERT_TRUE(d);
    const auto sent = Records(d->Data());
    ASSERT_EQ(sent.size(), 2u);

    // OR-ing 3 into the ID gives the first reply port 3 instead of 1, so it matches no pending
    // record; the second reply completes b.
    em.Send(*d, RroDatagram({ReplyRecord(sent[0].Id() | 3, 0, UnitReply(sent[0])),
                             ReplyRecord(sent[1].W1, 0, UnitReply(sent[1]))}));
    ASSERT_TRUE(b->Wait());
    EXPECT_EQ(b->Rec.Result, rrOk);
    EXPECT_FALSE(a->Done.IsSet()) << "the record before it was ignored";

    Advance(2000);
    Request* c = RR(37, 1, 2);
    // Posting c and waiting for its datagram shows the thread has handled the move to exactly 2000
    // ms before a is checked.
    ASSERT_TRUE(Post({c}));
    auto dc = em.Next();
    ASSERT_TRUE(dc);
    EXPECT_FALSE(a->Done.IsSet()) << "a deadline is not yet passed when reached";

    // One more millisecond passes the deadline, and a times out.
    Advance(1);
    ASSERT_TRUE(a->Wait());
    EXPECT_EQ(a->Rec.Result, rrTimeout);

    // A late reply for the timed-out ID changes nothing.
    const auto sc = Records(dc->Data());
    // A status-2 record for a's old ID would give a different result if it were taken; it is
    // ignored while c's reply in the same datagram completes c.
    em.Send(*dc, RroDatagram(
                     {ReplyRecord(sent[0].W1, 2, {}), ReplyRecord(sc[0].W1, 0, UnitReply(sc[0]))}));
    ASSERT_TRUE(c->Wait());
    EXPECT_EQ(a->Rec.Result, rrTimeout);
}

TEST_F(ConnectionTest, EachRecordKeepsItsOwnDeadline) {
    FakeElementManager em{44};
    ASSERT_TRUE(em.Bound);
    Request* quick = RR(44, 1, 0);
    Request* slow = RR(44, 1, 1);
    quick->Rec.Timeout = 1000;
    slow->Rec.Timeout = 3000;
    ASSERT_TRUE(Post({quick, slow}));
    auto d = em.Next();
    ASSERT_TRUE(d);
    ASSERT_EQ(Records(d->Data()).size(), 2u) << "both in one datagram";

    // The clock starts at 1000; 1001 ms later quick is past its 1000 ms deadline and finishes at
    // tick 2001, while slow still has 1999 ms left.
    Advance(1001);
    ASSERT_TRUE(quick->Wait());
    EXPECT_EQ(quick->Rec.Result, rrTimeout);
    EXPECT_EQ(quick->Rec.DoneTick, 2001u);
    EXPECT_FALSE(slow->Done.IsSet());

    // 3001 ms in all passes slow's 3000 ms deadline.
    Advance(2000);
    ASSERT_TRUE(slow->Wait());
    EXPECT_EQ(slow->Rec.Result, rrTimeout);
}

TEST_F(ConnectionTest, ReplyFromAnotherAddressIsIgnored) {
    FakeElementManager em{38, 39};
    ASSERT_TRUE(em.Bound);
    Request* a = RR(38, 1, 0);
    ASSERT_TRUE(Post({a}));
    auto d = em.Next();
    ASSERT_TRUE(d);
    ASSERT_EQ(d->Socket, 0u);
    const auto sent = Records(d->Data());

    // The status-2 reply comes from manager 39's socket and would complete a with a different
    // result if taken.
    em.Send(*d, RroDatagram({ReplyRecord(sent[0].W1, 2, {})}), 1);
    em.Send(*d, RroDatagram({ReplyRecord(sent[0].W1, 0, UnitReply(sent[0]))}), 0);
    ASSERT_TRUE(a->Wait());
    EXPECT_EQ(a->Rec.Result, rrOk) << "the reply from manager 39 was not taken";
}

TEST_F(ConnectionTest, MalformedRepliesHarmNothing) {
    CaptureDebug debug;
    FakeElementManager em{40};
    ASSERT_TRUE(em.Bound);
    Request* a = RR(40, 1, 0);
    a->Rec.RR.RData.fill(0xEE);
    ASSERT_TRUE(Post({a}));
    auto d = em.Next();
    ASSERT_TRUE(d);
    const RroRecord req = Records(d->Data())[0];
    const Bytes good = ReplyRecord(req.W1, 0, UnitReply(req, {7}));

    // A record with length 0 stops parsing, so the good record packed behind it is never reached.
    Bytes zeroLength{DatagramTypeRro, 0, 0};
    AppendLE16(zeroLength, req.W1);
    zeroLength.insert(zeroLength.end(), good.begin(), good.end());
    Bytes pastTheEnd{DatagramTypeRro};
    // A length of 40 runs past the datagram's end.
    AppendLE16(pastTheEnd, 40);
    AppendLE16(pastTheEnd, req.W1);
    pastTheEnd.insert(pastTheEnd.end(), {req.Ctl(), 'O', 0});
    Bytes oversized = RroDatagram({good});
    // One byte over UdpReceiveMax, so the whole datagram is dropped.
    oversized.resize(UdpReceiveMax + 1, 0);
    Bytes controlForRR{DatagramTypeControl};
    // A control datagram carrying the RR record's ID is not taken for that record.
    AppendLE16(controlForRR, req.Id());
    controlForRR.insert(controlForRR.end(), {0, 0, 0});
    // An ID different from the request's, whatever the request drew.
    const uint16_t otherId = req.Id() == 8 ? 16 : 8;

    const Bytes harmless[] = {
        {DatagramTypeRro}, {DatagramTypeRro, 5, 0, 0},
        zeroLength,        pastTheEnd,
        oversized,         {9, 1, 2, 3, 4, 5},
        controlForRR,      RroDatagram({ReplyRecord(otherId | 1, 0, UnitReply(req))}),
    };
    // If any of these had completed a, its result would be rrOk rather than the one checked below.
    for (const Bytes& bytes : harmless)
        em.Send(*d, bytes);
    // The unit's frame says 4 data bytes and brings 1.
    em.Send(*d, RroDatagram({ReplyRecord(req.W1, 0, {req.Ctl(), 'O', 4, 1})}));
    ASSERT_TRUE(a->Wait());
    EXPECT_EQ(a->Rec.Result, rrPacketTooShort);
    EXPECT_EQ(a->Rec.RR.RLen, 0);
    // The reply's data is not copied when too short, and the 0xEE fill is cleared.
    EXPECT_EQ(a->Rec.RR.RData[0], 0);
    EXPECT_TRUE(debug.Has("Unknow protocol type 9"));

    // Datagrams above the sending limit are still taken up to the receive limit.
    Request* b = RR(40, 1, 1);
    ASSERT_TRUE(Post({b}));
    auto db = em.Next();
    ASSERT_TRUE(db);
    const RroRecord reqB = Records(db->Data())[0];
    Bytes large = RroDatagram({ReplyRecord(reqB.W1, 0, UnitReply(reqB, {3}))});
    // Padded to 1500 bytes, within the receive limit, and still parsed.
    large.resize(1500, 0);
    em.Send(*db, large);
    ASSERT_TRUE(b->Wait());
    EXPECT_EQ(b->Rec.Result, rrOk);
    EXPECT_EQ(b->Rec.RR.RData[0], 3);
}

// A flood of datagrams of an unknown type writes ten lines, then one count
// line a minute; a sender that was never asked writes nothing.
TEST_F(ConnectionTest, UnknownDatagramTypesAreLoggedTenTimesThenCountedEachMinute) {
    CaptureDebug debug;
    FakeElementManager em{43, 45};
    ASSERT_TRUE(em.Bound);
    const Bytes unknown{9, 1, 2, 3};
    // One request to manager 43; before its answer, the stranger (45) and
    // the manager send datagrams of an unknown type. The answer travels
    // behind them, so once it is taken they were all handled.
    auto flood = [&](uint8_t addr, int fromStranger, int fromManager) {
        Request* r = RR(43, 1, addr);
        ASSERT_TRUE(Post({r}));
        auto d = em.Next();
        ASSERT_TRUE(d);
        for (int i = 0; i < fromStranger; ++i)
            em.Send(*d, unknown, 1);
        for (int i = 0; i < fromManager; ++i)
            em.Send(*d, unknown);
        // The echo goes out after the unknown datagrams, so its completion shows they were all
        // handled.
        em.Send(*d, EchoDatagram(Records(d->Data())));
        ASSERT_TRUE(r->Wait());
        EXPECT_EQ(r->Rec.Result, rrOk);
    };
    const std::string prefix = "Unknow protocol type";
    const std::vector<std::string> ten(10, "Unknow protocol type 9");

    // Five datagrams from the stranger are not counted; of 25 from the manager, 10 are written and
    // 15 counted.
    flood(0, 5, 25);
    EXPECT_EQ(debug.Starting(prefix), ten);

    Clock.Advance(59999);
    // At 59999 ms one more is counted silently: 16.
    flood(1, 0, 1);
    EXPECT_EQ(debug.Starting(prefix), ten) << "a count before the minute is up";

    Clock.Advance(1);
    // Once the minute is up, the first of the manager's two datagrams writes the count, 15 + 1 +
    // itself = 17; the second is counted toward the next line.
    flood(2, 3, 2);
    std::vector<std::string> lines = ten;
    lines.push_back("Unknow protocol type: 17 more datagrams in 60 s");
    EXPECT_EQ(debug.Starting(prefix), lines);

    // What was counted since is written when the thread stops.
    StopConnection();
    // The clock did not move after the last line, so the remaining one is reported over 0 s.
    lines.push_back("Unknow protocol type: 1 more datagrams in 0 s");
    EXPECT_EQ(debug.Starting(prefix), lines);
}

TEST_F(ConnectionTest, StoppingCompletesEveryRequestWithTransferBreak) {
    FakeElementManager em{41};
    ASSERT_TRUE(em.Bound);
    auto collector = std::make_shared<Collector>();
    Request* a = RR(41, 1, 0);
    Request* b = RR(41, 1, 1);
    Request* owned = RR(41, 1, 2);
    owned->Rec.Owner = collector.get();
    Request* c = Control(41, {1});
    // The three RR records share one datagram and the control request takes a second, so two
    // datagrams arrive.
    ASSERT_TRUE(Post({a, b, owned, c}));
    ASSERT_TRUE(em.Next());
    ASSERT_TRUE(em.Next());

    StopConnection();
    for (Request* r : {a, b, c}) {
        EXPECT_TRUE(r->Done.IsSet());
        EXPECT_EQ(r->Rec.Result, rrTransferBreak);
    }
    EXPECT_EQ(collector->Take(), &owned->Rec) << "an owned record goes back to its owner";
    EXPECT_EQ(owned->Rec.Result, rrTransferBreak);
    // The owned record goes to its owner, and its own event is left unset.
    EXPECT_FALSE(owned->Done.IsSet());

    Request* late = RR(41, 1, 3);
    // After the stop a post is refused and the record completes at once with a transfer break.
    EXPECT_FALSE(Post({late}));
    EXPECT_TRUE(late->Done.IsSet()) << "nobody would ever complete it";
    EXPECT_EQ(late->Rec.Result, rrTransferBreak);
    collector->Destroy();
}

// A reply datagram wakes each requester once: its owner gets every record
// it answered in one post, and records without an owner have their events
// set.
TEST_F(ConnectionTest, ARepliedDatagramGoesBackInOnePostPerOwner) {
    FakeElementManager em{48};
    ASSERT_TRUE(em.Bound);
    auto owner = std::make_shared<CountingOwner>();
    std::vector<Request*> rs;
    for (uint8_t i = 0; i < RecordsPerDatagram; ++i) {
        rs.push_back(RR(48, 1, i, {i}));
        // The first six records have an owner; the rest only have events.
        if (i < 6) rs.back()->Rec.Owner = owner.get();
    }
    ASSERT_TRUE(Post(rs));
    auto d = em.Next();
    ASSERT_TRUE(d);
    const auto records = Records(d->Data());
    ASSERT_EQ(records.size(), RecordsPerDatagram);
    em.Send(*d, EchoDatagram(records));

    // Exactly one post carrying all six owned records.
    EXPECT_EQ(owner->PostsFor(6), std::vector<size_t>{6});
    for (Request* r : rs) {
        if (!r->Rec.Owner) {
            EXPECT_TRUE(r->Wait());
        }
        EXPECT_EQ(r->Rec.Result, rrOk);
    }
    StopConnection();
    owner->Destroy();
}

TEST_F(ConnectionTest, RecordsThatCannotBeSentCompleteAtOnceWithoutAnId) {
    CaptureDebug debug;
    Request* otherKind = RR(45, 1, 0);
    // Kind 2 is neither RR nor control, so it completes with rrSubprotocolMismatch and a debug
    // line naming type 2.
    otherKind->Rec.Kind = 2;
    // Port 8 does not fit the three port bits of the ID word.
    Request* badPort = RR(45, 8, 0);
    Request* unresolved = RR(45, 1, 0);
    // Address 0 completes at once with rrSocketError.
    unresolved->Rec.Address = 0;
    ASSERT_TRUE(Post({otherKind, badPort, unresolved}));
    ASSERT_TRUE(otherKind->Wait());
    ASSERT_TRUE(badPort->Wait());
    ASSERT_TRUE(unresolved->Wait());
    EXPECT_EQ(otherKind->Rec.Result, rrSubprotocolMismatch);
    EXPECT_EQ(badPort->Rec.Result, rrSubprotocolMismatch);
    EXPECT_EQ(unresolved->Rec.Result, rrSocketError);
    EXPECT_TRUE(debug.Has("Unknow protocol type 2"));
    StopConnection();
    // None of the three drew an ID, so the pool is full after the stop.
    EXPECT_EQ(Con->FreeIdCount(), RequestIdCount);
}

// The socket refuses the datagram (a broadcast address without the
// broadcast option): every record packed into it completes with result 2,
// and their IDs are free again.
TEST_F(ConnectionTest, ASendFailureCompletesEveryRecordOfTheDatagramWithSocketError) {
    std::vector<Request*> rs;
    for (uint8_t i = 0; i < 3; ++i) {
        rs.push_back(RR(46, 1, 0x10 + i, {i}));
        // Sending to the broadcast address fails on this socket, so all three records, packed in
        // one datagram, fail together.
        rs.back()->Rec.Address = INADDR_BROADCAST;
    }
    ASSERT_TRUE(Post(rs));
    for (Request* r : rs) {
        ASSERT_TRUE(r->Wait());
        EXPECT_EQ(r->Rec.Result, rrSocketError);
    }
    StopConnection();
    // The failed records gave their IDs back.
    EXPECT_EQ(Con->FreeIdCount(), RequestIdCount);
}

TEST_F(ConnectionTest, RecordsWaitingForIdsGoOutAsRepliesFreeThem) {
    FakeElementManager em{42};
    ASSERT_TRUE(em.Bound);
    // Manager 43 has no listener: its requests stay pending and hold IDs.
    std::vector<Request*> silent;
    // These requests to a silent address keep their IDs until the stop, leaving one free ID.
    for (uint32_t i = 0; i < RequestIdCount - 1; ++i)
        silent.push_back(RR(43, 1, 0));
    std::vector<Request*> answered;
    for (uint8_t i = 0; i < 4; ++i)
        answered.push_back(RR(42, 1, i));
    std::vector<Request*> all;
    all.insert(all.end(), silent.begin(), silent.end());
    all.insert(all.end(), answered.begin(), answered.end());
    ASSERT_TRUE(Post(all));

    // Only the last free ID is left for manager 42, so its records go one by
    // one, each as soon as the previous reply gave its ID back.
    for (uint8_t i = 0; i < 4; ++i) {
        auto d = em.Next();
        ASSERT_TRUE(d);
        const auto sent = Records(d->Data());
        ASSERT_EQ(sent.size(), 1u);
        // The records go out in posted order, one per datagram.
        EXPECT_EQ(sent[0].Addr(), i);
        em.Send(*d, EchoDatagram(sent));
        ASSERT_TRUE(answered[i]->Wait());
        EXPECT_EQ(answered[i]->Rec.Result, rrOk);
    }

    StopConnection();
    for (const auto& r : silent) {
        ASSERT_TRUE(r->Done.IsSet());
        // The stop completes every still-pending record with a transfer break.
        ASSERT_EQ(r->Rec.Result, rrTransferBreak);
    }
}

TEST_F(ConnectionTest, MoreThanSixtyFourSocketsAreServed) {
    // 650 addresses need 65 sockets; the manager listens on a port of its own.
    std::vector<uint32_t> addresses;
    for (uint32_t i = 0; i < 650; ++i)
        addresses.push_back(0x7F000300u + (i / 250 << 8) + i % 250 + 1);
    uint16_t port = 0;
    FakeElementManager em(addresses, port);
    ASSERT_TRUE(em.Bound);
    std::vector<Request*> rs;
    for (uint32_t a : addresses) {
        // The host only builds the record; address and port are replaced just below.
        Request* r = RR(0, 1, 0);
        r->Rec.Address = htonl(a);
        r->Rec.PortBE = htons(port);
        rs.push_back(r);
    }
    ASSERT_TRUE(Post(rs));

    std::set<uint16_t> sourcePorts;
    for (size_t i = 0; i < addresses.size(); ++i) {
        auto d = em.Next();
        ASSERT_TRUE(d);
        sourcePorts.insert(d->FromPort());
        em.Send(*d, EchoDatagram(Records(d->Data())));
    }
    // 650 addresses at ten per socket need 65 sockets, each with its own source port.
    EXPECT_EQ(sourcePorts.size(), 65u);
    for (Request* r : rs) {
        ASSERT_TRUE(r->Wait());
        ASSERT_EQ(r->Rec.Result, rrOk);
    }
}

// The routines of the thread, on an object whose thread never runs.
class ConnectionTablesTest : public ::testing::Test {
protected:
    platform::ManualClock Clock;
    // Made with make_shared rather than New, so its thread never runs and the routines are called
    // directly.
    std::shared_ptr<TConnection> Con = std::make_shared<TConnection>(2000u, Clock);
    TRequestRecord Record;
};

TEST_F(ConnectionTablesTest, IdPoolHandsOutEveryIdOnceInRandomOrder) {
    std::vector<uint16_t> drawn;
    // AllocID gives 0 once the pool is empty, which ends the loop.
    while (uint16_t id = Con->AllocID())
        drawn.push_back(id);
    ASSERT_EQ(drawn.size(), RequestIdCount);
    EXPECT_EQ(Con->FreeIdCount(), 0u);
    EXPECT_FALSE(std::is_sorted(drawn.begin(), drawn.end()));
    std::sort(drawn.begin(), drawn.end());
    for (uint32_t i = 0; i < RequestIdCount; ++i)
        ASSERT_EQ(drawn[i], 8 * (i + 1));
}

TEST_F(ConnectionTablesTest, PendingTableFindsTakesAndReturnsIds) {
    while (Con->AllocID()) {
    }
    ASSERT_TRUE(Con->AddPending(65528, &Record, 5000, Loop(20)));
    EXPECT_EQ(Con->AddPending(65528, &Record, 5000, Loop(20)), nullptr) << "already pending";
    EXPECT_EQ(Con->AddPending(12, &Record, 5000, Loop(20)), nullptr) << "not a request ID";
    // A duplicate, an ID that is not a multiple of 8, and 0 are each refused with a null result.
    EXPECT_EQ(Con->AddPending(0, &Record, 5000, Loop(20)), nullptr);
    ASSERT_TRUE(Con->FindPending(65528));
    EXPECT_EQ(Con->FindPending(65528)->Destination, Loop(20));
    EXPECT_EQ(Con->FindPending(65529), nullptr);
    EXPECT_EQ(Con->FindPending(8), nullptr);

    EXPECT_EQ(Con->TakePending(65528), &Record);
    EXPECT_EQ(Con->TakePending(65528), nullptr);
    // The pool was empty, so the ID given back is the next one drawn.
    EXPECT_EQ(Con->AllocID(), 65528) << "given back at once";
}

TEST_F(ConnectionTablesTest, AnIdThatWasNeverDrawnDoesNotOverfillThePool) {
    ASSERT_EQ(Con->FreeIdCount(), RequestIdCount);
    ASSERT_TRUE(Con->AddPending(64, &Record, 5000, Loop(20)));
    EXPECT_EQ(Con->TakePending(64), &Record);
    // Taking an ID that was never drawn does not add a second copy, so the count stays at
    // RequestIdCount.
    EXPECT_EQ(Con->FreeIdCount(), RequestIdCount);
}

TEST_F(ConnectionTablesTest, TimedOutIdRestsOneUdpTimeout) {
    while (Con->AllocID()) {
    }
    ASSERT_TRUE(Con->AddPending(64, &Record, 5000, Loop(20)));
    // The true argument marks a timeout: the ID rests 2000 ms, the UDP timeout passed to the
    // constructor.
    EXPECT_EQ(Con->TakePending(64, true), &Record);
    EXPECT_EQ(Con->AllocID(), 0);
    Clock.Advance(1999);
    EXPECT_EQ(Con->AllocID(), 0);
    Clock.Advance(1);
    EXPECT_EQ(Con->AllocID(), 64);
}

TEST_F(ConnectionTablesTest, CompleteSignalsTheEventOrPostsToTheOwner) {
    platform::Event done;
    Record.Event = &done;
    // A clock value above 32 bits: DoneTick keeps only the low word, 5.
    Clock.Set(0x1'0000'0005ull);
    Con->Complete(&Record, rrCrcError);
    EXPECT_TRUE(done.IsSet());
    EXPECT_EQ(Record.Result, rrCrcError);
    EXPECT_EQ(Record.DoneTick, 5u) << "the low 32 bits of the clock";

    auto owner = std::make_shared<Collector>();
    TRequestRecord owned;
    owned.Owner = owner.get();
    owned.Event = &done;
    done.Reset();
    // With an owner the record is posted to it, and its event stays unset.
    Con->Complete(&owned, rrOk);
    EXPECT_EQ(owner->Take(), &owned);
    EXPECT_FALSE(done.IsSet());
    owner->Destroy();
}

TEST_F(ConnectionTablesTest, CompleteIdsFinishesEachPendingRecord) {
    platform::Event e1, e2;
    TRequestRecord r2;
    Record.Event = &e1;
    r2.Event = &e2;
    const uint16_t id1 = Con->AllocID();
    const uint16_t id2 = Con->AllocID();
    Con->AddPending(id1, &Record, 5000, Loop(20));
    Con->AddPending(id2, &r2, 5000, Loop(20));
    // ID 24 was never added and is skipped; both real records complete and their IDs return.
    const uint16_t ids[] = {id1, id2, 24};
    Con->CompleteIDs(ids, rrSocketError);
    EXPECT_TRUE(e1.IsSet() && e2.IsSet());
    EXPECT_EQ(r2.Result, rrSocketError);
    EXPECT_EQ(Con->FreeIdCount(), RequestIdCount);
}

TEST(ReplySource, OnlyTheRequestedAddressOrLoopbackForLocalhost) {
    struct Case {
        uint32_t destination, source;
        bool accepted;
    };
    const Case cases[] = {
        {Loop(20), Loop(20), true},     {Loop(20), Loop(21), false},
        {Loop(20), Loop(1), false},     {Loop(1), Loop(1), true},
        {Loop(1), Loop(77), true},      {Loop(1), 0x7FFFFFFE, true},
        {Loop(1), 0x0A000001, false},   {0x0A000005, 0x0A000006, false},
        {0x0A000005, 0x0A000005, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TConnection::ReplySourceAccepted(c.destination, c.source), c.accepted)
            << std::hex << c.destination << " <- " << c.source;
}

TEST(ConnectionModule, InitializeCreatesAndFinalizeRemovesTheThread) {
    ASSERT_TRUE(ConnectionInitialize(2000));
    ASSERT_TRUE(Connection);
    EXPECT_EQ(Connection->Name(), "Connection");
    TRequestRecord record;
    platform::Event done;
    record.Event = &done;
    record.Kind = RequestKindRR;
    // A record with address 0 completes at once, so the wait shows the thread is running.
    ASSERT_TRUE(Connection->PostItems({static_cast<void*>(&record)}));
    ASSERT_TRUE(done.Wait(WaitMs)) << "address 0 completes at once";
    ConnectionFinalize();
    // Finalize stops the thread and clears the global pointer.
    EXPECT_FALSE(Connection);
}

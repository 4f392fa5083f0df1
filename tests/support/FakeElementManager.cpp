// The scripted element manager's site (its own commands, its event ring and
// the relay to its units) and the UDP server that frames requests and
// replies. The server's thread enters Site only under the site's Lock; the
// datagram count is atomic for the tests that read it while it runs.

#include "FakeElementManager.h"

#include "LoopbackLease.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fakeem {

namespace {

// AddSite binds every site to this port, so sites differ only by their loopback address.
constexpr uint16_t ManagerPort = 7777;
// An RR record whose port field (the low three bits of w1) is 7 goes to the manager's own commands
// in Manager instead of to a unit.
constexpr uint8_t ManagerRRPort = 7;
// When ManagerError is set, every counted RR request is answered with this status. ReplyRecord
// places the status at bit 10 and up of the record's first word and sends no frame with it.
constexpr uint8_t ManagerFault = 63;
// HandleRR starts a new reply datagram whenever adding the next record would take the current one
// past this many bytes.
constexpr size_t MaxReplyDatagram = 1400;
// Each 'A' request gets at most this many ring bytes back. The reply carries the pointer after
// them, so the reader continues from that pointer.
constexpr size_t EventChunk = 243;

// A control datagram: [0][four header bytes][body]; the reply repeats the
// header.
void HandleControl(Site& site, const uint8_t* d, size_t n, std::vector<Bytes>& replies) {
    // The body starts after the type byte and the four header bytes. Handle only calls this when n
    // >= 6, so the body holds at least one byte.
    auto reply = site.Control(d + 5, n - 5);
    if (!reply) return;
    // The reply copies the leading 0 and the request's four header bytes, then appends the site's
    // reply data.
    Bytes out(d, d + 5);
    out.insert(out.end(), reply->begin(), reply->end());
    replies.push_back(std::move(out));
}

// One reply record: [length | status << 10][w1][frame of the answer].
Bytes ReplyRecord(const Answer& answer, const uint8_t* frame, uint16_t w1) {
    // A non-zero status carries no frame, only the two words. With status 0 the frame is: the
    // request's high nibble of frame[1] joined to the answer's nibble, then the asked command
    // unless the answer names another, then the data length and the data.
    Bytes rec;
    if (answer.Status == 0) {
        rec.push_back(static_cast<uint8_t>((frame[1] & 0xF0) | answer.Nibble));
        rec.push_back(answer.Command.value_or(frame[2]));
        rec.push_back(static_cast<uint8_t>(answer.Data.size()));
        rec.insert(rec.end(), answer.Data.begin(), answer.Data.end());
    }
    Bytes out;
    // The length counts the two words' own four bytes, as the request's w0 does. Example: status 0
    // with 3 data bytes gives a 6-byte frame and w0 = 10. Status 63 with no frame gives w0 = 4 |
    // 63 << 10 = 0xFC04.
    PutLe16(out, static_cast<uint16_t>((rec.size() + 4) | answer.Status << 10));
    PutLe16(out, w1);
    out.insert(out.end(), rec.begin(), rec.end());
    return out;
}

// A Responder, when set, replaces the script for every record and sees the frame cut to its
// declared length. Otherwise the frame is read as address frame[0], command frame[2], data length
// frame[3], with data from frame + 4.
std::optional<Answer> RecordAnswer(Site& site, uint8_t port, const uint8_t* frame, size_t len) {
    if (site.Responder) return site.Responder(port, Bytes(frame, frame + len));
    return site.RR(port, frame[0], frame[2], frame + 4, frame[3]);
}

// An RR datagram: [1] then records [w0: length][w1: id | port][frame].
// Records answered as held go into held, one datagram.
void HandleRR(Site& site, const uint8_t* d, size_t n, std::vector<Bytes>& replies, Bytes& held) {
    // Both the reply and the held datagram start with the type byte 1. A datagram holding only
    // that byte is never sent: this is checked here and, for held, in Drain.
    Bytes out{1};
    held.assign(1, 1);
    size_t off = 1;
    while (off + 4 <= n) {
        const uint16_t w0 = Le16(d + off);
        const uint16_t w1 = Le16(d + off + 2);
        // The low 10 bits of w0 give the record's length, including w0 and w1. A record shorter
        // than 8 bytes (the header plus four frame bytes), or one running past the datagram, ends
        // the walk and drops every record after it.
        const size_t len = w0 & 0x3FF;
        if (len < 8 || off + len > n) break;
        const uint8_t* frame = d + off + 4;
        const size_t frameLen = len - 4;
        // off moves on before the checks below, so a skipped record still lets the walk reach the
        // next one.
        off += len;
        const uint8_t flen = frame[3];
        // frame[3] is the data length. A frame whose data runs past its record gets no reply.
        // Example: w0 = 10 leaves a 6-byte frame, so frame[3] may be at most 2.
        if (4u + flen > frameLen) continue;
        auto answer = RecordAnswer(site, static_cast<uint8_t>(w1 & 7), frame, 4u + flen);
        if (!answer) continue;
        const Bytes rec = ReplyRecord(*answer, frame, w1);
        // Held records are gathered into one separate datagram. Drain queues it until ReleaseHeld
        // sends it.
        if (answer->Held) {
            held.insert(held.end(), rec.begin(), rec.end());
            continue;
        }
        if (out.size() + rec.size() > MaxReplyDatagram) {
            replies.push_back(out);
            out.assign(1, 1);
        }
        out.insert(out.end(), rec.begin(), rec.end());
    }
    if (out.size() > 1) replies.push_back(std::move(out));
}

// Every datagram is counted and shown to OnDatagram before its type is checked, so silenced and
// malformed datagrams count too. Type 0 needs six bytes so that its body is not empty, type 1
// needs five, and any other type gets no reply.
void Handle(Site& site, const uint8_t* d, size_t n, std::vector<Bytes>& replies, Bytes& held) {
    ++site.Datagrams;
    if (site.OnDatagram) site.OnDatagram(Bytes(d, d + n));
    if (n >= 6 && d[0] == 0) return HandleControl(site, d, n, replies);
    if (n >= 5 && d[0] == 1) HandleRR(site, d, n, replies, held);
}

} // namespace

// WritePointer keeps the lap in its top byte and the offset in its low 24 bits. A frame that ends
// before the ring's end is copied whole. One that reaches or crosses the end is split, and the
// pointer moves to the next lap. Example: RingSize 16, offset 14, 4 bytes: two bytes go to 14..15,
// two go to 0..1, and the pointer becomes the next lap << 24 | 2.
void Site::StoreFrame(const Bytes& frame) {
    uint32_t o = WritePointer & 0xFFFFFF;
    const uint32_t n = static_cast<uint32_t>(frame.size());
    if (o + n < RingSize) {
        std::copy(frame.begin(), frame.end(), Ring.begin() + o);
        WritePointer += n;
        return;
    }
    const uint32_t first = RingSize - o;
    std::copy(frame.begin(), frame.begin() + first, Ring.begin() + o);
    std::copy(frame.begin() + first, frame.end(), Ring.begin());
    WritePointer = NextLap(WritePointer >> 24) << 24 | (n - first);
}

// Body byte 0 means login and byte 1 means logout; any other value gets no answer. A logout always
// answers with result byte 1.
std::optional<Bytes> Site::Control(const uint8_t* body, size_t len) {
    if (Silent || len == 0) return std::nullopt;
    Bytes reply;
    if (body[0] == 1) {
        ++Logouts;
        LoggedIn = false;
        reply.push_back(1);
        return reply;
    }
    if (body[0] != 0) return std::nullopt;
    ++Logins;
    std::string user, password;
    size_t i = 1;
    // The user and the password are NUL-terminated, and the ++i below skips the user's terminator.
    // A body that ends early gives shorter strings rather than failing.
    while (i < len && body[i])
        user.push_back(static_cast<char>(body[i++]));
    ++i;
    while (i < len && body[i])
        password.push_back(static_cast<char>(body[i++]));
    LastUser = user;
    // The result is 2 when the user differs and 3 when only the password differs.
    uint8_t result = user != User ? 2 : password != Password ? 3 : 0;
    // A forced result replaces the checked one, so LoggedIn and Rights follow the forced value.
    // The login is counted and LastUser recorded either way.
    if (ForcedLoginResult) result = *ForcedLoginResult;
    reply.push_back(result);
    if (result == 0) {
        LoggedIn = true;
        PutLe32(reply, Rights);
    }
    // Result 4 carries the six Holder bytes, but only when Holder is set.
    if (result == 4 && Holder) reply.insert(reply.end(), Holder->begin(), Holder->end());
    return reply;
}

std::optional<Answer> Site::RR(uint8_t port, uint8_t addr, uint8_t cmd, const uint8_t* data,
                               size_t len) {
    // Silent and MuteRR requests are neither counted nor answered. MuteRunning lets through only
    // the manager's 'O' and 't' at port 7.
    if (Silent || MuteRR) return std::nullopt;
    if (MuteRunning && !(port == ManagerRRPort && (cmd == 'O' || cmd == 't'))) return std::nullopt;
    // The counters are bumped before the ManagerError check, so faulted requests are still
    // counted.
    ++RRRequests;
    ++Commands[cmd];
    if (ManagerError) return Answer{ManagerFault, 0, {}, {}};
    if (port == ManagerRRPort) return Manager(cmd, data, len);
    // A 'P' read is recorded before the unit lookup, so a read sent to a missing unit still
    // appears in Reads. OnRead runs only for a unit that is found, and it runs with Lock held.
    if (cmd == 'P') Reads.push_back({port, addr, Bytes(data, data + len)});
    auto it = Units.find({port, addr});
    // A missing or silent unit is answered with status 1 and no frame.
    if (it == Units.end() || it->second.Silent) return Answer{1, 0, {}, {}};
    if (cmd == 'P' && OnRead) OnRead(Reads.back());
    return UnitAnswer(it->second, addr, cmd, data, len);
}

std::optional<Answer> Site::Manager(uint8_t cmd, const uint8_t* data, size_t len) {
    switch (cmd) {
    case 'O':
        // An 'O' whose first data byte is 1 returns the ring information; any other 'O' returns
        // the identity.
        return DataAnswer(len >= 1 && data[0] == 1 ? RingInfo() : Identity());
    case 't':
        ++SetTimes;
        return Answer{};
    case 'N':
        // data[1] is the shelf and data[2] the half. A request for shelf 1, half 0 marks the start
        // of a scan.
        if (len != 3) return UnknownCommandAnswer();
        if (data[1] == 1 && data[2] == 0) ScanTimes.push_back(std::chrono::steady_clock::now());
        return DataAnswer(Scan(data[1], data[2]));
    case 'A':
        if (len != 4) return UnknownCommandAnswer();
        // The four data bytes are the little-endian read pointer. It is recorded before it is
        // answered.
        EventReads.push_back(Le32(data));
        return DataAnswer(ReadEvents(Le32(data)));
    default:
        return UnknownCommandAnswer();
    }
}

Bytes Site::Identity() const {
    Bytes r;
    r.push_back(EmSlot);
    PutText(r, EmName, 12);
    PutLe16(r, EmFwDate);
    PutLe16(r, 0);
    PutText(r, "fake manager", 24);
    PutLe32(r, 77);
    PutLe16(r, EmFwChk);
    return r;
}

Bytes Site::RingInfo() const {
    Bytes r;
    PutLe16(r, EmStatus);
    PutLe16(r, 0);
    PutLe32(r, 16);
    PutLe32(r, 0);
    PutLe32(r, 0);
    PutLe32(r, 100);
    PutLe32(r, 1700000000);
    PutLe32(r, 0);
    PutLe32(r, TimeOffset);
    PutLe32(r, UtcClock);
    // The reply ends with the ring size and the current write pointer, so a reader can start its
    // 'A' reads from there.
    PutLe32(r, RingSize);
    PutLe32(r, WritePointer);
    r.push_back(255);
    r.push_back(0);
    return r;
}

// The status words of one half of a shelf: 112 slots; empty for a shelf
// without units.
Bytes Site::Scan(uint8_t shelf, uint8_t half) const {
    const bool any = std::any_of(Units.begin(), Units.end(),
                                 [shelf](const auto& u) { return u.first.first == shelf; });
    if (!any) return {};
    Bytes r;
    for (int k = 0; k < 112; ++k) {
        // The 112 slots form 8 groups of 14. Groups start 16 apart, numbering begins at 1, and
        // half 1 adds 128. Example: half 0, k = 15 gives 16 + 1 + 1 = 18, and half 1, k = 0 gives
        // 129. Missing slots read 0xFFFF.
        const int slot = (k / 14) * 16 + half * 128 + k % 14 + 1;
        auto it = Units.find({shelf, slot});
        PutLe16(r, it == Units.end() ? 0xFFFF : it->second.Status);
    }
    return r;
}

// The bytes from the asked pointer on, at most one chunk; a pointer outside
// the ring's last lap starts at the oldest byte kept.
Bytes Site::ReadEvents(uint32_t r) const {
    Bytes out;
    // The reply is: the status word, a zero word, the pointer after the bytes returned, the
    // pointer they start at, then the bytes. Equal pointers return no bytes.
    PutLe16(out, EmStatus);
    PutLe16(out, 0);
    const uint32_t w = WritePointer;
    if (r == w) {
        PutLe32(out, w);
        PutLe32(out, w);
        return out;
    }
    // Laps after 255 go back to 128 (see NextLap), so a reader that seems ahead of a writer in
    // laps 128..255 is shifted by 128. Example: writer at lap 128, reader at lap 255 gives d =
    // -127 + 128 = 1.
    int64_t d = static_cast<int64_t>(w >> 24) - static_cast<int64_t>(r >> 24);
    if ((w >> 24) >= 128 && d < 0) d += 128;
    const int64_t distance = d * RingSize + (w & 0xFFFFFF) - static_cast<int64_t>(r & 0xFFFFFF);
    // A distance outside 0..RingSize means the reader is ahead of the writer or more than a lap
    // behind. It then restarts at the writer's offset one lap back. On lap 0 nothing has been
    // overwritten, so it restarts at 0. Lap 128's previous lap is 255.
    if (distance < 0 || distance > RingSize) {
        const uint32_t lap = w >> 24;
        if (lap == 0)
            r = 0;
        else if (lap == 128)
            r = 255u << 24 | (w & 0xFFFFFF);
        else
            r = (lap - 1) << 24 | (w & 0xFFFFFF);
    }
    const uint32_t start = r;
    Bytes bytes;
    while (r != w && bytes.size() < EventChunk) {
        uint32_t off = r & 0xFFFFFF;
        bytes.push_back(Ring[off]);
        ++off;
        // Reaching the ring's end moves to offset 0 of the next lap, as StoreFrame does.
        r = off == RingSize ? NextLap(r >> 24) << 24 : (r & 0xFF000000u) | off;
    }
    PutLe32(out, r);
    PutLe32(out, start);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// The socket is non-blocking so that Drain can read until recvfrom fails. Run builds its poll list
// from Endpoints only once, so a site added after Start is never polled.
std::shared_ptr<Site> Server::AddSite(uint32_t address, uint32_t ringSize) {
    auto site = std::make_shared<Site>(ringSize);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ManagerPort);
    sa.sin_addr.s_addr = htonl(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        const std::string why = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("bind 127.x.x.x:7777: " + why);
    }
    Endpoints.push_back({fd, site});
    return site;
}

std::shared_ptr<Site> Server::AddSite(const LoopbackLease& lease, uint32_t ringSize) {
    return AddSite(lease.HostOrder(), ringSize);
}

void Server::Start() {
    // Stop writes to this eventfd to wake the poll in Run.
    StopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Thread = std::thread([this] { Run(); });
}

// The thread is joined before the sockets are closed, and held replies are dropped unsent. A
// second call finds no thread and StopFd at -1, so it only clears empty lists.
void Server::Stop() {
    if (Thread.joinable()) {
        uint64_t one = 1;
        (void)!::write(StopFd, &one, sizeof one);
        Thread.join();
    }
    for (auto& e : Endpoints)
        ::close(e.Fd);
    Endpoints.clear();
    {
        std::lock_guard<std::mutex> guard(HeldLock);
        Held.clear();
    }
    if (StopFd >= 0) ::close(StopFd);
    StopFd = -1;
}

void Server::ReleaseHeld() {
    std::vector<HeldReply> held;
    {
        std::lock_guard<std::mutex> guard(HeldLock);
        // Held is swapped out under the lock and sent after the lock is released, so Drain can
        // queue new held replies in the meantime.
        held.swap(Held);
    }
    for (const HeldReply& h : held)
        ::sendto(h.Fd, h.Datagram.data(), h.Datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&h.To), sizeof h.To);
}

void Server::Run() {
    std::vector<pollfd> fds;
    for (auto& e : Endpoints)
        fds.push_back({e.Fd, POLLIN, 0});
    // The stop descriptor comes last, so fds[i] matches Endpoints[i] for every i before it. The
    // 1000 ms poll timeout only loops again, while a poll error other than EINTR ends the thread.
    fds.push_back({StopFd, POLLIN, 0});
    for (;;) {
        if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return;
        if (fds.back().revents) return;
        for (size_t i = 0; i + 1 < fds.size(); ++i)
            if (fds[i].revents & POLLIN) Drain(Endpoints[i]);
    }
}

void Server::Drain(Endpoint& e) {
    uint8_t buf[2048];
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            ::recvfrom(e.Fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        // The socket is non-blocking, so the loop ends once the queue is empty.
        if (n <= 0) return;
        ++DatagramCount;
        std::vector<Bytes> replies;
        Bytes held;
        {
            // Handle runs under the site's Lock, but the replies are sent after it is released. A
            // held datagram is queued under HeldLock with its sender's address, for ReleaseHeld.
            std::lock_guard<std::mutex> guard(e.SiteRef->Lock);
            Handle(*e.SiteRef, buf, static_cast<size_t>(n), replies, held);
        }
        if (held.size() > 1) {
            std::lock_guard<std::mutex> guard(HeldLock);
            Held.push_back({e.Fd, from, std::move(held)});
        }
        for (const Bytes& r : replies)
            ::sendto(e.Fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
}

} // namespace fakeem

/*
 * Exercises the command sender against a scripted element manager over loopback UDP. A FakeManager
 * on a leased 127.0.0.n address records every RR record it receives and answers each one through a
 * per-test responder. Each test builds a host, unit and sub-device in the fixture and points the
 * host at the fake's address, then checks both the sender's return values and the exact records on
 * the wire. Requests to the unit go out as direct frames, while requests to the sub-device are
 * wrapped in RoutedCommand records, and routed session commands are followed by polls. Start must
 * run before any send, and TearDown stops the connection and puts the global UDP time-out back.
 */
#include "CommandSender.h"

#include "Event.h"
#include "FakeElementManager.h"
#include "LoopbackLease.h"
#include "MStruct.h"
#include "connection.h"
#include "datatree.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Blocks = std::vector<Bytes>;

// Upper bound on every wait the tests make on the fake or on a sender's future, so a hung request
// fails the test instead of stalling it.
constexpr auto WaitLimit = std::chrono::milliseconds(5000);

// 127.0.0.n in network order, as a host node holds it.
uint32_t LoopAddress(int n) {
    return htonl(0x7F000000u | static_cast<uint32_t>(n));
}

// Reads a little-endian 16-bit value, so bytes {0x0A, 0x02} at `at` give 0x020A.
uint16_t LE16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// One RR record of a request datagram as the element manager sees it: a
// direct frame [addr][ctl][cmd][len][data].
struct Rro {
    // Second header word of the record, of which only the low three bits, the port, are used here.
    uint16_t W1 = 0;
    Bytes Frame;
    uint8_t Port() const { return W1 & 7; }
    uint8_t Addr() const { return Frame[0]; }
    uint8_t Ctl() const { return Frame[1]; }
    uint8_t Cmd() const { return Frame[2]; }
    // Data starts after the four frame header bytes; ParseRecords only builds frames of at least
    // four bytes.
    Bytes Data() const { return Bytes(Frame.begin() + 4, Frame.end()); }
};

// Walks the records of an RR datagram after its single type byte. Each record starts with a length
// word whose low ten bits count the whole record, header included, followed by W1 and then the
// frame. A record of length 10 at offset 1 yields a 6-byte frame with two data bytes, and the next
// record starts at offset 11. A length under 8, which could not hold the frame header, or a length
// running past the end stops the walk and keeps what was already parsed.
std::vector<Rro> ParseRecords(const Bytes& d) {
    std::vector<Rro> out;
    for (size_t at = 1; at + 4 <= d.size();) {
        const size_t len = LE16(d, at) & 0x3FF;
        if (len < 8 || at + len > d.size()) break;
        out.push_back({LE16(d, at + 2), Bytes(d.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                              d.begin() + static_cast<std::ptrdiff_t>(at + len))});
        at += len;
    }
    return out;
}

// How the fake answers one record.
struct Answer {
    // Reply answers at once. Silent sends nothing, so the sender sees a time-out. Hold makes the
    // server keep the answer until ReleaseHeld.
    enum TWay { Reply, Silent, Hold } Way = Reply;
    uint8_t Status = 0; // status of the reply record (1: the unit did not answer)
    Bytes Data;         // the unit's reply data
};
using Responder = std::function<Answer(const Rro&)>;

// A scripted element manager on port 7777 of a loopback address leased for
// n whose site answers every RR record through the test's responder. Held
// answers wait for ReleaseHeld.
class FakeManager {
public:
    // If the lease's address cannot be bound, AddSite throws and construction stops with Bound
    // false, no callbacks and no started server; every test asserts Bound before use.
    FakeManager(int n, Responder responder) : Lease(n), Respond(std::move(responder)) {
        try {
            Site = Server.AddSite(Lease);
        } catch (const std::runtime_error&) {
            return;
        }
        Bound = true;
        // Both callbacks capture this, so a FakeManager must stay in place while its server runs.
        Site->OnDatagram = [this](const Bytes& datagram) { Record(datagram); };
        Site->Responder = [this](uint8_t port, const Bytes& frame) { return Reply(port, frame); };
        Server.Start();
    }

    bool Bound = false;

    // The address it serves, in network order.
    uint32_t Address() const { return Lease.NetOrder(); }

    // Returns a copy taken under the lock, one inner vector per datagram in arrival order, so
    // tests can check how records were grouped.
    std::vector<std::vector<Rro>> Datagrams() const {
        std::lock_guard<std::mutex> guard(M);
        return Received;
    }
    std::vector<Rro> Records() const {
        std::vector<Rro> all;
        for (const auto& datagram : Datagrams())
            all.insert(all.end(), datagram.begin(), datagram.end());
        return all;
    }
    // Counts records, not datagrams, and returns false once WaitLimit passes.
    bool WaitForRecords(size_t count) {
        std::unique_lock<std::mutex> lock(M);
        return Changed.wait_for(lock, WaitLimit, [&] { return RecordCount >= count; });
    }
    void ReleaseHeld() { Server.ReleaseHeld(); }

private:
    // Recorded before the answer goes out, so a sender that got its answer
    // finds its request here.
    void Record(const Bytes& datagram) {
        // Datagrams of any other type are ignored.
        if (datagram.empty() || datagram[0] != DatagramTypeRro) return;
        const std::vector<Rro> records = ParseRecords(datagram);
        {
            std::lock_guard<std::mutex> guard(M);
            Received.push_back(records);
            RecordCount += records.size();
        }
        // Notified after the lock is released, so a woken waiter does not block on it straight
        // away.
        Changed.notify_all();
    }

    // Runs the test's responder on the server's thread for each record. Silent maps to no answer
    // at all; anything else becomes an answer with the scripted status and data.
    std::optional<fakeem::Answer> Reply(uint8_t port, const Bytes& frame) {
        const Answer answer = Respond(Rro{port, frame});
        if (answer.Way == Answer::Silent) return std::nullopt;
        fakeem::Answer reply{answer.Status, 0, answer.Data, {}};
        reply.Held = answer.Way == Answer::Hold;
        return reply;
    }

    LoopbackLease Lease;
    Responder Respond;
    mutable std::mutex M;
    std::condition_variable Changed;
    std::vector<std::vector<Rro>> Received;
    size_t RecordCount = 0;
    // Declared after the state their callbacks use, so Server and Site are destroyed before the
    // mutex, the records and the responder.
    fakeem::Server Server;
    std::shared_ptr<fakeem::Site> Site;
};

// Completion polls carry only the sub-device's system number; a routed command carries the number
// plus the command byte, so its data is never one byte long.
bool IsPoll(const Rro& r) {
    return r.Cmd() == RoutedCommand && r.Data().size() == 1;
}

// A host at 127.0.0.n with a unit on shelf 3 (slot byte 0x25) and one
// sub-device of that unit, and a real Connection thread.
class CommandSenderTest : public ::testing::Test {
protected:
    static constexpr uint8_t Shelf = 3;
    // Every request's frame address must show this byte, whether it targets the unit or its
    // sub-device.
    static constexpr uint8_t SlotByte = 0x25;
    // First data byte of every routed frame.
    static constexpr uint8_t SysNo = 4;

    // Config.UdpTimeout is global and Start changes it, so it is saved here and put back after
    // each test.
    void SetUp() override { SavedTimeout = Config.UdpTimeout; }
    void TearDown() override {
        ConnectionFinalize();
        Config.UdpTimeout = SavedTimeout;
    }

    // address: the element manager's, in network order.
    void Start(uint32_t address, uint32_t udpTimeout = 2000) {
        // InitRequest copies Config.UdpTimeout into each record, as the first test shows, so this
        // keeps it equal to the time-out the connection starts with.
        Config.UdpTimeout = udpTimeout;
        ASSERT_TRUE(ConnectionInitialize(udpTimeout));
        BuildRack(address);
    }

    // The host's IPv4 address is where every request of the unit and its sub-device goes. The
    // sub-device gets only a system number and takes its address and shelf from its parents.
    void BuildRack(uint32_t address) {
        Tree = MakeTreeContext();
        Host = TNodeBase::New<THostNode>(Tree);
        Host->IPv4 = address;
        Device = TNodeBase::New<TDeviceNode>(Tree);
        ASSERT_TRUE(Host->AddChild(Device));
        Device->SetShelf(Shelf);
        Device->SetSlot(SlotByte);
        Sub = TNodeBase::New<TSubDeviceNode>(Tree);
        ASSERT_TRUE(Device->AddChild(Sub));
        Sub->SetSysNo(SysNo);
    }

    // Every request reaches the unit's slot on its shelf.
    void ExpectAddressed(const std::vector<Rro>& records) {
        for (const Rro& r : records) {
            EXPECT_EQ(r.Port(), Shelf);
            EXPECT_EQ(r.Addr(), SlotByte);
        }
    }

    uint32_t SavedTimeout = 0;
    std::shared_ptr<TTreeContext> Tree;
    std::shared_ptr<THostNode> Host;
    std::shared_ptr<TDeviceNode> Device;
    std::shared_ptr<TSubDeviceNode> Sub;
};

// InitRequest resets a dirty record: the posted flag, result, control length and reply data are
// cleared. Family, port 7777, the host address, the shelf port and the time-out are filled in from
// the rack and Config. This holds for both the unit and the sub-device.
TEST_F(CommandSenderTest, InitRequestZeroesAndAddressesTheRecord) {
    BuildRack(LoopAddress(101));
    Config.UdpTimeout = 1234;
    for (TDeviceNodeBase* node :
         {static_cast<TDeviceNodeBase*>(Device.get()), static_cast<TDeviceNodeBase*>(Sub.get())}) {
        SCOPED_TRACE(node->GetKind());
        TRequestRecord r;
        r.Posted = 1;
        r.Result = rrCrcError;
        r.Control.Len = 5;
        r.RR.RLen = 7;
        r.RR.RData[0] = 0xAA;
        InitRequest(*node, r);
        EXPECT_EQ(r.Family, AF_INET);
        // PortBE is checked byte by byte: 7777 is 0x1E61, so network order puts 0x1E first.
        const auto* port = reinterpret_cast<const uint8_t*>(&r.PortBE);
        EXPECT_EQ(port[0], 0x1E); // 7777, network order
        EXPECT_EQ(port[1], 0x61);
        EXPECT_EQ(r.Address, LoopAddress(101));
        EXPECT_EQ(r.Posted, 0);
        EXPECT_EQ(r.Timeout, 1234u);
        EXPECT_EQ(r.Owner, nullptr);
        EXPECT_EQ(r.Result, rrOk);
        EXPECT_EQ(r.Port, Shelf);
        EXPECT_EQ(r.Kind, RequestKindRR);
        EXPECT_EQ(r.Control.Len, 0);
        EXPECT_EQ(r.RR.RLen, 0);
        EXPECT_EQ(r.RR.RData[0], 0);
        ASSERT_NE(r.Event, nullptr);
        EXPECT_FALSE(r.Event->IsSet());
        CloseRequest(r);
        // CloseRequest releases the event and leaves the pointer null.
        EXPECT_EQ(r.Event, nullptr);
    }
}

// A direct command succeeds only when the reply has status 0 and exactly two data bytes, and then
// the first byte becomes the reply. Any other status or length gives 1.
TEST_F(CommandSenderTest, DirectCommandTakesTheReplyByteOnlyFromTwoDataBytes) {
    std::mutex m;
    Answer next;
    // The responder runs on the server thread while the loop below changes next, so both sides
    // take m.
    FakeManager fake(102, [&](const Rro&) {
        std::lock_guard<std::mutex> guard(m);
        return next;
    });
    ASSERT_TRUE(fake.Bound);
    Start(fake.Address());

    struct Case {
        uint8_t Status;
        Bytes Data;
        uint8_t Result;
        uint8_t Reply;
    };
    const Case cases[] = {
        {0, {0x11, 0x22}, 0, 0x11},
        {0, {0x11}, 1, 0},
        {0, {0x11, 0x22, 0x33}, 1, 0},
        {0, {}, 1, 0},
        {1, {}, 1, 0},
        {2, {0x11, 0x22}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "status " << int(c.Status) << ", " << c.Data.size() << " bytes");
        {
            std::lock_guard<std::mutex> guard(m);
            next = {Answer::Reply, c.Status, c.Data};
        }
        uint8_t reply = 0;
        EXPECT_EQ(SendCommand(reply, *Device, Bytes{0x01}, SessionCommand), c.Result);
        if (c.Result == 0) {
            EXPECT_EQ(reply, c.Reply);
        }
    }
    // Each call sends exactly one datagram holding one record, with the command and data unchanged
    // whatever the answer was.
    const auto datagrams = fake.Datagrams();
    ASSERT_EQ(datagrams.size(), std::size(cases));
    for (const auto& datagram : datagrams) {
        ASSERT_EQ(datagram.size(), 1u);
        EXPECT_EQ(datagram[0].Cmd(), SessionCommand);
        EXPECT_EQ(datagram[0].Data(), Bytes{0x01});
        ExpectAddressed(datagram);
    }
}

// Routing to the sub-device wraps the command as RoutedCommand with data [SysNo][cmd][data]. Only
// the session command waits for completion, so here even an answered request gives 1.
TEST_F(CommandSenderTest, RoutedCommandOtherThanSessionGivesOneEvenWhenAnswered) {
    FakeManager fake(103, [](const Rro&) { return Answer{Answer::Reply, 0, {0x00, 0x00}}; });
    ASSERT_TRUE(fake.Bound);
    Start(fake.Address());

    uint8_t reply = 0;
    EXPECT_EQ(SendCommand(reply, *Sub, Bytes{1, 2, 3}, 'w'), 1);

    const auto records = fake.Records();
    ASSERT_EQ(records.size(), 1u); // no completion poll
    EXPECT_EQ(records[0].Cmd(), RoutedCommand);
    EXPECT_EQ(records[0].Data(), (Bytes{SysNo, 'w', 1, 2, 3}));
    ExpectAddressed(records); // the parent unit's slot and shelf
}

// After a routed session command, the sender polls with [SysNo] alone. An empty reply and a
// status-1 reply both mean it keeps polling. The first reply with data ends the wait, and its
// first byte becomes the reply. That makes four records here: the session command and three polls.
TEST_F(CommandSenderTest, RoutedSessionPollsUntilAReplyWithData) {
    std::atomic<int> polls{0};
    FakeManager fake(104, [&](const Rro& r) {
        if (!IsPoll(r)) return Answer{Answer::Reply, 0, {}};
        switch (++polls) {
        case 1:
            return Answer{Answer::Reply, 0, {}};
        case 2:
            return Answer{Answer::Reply, 1, {}}; // the sub-device did not answer
        default:
            return Answer{Answer::Reply, 0, {0x5A, 0x01}};
        }
    });
    ASSERT_TRUE(fake.Bound);
    Start(fake.Address());

    uint8_t reply = 0;
    EXPECT_EQ(SendCommand(reply, *Sub, Bytes{0x01}, SessionCommand), 0);
    EXPECT_EQ(reply, 0x5A);

    const auto records = fake.Records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].Cmd(), RoutedCommand);
    EXPECT_EQ(records[0].Data(), (Bytes{SysNo, SessionCommand, 0x01}));
    for (size_t i = 1; i < records.size(); ++i) {
        EXPECT_EQ(records[i].Cmd(), RoutedCommand);
        EXPECT_EQ(records[i].Data(), Bytes{SysNo});
    }
    ExpectAddressed(records);
}

// ManualClock lets the responder move time forward. Each poll adds 1000 ms, so polls go out at 0,
// 1000 and so on up to 5000. Only after the sixth poll does the elapsed 6000 ms pass the limit.
TEST_F(CommandSenderTest, RoutedSessionPollGivesUpAfterFiveSeconds) {
    platform::ManualClock clock;
    std::atomic<bool> sessionFails{false};
    std::atomic<int> polls{0};
    FakeManager fake(105, [&](const Rro& r) {
        if (!IsPoll(r)) return Answer{Answer::Reply, sessionFails ? uint8_t(1) : uint8_t(0), {}};
        ++polls;
        clock.Advance(1000);
        return Answer{Answer::Reply, 0, {}};
    });
    ASSERT_TRUE(fake.Bound);
    Start(fake.Address());

    TRequestRecord record;
    InitRequest(*Sub, record);
    // SendRouted takes a prepared record and an explicit clock; the record comes from InitRequest
    // and is closed after use.
    EXPECT_EQ(SendRouted(record, *Sub, {}, SessionCommand, clock), 1);
    CloseRequest(record);
    EXPECT_EQ(polls, 6); // 5000 ms is still within the limit

    // A session command that failed is not followed by a poll.
    sessionFails = true;
    polls = 0;
    uint8_t reply = 0;
    EXPECT_EQ(SendCommand(reply, *Sub, {}, SessionCommand, clock), 1);
    EXPECT_EQ(polls, 0);
}

// With a 100 ms UDP time-out, Silent answers make each request time out. A routed session whose
// own record times out is followed by no polls. When only the polls time out, each one adds 2000
// ms, so polls leave at 0, 2000 and 4000, and at 6000 the limit has passed after three polls.
TEST_F(CommandSenderTest, TimedOutRequestsGiveOne) {
    platform::ManualClock clock;
    std::atomic<bool> answerSession{false};
    std::atomic<int> polls{0};
    FakeManager fake(110, [&](const Rro& r) {
        if (IsPoll(r)) {
            ++polls;
            clock.Advance(2000);
            return Answer{Answer::Silent, 0, {}};
        }
        return answerSession ? Answer{Answer::Reply, 0, {}} : Answer{Answer::Silent, 0, {}};
    });
    ASSERT_TRUE(fake.Bound);
    Start(fake.Address(), 100);

    uint8_t reply = 0;
    EXPECT_EQ(SendCommand(reply, *Device, Bytes{0x01}, SessionCommand), 1);

    TRequestRecord record;
    // The same record serves both SendRouted calls below without a new InitRequest.
    InitRequest(*Sub, record);
    EXPECT_EQ(record.Timeout, 100u);
    EXPECT_EQ(SendRouted(record, *Sub, {}, SessionCommand, clock), 1);
    EXPECT_EQ(record.Result, rrTimeout);
    EXPECT_EQ(record.Posted, 0);
    EXPECT_EQ(polls, 0);

    // Polls that time out count as polls without data.
    answerSession = true;
    EXPECT_EQ(SendRouted(record, *Sub, {}, SessionCommand, clock), 1);
    EXPECT_EQ(record.Result, rrTimeout);
    EXPECT_EQ(polls, 3);
    CloseRequest(record);
}

// An empty block list returns NoCommandBlocks. The one record the fake then holds comes from the
// later SendCommand, which shows the empty calls put nothing on the wire.
TEST_F(CommandSenderTest, SendCommandsWithoutBlocksSendsNothing) {
    FakeManager fake(107, [](const Rro&) { return Answer{Answer::Reply, 0, {0x00, 0x00}}; });
    ASSERT_TRUE(fake.Bound);
    Start(fake.Address());

    EXPECT_EQ(SendCommands(*Device, 's', {}), NoCommandBlocks);
    EXPECT_EQ(SendCommands(*Sub, 's', {}), NoCommandBlocks);

    uint8_t reply = 0;
    ASSERT_EQ(SendCommand(reply, *Device, Bytes{0x42}, SessionCommand), 0);
    const auto records = fake.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Data(), Bytes{0x42});
}

// Direct blocks are batched: eight blocks to the unit travel in one datagram, one 's' record each,
// in the order given.
TEST_F(CommandSenderTest, EightBlocksTravelInOneDatagram) {
    FakeManager fake(108, [](const Rro&) { return Answer{Answer::Reply, 0, {}}; });
    ASSERT_TRUE(fake.Bound);
    Start(fake.Address());

    Blocks blocks;
    for (uint8_t i = 0; i < 8; ++i)
        blocks.push_back({i, 0xB0, 0xB1});
    EXPECT_EQ(SendCommands(*Device, 's', blocks), 0);

    const auto datagrams = fake.Datagrams();
    ASSERT_EQ(datagrams.size(), 1u);
    ASSERT_EQ(datagrams[0].size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(datagrams[0][i].Cmd(), 's');
        EXPECT_EQ(datagrams[0][i].Data(), blocks[i]);
    }
    ExpectAddressed(datagrams[0]);
}

// 100 blocks go out in (100 + 7) / 8 = 13 datagrams of at most eight records each. The sender
// returns only after every answer, including the held one for block 99. The 10000 ms time-out
// exceeds WaitLimit, so that block can complete only through ReleaseHeld, not by timing out.
TEST_F(CommandSenderTest, ManyBlocksAreAllWaitedFor) {
    constexpr size_t Count = 100;
    FakeManager fake(109, [](const Rro& r) {
        const uint8_t index = r.Data().at(0);
        return Answer{index == Count - 1 ? Answer::Hold : Answer::Reply, 0, {index}};
    });
    ASSERT_TRUE(fake.Bound);
    Start(fake.Address(), 10000);

    Blocks blocks;
    for (size_t i = 0; i < Count; ++i)
        blocks.push_back({static_cast<uint8_t>(i)});
    // Runs on its own thread because the call blocks until the held answer is released.
    auto sent = std::async(std::launch::async, [&] { return SendCommands(*Device, 's', blocks); });

    ASSERT_TRUE(fake.WaitForRecords(Count));
    // Every answer but the last one is in: the sender must still be waiting.
    EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    fake.ReleaseHeld();
    ASSERT_EQ(sent.wait_for(WaitLimit), std::future_status::ready);
    EXPECT_EQ(sent.get(), 0);

    const auto datagrams = fake.Datagrams();
    ASSERT_EQ(datagrams.size(), (Count + 7) / 8);
    // Counts each block index, so a lost or repeated block fails the comparison below.
    std::vector<int> seen(Count);
    for (const auto& datagram : datagrams) {
        EXPECT_LE(datagram.size(), 8u);
        ExpectAddressed(datagram);
        for (const Rro& r : datagram)
            ++seen.at(r.Data().at(0));
    }
    EXPECT_EQ(seen, std::vector<int>(Count, 1));
}

// Routed blocks are not batched: each goes alone in its own datagram, in order, as
// [SysNo]['s'][block]. The responder fails the second block, whose first byte 2 sits at data index
// 2.
TEST_F(CommandSenderTest, RoutedBlocksGoOneAfterAnother) {
    FakeManager fake(111, [](const Rro& r) {
        const bool second = r.Data().size() > 2 && r.Data()[2] == 2;
        return Answer{Answer::Reply, second ? uint8_t(1) : uint8_t(0), {}};
    });
    ASSERT_TRUE(fake.Bound);
    Start(fake.Address());

    const Blocks blocks{{1}, {2, 3}, {4}};
    EXPECT_EQ(SendCommands(*Sub, 's', blocks), 0); // a failed block does not stop the rest

    const auto datagrams = fake.Datagrams();
    ASSERT_EQ(datagrams.size(), 3u);
    for (size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_EQ(datagrams[i].size(), 1u);
        Bytes expected{SysNo, 's'};
        expected.insert(expected.end(), blocks[i].begin(), blocks[i].end());
        EXPECT_EQ(datagrams[i][0].Cmd(), RoutedCommand);
        EXPECT_EQ(datagrams[i][0].Data(), expected);
        ExpectAddressed(datagrams[i]);
    }
}

// A direct command of 256 data bytes is refused, and so is a routed one of 254, which the
// [SysNo][cmd] prefix makes 256. Each gives 1 and sends nothing. In a block list the oversized
// block is dropped, the 255-byte one still goes, and the result is 0.
TEST_F(CommandSenderTest, CommandsTooLongForOneFrameAreNotSent) {
    FakeManager fake(112, [](const Rro&) { return Answer{Answer::Reply, 0, {0x00, 0x00}}; });
    ASSERT_TRUE(fake.Bound);
    Start(fake.Address());

    uint8_t reply = 0;
    EXPECT_EQ(SendCommand(reply, *Device, Bytes(256, 0xEE), 'w'), 1);
    EXPECT_EQ(SendCommand(reply, *Sub, Bytes(254, 0xEE), 'w'), 1);
    EXPECT_EQ(SendCommands(*Device, 's', {Bytes(256, 0xEE), Bytes(255, 0x07)}), 0);

    const auto records = fake.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Data(), Bytes(255, 0x07));
}

TEST_F(CommandSenderTest, RequestsThatCannotGoOutCompleteAtOnce) {
    // A time-out far beyond the wait below: a request that waited for it
    // could not complete in time.
    constexpr uint32_t HourMs = 3600000;
    // No manager listens at this address and the time-out is an hour, so any request that waited
    // for it would stall the test.
    Start(LoopAddress(113), HourMs);
    uint8_t reply = 0;

    // A unit that is no longer under a host has no address.
    auto detached = TNodeBase::New<TDeviceNode>(Tree);
    detached->SetShelf(Shelf);
    // A std::async future's destructor waits for its task, so a call that has not returned within
    // WaitLimit would otherwise hold the test for the full time-out.
    auto inTime = [this](std::future<uint8_t>& sent) {
        const bool ready = sent.wait_for(WaitLimit) == std::future_status::ready;
        // Stopping the thread completes whatever it still holds.
        if (!ready) ConnectionFinalize();
        return ready;
    };
    std::future<uint8_t> one = std::async(std::launch::async, [&] {
        return SendCommand(reply, *detached, Bytes{0x01}, SessionCommand);
    });
    EXPECT_TRUE(inTime(one)) << "the request waited for its time-out";
    EXPECT_EQ(one.get(), 1);
    std::future<uint8_t> blocks = std::async(std::launch::async, [&] {
        return SendCommands(*detached, 's', {{1}, {2}});
    });
    EXPECT_TRUE(inTime(blocks)) << "the blocks waited for their time-out";
    // A block list gives 0 even when none of its blocks could go out.
    EXPECT_EQ(blocks.get(), 0);

    // Once the connection is stopped, requests to attached nodes also complete at once, with the
    // same results.
    ConnectionFinalize();
    EXPECT_EQ(SendCommand(reply, *Device, Bytes{0x01}, SessionCommand), 1);
    EXPECT_EQ(SendCommand(reply, *Sub, Bytes{0x01}, SessionCommand), 1);
    EXPECT_EQ(SendCommands(*Device, 's', {{1}, {2}}), 0);
}

} // namespace

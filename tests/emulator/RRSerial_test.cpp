/*
 * Tests the serial request layer in two parts. RRLine's static functions are checked against
 * hand-made byte tables: the CRC, request encoding with byte stuffing, the answer reader fed one
 * byte at a time, and the rule for which frames get no answer. CRRSerial then runs over a
 * pseudo-terminal whose far end is a fakeem::UnitRack that decodes each request, records it and
 * answers as its units, faults and delays say. The fixture opens nothing itself; tests call
 * OpenLine, then Transact or push items, and read answers from Item or the Owner's queue.
 */
#include "Clock.h"
#include "Log.h"
#include "LogBody.h"
#include "PortHandler.h"
#include "RRSerial.h"

#include "UnitRack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using fakeem::Bytes;

Bytes ItemBytes(const RRItem& item) {
    return Bytes(item.Data, item.Data + item.Count);
}

// A unit that answers every request with data, under its own command or the
// one given.
fakeem::Unit Canned(Bytes data, std::optional<uint8_t> command = {}) {
    fakeem::Unit unit;
    unit.FixedAnswer = std::move(data);
    unit.ReplyCommand = command;
    return unit;
}

// ---------------------------------------------------------------------------
// Framing rules, against tables worked out by hand.

TEST(RRLineCrc, IsCrc16Arc) {
    // "123456789" giving 0xBB3D is the standard check value of CRC-16/ARC; with no bytes the start
    // value comes back as it is.
    const std::string check = "123456789";
    EXPECT_EQ(RRLine::CalcCrc16(0, reinterpret_cast<const uint8_t*>(check.data()), check.size()),
              0xBB3D);
    const uint8_t frame[] = {0x05, 0x30, 0x4F, 0x00};
    EXPECT_EQ(RRLine::CalcCrc16(0, frame, sizeof frame), 0xF334);
    EXPECT_EQ(RRLine::CalcCrc16(0x1234, frame, 0), 0x1234);
}

struct EncodeCase {
    const char* What;
    Bytes Frame;
    Bytes Line;
};

class RRLineEncodeTest : public ::testing::TestWithParam<EncodeCase> {};

// out has room for MaxPacket bytes, the longest packet EncodeRequest may produce; n is how many it
// wrote.
TEST_P(RRLineEncodeTest, BuildsThePacket) {
    const EncodeCase& c = GetParam();
    uint8_t out[RRLine::MaxPacket] = {};
    const size_t n = RRLine::EncodeRequest(c.Frame.data(), c.Frame.size(), out);
    EXPECT_EQ(Bytes(out, out + n), c.Line);
}

// Packets start with AC AC AD, then the frame, then the CRC low byte first: the plain frame's CRC
// 0xF334 goes out as 34 F3, the value RRLineCrc checks. AD in the body goes out as AF 2D.
INSTANTIATE_TEST_SUITE_P(
    Table, RRLineEncodeTest,
    ::testing::Values(EncodeCase{"plain",
                                 {0x05, 0x30, 0x4F, 0x00},
                                 {0xAC, 0xAC, 0xAD, 0x05, 0x30, 0x4F, 0x00, 0x34, 0xF3}},
                      // Every special byte goes out as AF and its low seven bits; the CRC
                      // runs over the bytes as sent.
                      EncodeCase{"stuffed body",
                                 {0x01, 0x10, 0xAD, 0x02, 0xAC, 0xAF},
                                 {0xAC, 0xAC, 0xAD, 0x01, 0x10, 0xAF, 0x2D, 0x02, 0xAF, 0x2C, 0xAF,
                                  0x2F, 0xF0, 0xDA}},
                      EncodeCase{
                          "stuffed CRC",
                          {0x0F, 0x20, 0x4F, 0x01, 0x65},
                          {0xAC, 0xAC, 0xAD, 0x0F, 0x20, 0x4F, 0x01, 0x65, 0xAF, 0x2F, 0xAF, 0x2D}},
                      EncodeCase{"broadcast",
                                 {0x00, 0x00, 0xF4, 0x00},
                                 {0xAC, 0xAC, 0xAD, 0x00, 0x00, 0xF4, 0x00, 0x46, 0xC0}}),
    [](const auto& info) {
        std::string name = info.param.What;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// The resize fills the frame up to 300 bytes with AE.
TEST(RRLineEncode, AFullFrameOfSpecialBytesFitsAndReadsBack) {
    // 21 hops whose flags say another address follows, a last hop, then a
    // command and 254 data bytes: 300 bytes, all but two of them special.
    Bytes frame;
    for (int hop = 0; hop < 21; ++hop)
        frame.insert(frame.end(), {0xAE, 0xAF});
    frame.insert(frame.end(), {0xAC, 0x00, 0xAD, 0xFE});
    frame.resize(RRItem::DataSize, 0xAE);
    uint8_t out[RRLine::MaxPacket] = {};
    const size_t n = RRLine::EncodeRequest(frame.data(), frame.size(), out);
    ASSERT_LE(n, RRLine::MaxPacket);
    fakeem::RequestDecoder decoder;
    bool done = false;
    // done keeps only the last Feed's result, so the decoder must finish on the very last encoded
    // byte, not before.
    for (size_t i = 0; i < n; ++i)
        done = decoder.Feed(out[i]);
    ASSERT_TRUE(done);
    EXPECT_TRUE(decoder.Last.CrcOk);
    EXPECT_EQ(decoder.Last.Frame, frame);
}

struct AnswerCase {
    const char* What;
    Bytes Line;
    bool Done;
    bool CrcMatches;
    Bytes Data;
};

class RRLineAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// Each byte's step is kept, so Done counts only if the last byte produced it, and CrcMatches is
// asked only then. Data and Size give the unstuffed bytes read so far, even when the answer is
// cut.
TEST_P(RRLineAnswerTest, ReadsTheAnswer) {
    const AnswerCase& c = GetParam();
    RRLine::AnswerReader reader;
    reader.Reset();
    bool done = false;
    for (uint8_t b : c.Line) {
        const auto step = reader.Feed(b);
        ASSERT_NE(step, RRLine::AnswerReader::Step::BadState);
        done = step == RRLine::AnswerReader::Step::Done;
    }
    ASSERT_EQ(done, c.Done);
    if (done) {
        EXPECT_EQ(reader.CrcMatches(), c.CrcMatches);
    }
    EXPECT_EQ(Bytes(reader.Data(), reader.Data() + reader.Size()), c.Data);
}

// Answers open with one or more AC, then AE. Any of AC to AF serves as the stuffing marker, the
// next byte getting its high bit back: AC 2D reads as AD. A preamble broken by AD never starts a
// frame, and noise before the preamble is skipped.
INSTANTIATE_TEST_SUITE_P(
    Table, RRLineAnswerTest,
    ::testing::Values(
        // AF 2E is read as AE; the CRC covers the marker as received.
        AnswerCase{"stuffed data",
                   {0xAC, 0xAE, 0x30, 0x4F, 0x02, 0xAF, 0x2E, 0x11, 0xBC, 0x0B},
                   true,
                   true,
                   {0x30, 0x4F, 0x02, 0xAE, 0x11}},
        AnswerCase{"any marker",
                   {0xAC, 0xAE, 0x21, 0x4F, 0x01, 0xAC, 0x2D, 0x46, 0x0E},
                   true,
                   true,
                   {0x21, 0x4F, 0x01, 0xAD}},
        AnswerCase{"stuffed CRC",
                   {0xAC, 0xAE, 0x30, 0x4F, 0x01, 0x61, 0xFE, 0xAF, 0x2F},
                   true,
                   true,
                   {0x30, 0x4F, 0x01, 0x61}},
        AnswerCase{"long preamble, no data",
                   {0xAC, 0xAC, 0xAC, 0xAE, 0x30, 0x4F, 0x00, 0x34, 0x3F},
                   true,
                   true,
                   {0x30, 0x4F, 0x00}},
        AnswerCase{"noise first",
                   {0x00, 0xAC, 0x11, 0xAC, 0xAE, 0x30, 0x4F, 0x00, 0x34, 0x3F},
                   true,
                   true,
                   {0x30, 0x4F, 0x00}},
        AnswerCase{
            "broken preamble", {0xAC, 0xAD, 0xAE, 0x30, 0x4F, 0x00, 0x34, 0x3F}, false, false, {}},
        AnswerCase{"bad CRC",
                   {0xAC, 0xAE, 0x30, 0x4F, 0x02, 0xAF, 0x2E, 0x11, 0xBC, 0x0C},
                   true,
                   false,
                   {0x30, 0x4F, 0x02, 0xAE, 0x11}},
        AnswerCase{"cut",
                   {0xAC, 0xAE, 0x30, 0x4F, 0x02, 0xAF, 0x2E},
                   false,
                   false,
                   {0x30, 0x4F, 0x02, 0xAE}}),
    [](const auto& info) {
        std::string name = info.param.What;
        std::replace_if(
            name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
        return name;
    });

// Round trip through the rack's own encoder, once with each of the four markers; the answer holds
// all four special bytes.
TEST(RRLineAnswer, ReadsWhatTheRackEncodes) {
    Bytes answer{0x50, 0x4F, 0x06, 0xAC, 0xAD, 0xAE, 0xAF, 0x00, 0xFF};
    for (uint8_t marker : {0xAC, 0xAD, 0xAE, 0xAF}) {
        RRLine::AnswerReader reader;
        reader.Reset();
        bool done = false;
        for (uint8_t b : fakeem::EncodeAnswer(answer, marker, 3))
            done = reader.Feed(b) == RRLine::AnswerReader::Step::Done;
        ASSERT_TRUE(done) << int(marker);
        EXPECT_TRUE(reader.CrcMatches()) << int(marker);
        EXPECT_EQ(Bytes(reader.Data(), reader.Data() + reader.Size()), answer) << int(marker);
    }
}

struct BroadcastCase {
    Bytes Frame;
    bool Answered;
};

// Only address 0 with no following-address flag and bit 7 on the command goes unanswered; a
// two-byte frame is too short to judge and counts as answered.
TEST(RRLineBroadcast, OnlyADirectFrameToAddressZeroWithBit7IsUnanswered) {
    const BroadcastCase cases[] = {
        {{0x00, 0x00, 0xF4, 0x00}, false},            // broadcast
        {{0x00, 0x30, 0x81, 0x00}, false},            // any sequence
        {{0x00, 0x00, 0x4F, 0x00}, true},             // command without bit 7
        {{0x05, 0x00, 0xF4, 0x00}, true},             // a unit's address
        {{0x00, 0x08, 0x05, 0x00, 0xF4, 0x00}, true}, // another address follows
        {{0x00, 0x09, 0x05, 0x00, 0xF4, 0x00}, true}, // two-hop
        {{0x00, 0x00}, true},                         // too short to say
    };
    for (const BroadcastCase& c : cases)
        EXPECT_EQ(RRLine::ExpectsAnswer(c.Frame.data(), c.Frame.size()), c.Answered)
            << ::testing::PrintToString(c.Frame);
}

// ---------------------------------------------------------------------------
// The line over a pseudo-terminal with a rack on the far end.

// Stands for the line manager or the UDP server: the handler items go back to.
class Owner : public CPortHandler {
public:
    // One queue, of weight 2, receives the items the line hands back.
    Owner() { AddQueue(2); }
    int Start(std::string) override { return 1; }
    int Stop() override { return 1; }
};

// The racks' 50 ms for a first answer byte is shorter than a rack thread may
// wait for the processor on a loaded machine: the line in these tests listens
// longer, except where the racks' own limits are what is tested.
constexpr RRLine::AnswerTiming Listening{500, 100, 1500};

class RRSerialTest : public ::testing::Test {
protected:
    // Unit 5 answers AC AD AE AF 00, so every answer from it needs stuffing. Item replies to
    // Replies, which Transact needs (see TransactWithoutAnOwnerFails).
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vessik-rr-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        Folder = pattern + "/";
        Logger = std::make_unique<LogSurface>(0, "log.txt", Folder);
        Rack = std::make_unique<fakeem::UnitRack>();
        Rack->AddUnit(0x05, Canned({0xAC, 0xAD, 0xAE, 0xAF, 0x00}));
        Line = std::make_unique<CRRSerial>(Logger.get(), CRRSerial::DefaultBaudRate, Listening);
        Item.ReplyTo = &Replies;
    }

    // The line goes first, closing its end of the pseudo-terminal and logging while the rack and
    // the log still exist; the log is closed before the folder is removed.
    void TearDown() override {
        Line.reset();
        Rack.reset();
        Logger.reset();
        fs::remove_all(Folder);
    }

    void OpenLine() { ASSERT_EQ(Line->Open(Rack->Path()), 1); }

    // Closes the log and gives what was written between its own lines.
    std::string CloseLog() {
        Line.reset();
        Logger.reset();
        return LogBody(Folder + "log.txt");
    }

    // Direct request to unit 5 with command 0x4F and no payload; returns Transact's result and
    // leaves the answer in Item.
    int AskUnit5() { return Line->Transact(1, Item, 0x05, 0x4F, nullptr, 0); }

    std::string Folder;
    std::unique_ptr<LogSurface> Logger;
    std::unique_ptr<fakeem::UnitRack> Rack;
    std::unique_ptr<CRRSerial> Line;
    Owner Replies;
    RRItem Item;
};

// The item gets the answer without its address: sequence 0, command, length 5 and the five data
// bytes. The request as sent shows each of AC to AF in the payload stuffed as AF plus its low
// seven bits. One transaction moves the line's sequence from 0x00 to 0x10.
TEST_F(RRSerialTest, RoundTripStuffsBothWays) {
    OpenLine();
    const uint8_t payload[] = {0xAC, 0xAD, 0xAE, 0xAF};
    ASSERT_EQ(Line->Transact(1, Item, 0x05, 0x4F, payload, sizeof payload), 0);
    EXPECT_EQ(Item.Status, 0);
    EXPECT_EQ(ItemBytes(Item), (Bytes{0x00, 0x4F, 0x05, 0xAC, 0xAD, 0xAE, 0xAF, 0x00}));
    EXPECT_EQ(Line->Sequence(), 0x10);

    const auto requests = Rack->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].CrcOk);
    EXPECT_EQ(requests[0].Line, (Bytes{0xAC, 0xAC, 0xAD, 0x05, 0x00, 0x4F, 0x04, 0xAF, 0x2C, 0xAF,
                                       0x2D, 0xAF, 0x2E, 0xAF, 0x2F, 0x62, 0xBA}));
}

TEST_F(RRSerialTest, AnswersWithAnyMarkerAndLongPreamble) {
    OpenLine();
    Rack->SetMarker(0xAC, 4);
    ASSERT_EQ(AskUnit5(), 0);
    EXPECT_EQ(ItemBytes(Item), (Bytes{0x00, 0x4F, 0x05, 0xAC, 0xAD, 0xAE, 0xAF, 0x00}));
}

// The Build functions use the line's current sequence without moving it, so every frame here
// carries 0x10. A null payload gives length 0 whatever size is passed.
TEST_F(RRSerialTest, BuildsFramesWithTheLineSequence) {
    OpenLine();
    ASSERT_EQ(AskUnit5(), 0); // the sequence moves on to 0x10
    ASSERT_EQ(Line->Sequence(), 0x10);
    const uint8_t payload[] = {0x01, 0x02};
    RRItem item;

    Line->BuildDirect(item, 0x07, 0x4F, payload, 2);
    EXPECT_EQ(ItemBytes(item), (Bytes{0x07, 0x10, 0x4F, 0x02, 0x01, 0x02}));
    Line->BuildDirect(item, 0x07, 0x4F, nullptr, 2);
    EXPECT_EQ(ItemBytes(item), (Bytes{0x07, 0x10, 0x4F, 0x00}));

    // Two-hop: the first address's flag byte is the sequence with 0x09, followed by the second
    // address and the sequence again.
    Line->BuildTwoHop(item, 0x03, 0x21, 0x74, payload, 2);
    EXPECT_EQ(ItemBytes(item), (Bytes{0x03, 0x19, 0x21, 0x10, 0x74, 0x02, 0x01, 0x02}));

    const uint8_t route[] = {0x00, 0x04, 0x22};
    // Each hop but the last gets the sequence with 0x08; a route of one address makes a plain
    // direct frame.
    Line->BuildRoute(item, route, 3, 0x4E, payload, 1);
    EXPECT_EQ(ItemBytes(item), (Bytes{0x00, 0x18, 0x04, 0x18, 0x22, 0x10, 0x4E, 0x01, 0x01}));
    Line->BuildRoute(item, route, 1, 0x4E, nullptr, 0);
    EXPECT_EQ(ItemBytes(item), (Bytes{0x00, 0x10, 0x4E, 0x00}));
}

// 150 hops take 300 bytes before the command, so a single-byte append fails; 140 hops leave 280 +
// 2 = 282 bytes, and a 20-byte payload would make 302.
TEST_F(RRSerialTest, RouteBeyondTheBufferFails) {
    RRItem item;
    const std::vector<uint8_t> hops(150, 0x01);
    try {
        Line->BuildRoute(item, hops.data(), hops.size(), 0x4F, nullptr, 0);
        ADD_FAILURE() << "no error";
    } catch (const RRItemError& e) {
        EXPECT_STREQ(e.what(), "Buffer full");
    }
    const std::vector<uint8_t> payload(20, 0x55);
    try {
        Line->BuildRoute(item, hops.data(), 140, 0x4F, payload.data(), 20);
        ADD_FAILURE() << "no error";
    } catch (const RRItemError& e) {
        EXPECT_STREQ(e.what(), "Buffer not enought large");
    }
}

// Units are keyed by route. The two-hop unit answers under command 0x75 instead of the request's;
// the second answer carries sequence 0x10 because the first transaction moved it on.
TEST_F(RRSerialTest, TwoHopAndRoutedTransactions) {
    OpenLine();
    Rack->AddUnit({0x03, 0x21}, Canned({0x42}, 0x75));
    Rack->AddUnit({0x00, 0x05}, Canned({}));

    ASSERT_EQ(Line->TransactTwoHop(1, Item, 0x03, 0x21, 0x74, nullptr, 0), 0);
    EXPECT_EQ(ItemBytes(Item), (Bytes{0x00, 0x75, 0x01, 0x42}));

    // Address 0 with another address following is no broadcast: it is
    // answered.
    const uint8_t route[] = {0x00, 0x05};
    ASSERT_EQ(Line->TransactRoute(1, Item, route, 2, 0xF4, nullptr, 0), 0);
    EXPECT_EQ(ItemBytes(Item), (Bytes{0x10, 0xF4, 0x00}));

    const auto requests = Rack->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Frame, (Bytes{0x03, 0x09, 0x21, 0x00, 0x74, 0x00}));
    EXPECT_EQ(requests[1].Frame, (Bytes{0x00, 0x18, 0x05, 0x10, 0xF4, 0x00}));
}

// Item holds a ready frame with its own sequence 0x70; the line's thread sends it and returns it
// with the answer, still 0x70, to Replies.
TEST_F(RRSerialTest, RelayedItemsComeBackOnQueueZeroOfTheirOwner) {
    OpenLine();
    Item.Data[0] = 0x05;
    Item.Data[1] = 0x70;
    Item.Data[2] = 0x4F;
    Item.Data[3] = 0x00;
    Item.Count = 4;
    ASSERT_EQ(Line->Push(&Item, 0), 1);
    ASSERT_TRUE(Replies.QueueEvent().Wait(10000));
    ASSERT_EQ(Replies.Pop(), &Item);
    EXPECT_EQ(Item.Status, 0);
    EXPECT_EQ(ItemBytes(Item), (Bytes{0x70, 0x4F, 0x05, 0xAC, 0xAD, 0xAE, 0xAF, 0x00}));
    // The line manager's sequence is its own.
    EXPECT_EQ(Line->Sequence(), 0x00);
}

struct FaultCase {
    const char* What;
    fakeem::Fault Fault;
    int DelayMs;
    int Result;
    uint8_t Status;
};

class RRSerialFaultTest : public RRSerialTest, public ::testing::WithParamInterface<FaultCase> {};

// Each fault gives its own Transact result and status within 5 s. WaitForHandled waits until the
// rack is done with the faulty request before the fault is cleared, so the next request meets
// whatever was left on the line; its answer carries sequence 0x10.
TEST_P(RRSerialFaultTest, GivesTheStatusAndTheLineRecovers) {
    const FaultCase& c = GetParam();
    OpenLine();
    Rack->SetFault(c.Fault);
    Rack->SetDelayMs(c.DelayMs);
    const uint64_t start = platform::MonotonicMs();
    EXPECT_EQ(AskUnit5(), c.Result);
    EXPECT_EQ(Item.Status, c.Status);
    EXPECT_LT(platform::MonotonicMs() - start, 5000u);

    // Whatever the rack left on the line is drained before the next request.
    ASSERT_TRUE(Rack->WaitForHandled(1, 5000));
    Rack->SetFault(fakeem::Fault::None);
    Rack->SetDelayMs(0);
    ASSERT_EQ(AskUnit5(), 0);
    EXPECT_EQ(ItemBytes(Item), (Bytes{0x10, 0x4F, 0x05, 0xAC, 0xAD, 0xAE, 0xAF, 0x00}));
}

// Silence and a 1500 ms delay give 1, a cut or garbled answer 2, a bad CRC 3; a wrong sequence
// returns 1 yet leaves status 0.
INSTANTIATE_TEST_SUITE_P(Table, RRSerialFaultTest,
                         ::testing::Values(FaultCase{"Silent", fakeem::Fault::Silent, 0, 1, 1},
                                           FaultCase{"Late", fakeem::Fault::None, 1500, 1, 1},
                                           FaultCase{"Cut", fakeem::Fault::Cut, 0, 2, 2},
                                           FaultCase{"Garbage", fakeem::Fault::Garbage, 0, 2, 2},
                                           FaultCase{"SpoiltCrc", fakeem::Fault::SpoilCrc, 0, 3, 3},
                                           FaultCase{"WrongSequence", fakeem::Fault::WrongSequence,
                                                     0, 1, 0}),
                         [](const auto& info) { return std::string(info.param.What); });

// With the default timing the line stops waiting before the rack's 1000 ms delay ends and reports
// no answer.
TEST_F(RRSerialTest, TheRacksLimitGivesUpOnAFirstByteThatComesLate) {
    Line = std::make_unique<CRRSerial>(Logger.get());
    OpenLine();
    Rack->SetDelayMs(1000);
    EXPECT_EQ(AskUnit5(), 1);
    EXPECT_EQ(Item.Status, 1);
    EXPECT_EQ(Item.Count, 0u) << "the whole answer that followed was not taken";
}

// The rack has no unit 9, so nothing answers.
TEST_F(RRSerialTest, UnknownUnitIsNoAnswer) {
    OpenLine();
    EXPECT_EQ(Line->Transact(1, Item, 0x09, 0x4F, nullptr, 0), 1);
    EXPECT_EQ(Item.Status, 1);
    EXPECT_EQ(Item.Count, 0u);
}

// Address 0 with bit 7 on F4 is not answered, so Transact waits Item.Timeout, 150 ms, and returns
// 1 without reading. The broadcast used sequence 0x00: the next answer carries 0x10.
TEST_F(RRSerialTest, BroadcastIsNotAwaitedAndPauses) {
    OpenLine();
    // Even a unit that answers the broadcast is not listened to.
    Rack->AnswerBroadcasts(true);
    Rack->AddUnit(0x00, Canned({0x99}));
    Item.Timeout = 150;
    const uint64_t start = platform::MonotonicMs();
    EXPECT_EQ(Line->Transact(1, Item, 0x00, 0xF4, nullptr, 0), 1);
    EXPECT_GE(platform::MonotonicMs() - start, 150u);
    EXPECT_EQ(Item.Status, 1);
    ASSERT_TRUE(Rack->WaitForRequests(1, 5000));
    EXPECT_EQ(Rack->Requests()[0].Frame, (Bytes{0x00, 0x00, 0xF4, 0x00}));

    ASSERT_EQ(AskUnit5(), 0);
    EXPECT_EQ(ItemBytes(Item), (Bytes{0x10, 0x4F, 0x05, 0xAC, 0xAD, 0xAE, 0xAF, 0x00}));
}

// With the rack not reading and output stopped, the write must give up within 5 s and report 1
// instead of blocking the transaction.
TEST_F(RRSerialTest, AWriteToAPeerThatStoppedReadingIsBounded) {
    OpenLine();
    Rack->SetReading(false);
    // The line takes no byte more. (Filling it up instead is not enough: a
    // pseudo-terminal finds room again for a short frame.)
    ASSERT_EQ(tcflow(Rack->SlaveFd(), TCOOFF), 0);

    const uint64_t start = platform::MonotonicMs();
    EXPECT_EQ(AskUnit5(), 1);
    EXPECT_EQ(Item.Status, 1);
    EXPECT_LT(platform::MonotonicMs() - start, 5000u);

    ASSERT_EQ(tcflow(Rack->SlaveFd(), TCOON), 0);
    Rack->SetReading(true);
    ASSERT_EQ(AskUnit5(), 0);
    EXPECT_EQ(Item.Status, 0);
    EXPECT_EQ(Rack->Requests().size(), 1u) << "nothing of the first request went out";
}

// The slave is first given canonical input, echo, signals, CR mapping, flow control, output
// processing and two stop bits; Open must clear them all and set 8 data bits, CLOCAL, CREAD and
// 9600 baud both ways.
TEST_F(RRSerialTest, OpensTheLineRaw) {
    Line = std::make_unique<CRRSerial>(Logger.get(), 9600);
    // Leave the line cooked first, as a terminal would be.
    termios before{};
    ASSERT_EQ(tcgetattr(Rack->SlaveFd(), &before), 0);
    before.c_lflag |= ICANON | ECHO | ISIG;
    before.c_iflag |= ICRNL | IXON | IXOFF;
    before.c_oflag |= OPOST;
    before.c_cflag |= CRTSCTS | CSTOPB;
    ASSERT_EQ(tcsetattr(Rack->SlaveFd(), TCSANOW, &before), 0);
    OpenLine();

    termios t{};
    ASSERT_EQ(tcgetattr(Rack->SlaveFd(), &t), 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | INPCK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cflag & (CRTSCTS | CSTOPB), 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
}

// The fixture's DefaultBaudRate opens the line at 57600, and BaudRate reports the same.
TEST_F(RRSerialTest, DefaultRateIs57600) {
    OpenLine();
    termios t{};
    ASSERT_EQ(tcgetattr(Rack->SlaveFd(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B57600));
    EXPECT_EQ(Line->BaudRate(), 57600u);
}

// TIOCGEXCL reports whether the terminal is in exclusive mode. It must be released on Close, on
// destruction without Close, and by an Open that fails after taking the line, as the unsupported
// rate 12345 makes it do.
TEST_F(RRSerialTest, TheLineIsHeldAloneOnlyWhileItIsOpen) {
    const auto held = [&] {
        int exclusive = -1;
        EXPECT_EQ(ioctl(Rack->SlaveFd(), TIOCGEXCL, &exclusive), 0);
        return exclusive;
    };
    OpenLine();
    EXPECT_EQ(held(), 1);
    Line->Close();
    EXPECT_EQ(held(), 0) << "closed";

    OpenLine();
    Line.reset();
    EXPECT_EQ(held(), 0) << "destroyed without a close";

    CRRSerial odd(Logger.get(), 12345);
    EXPECT_EQ(odd.Open(Rack->Path()), 0);
    EXPECT_EQ(held(), 0) << "an open that failed after taking the line";
}

// Thread lines are nested one tab deeper than the port lines; the port path is logged before the
// thread stops.
TEST_F(RRSerialTest, OpenAndCloseAreLogged) {
    OpenLine();
    Line->Close();
    const std::string path = Rack->Path();
    EXPECT_EQ(CloseLog(), "\n\tOpen port " + path + " SUCCESS" +
                              "\n\t\tCreate queue event SUCCESS"
                              "\n\t\tCreate queue mutex SUCCESS"
                              "\n\t\tCreate quit event SUCCESS"
                              "\n\t\tStart thread SUCCESS"
                              "\n\t" +
                              path +
                              "\n\t\tStop thread SUCCESS(0)"
                              "\n\t\tDelete quit event SUCCESS"
                              "\n\t\tDelete queue mutex SUCCESS"
                              "\n\t\tDelete queue event SUCCESS"
                              "\n\t\tClose port SUCCESS");
}

// Every failed Open returns 0 and logs the errno: ENOENT for missing paths, ENOTTY for a regular
// file, EINVAL for the unsupported rate 12345.
TEST_F(RRSerialTest, OpenFailuresAreLoggedWithTheError) {
    const std::string plainFile = Folder + "plain";
    std::ofstream(plainFile) << "x";
    const std::pair<std::string, int> cases[] = {
        {"/nonexistent/tty", ENOENT},
        {"LPT1", ENOENT},
        {plainFile, ENOTTY},
    };
    std::string expected;
    for (const auto& [name, error] : cases) {
        CRRSerial line(Logger.get());
        EXPECT_EQ(line.Open(name), 0) << name;
        expected += "\n\tOpen port " + name + " Error: " + std::to_string(error);
    }
    CRRSerial odd(Logger.get(), 12345);
    EXPECT_EQ(odd.Open(Rack->Path()), 0);
    expected += "\n\tOpen port " + Rack->Path() + " Error: " + std::to_string(EINVAL);
    EXPECT_EQ(CloseLog(), expected);
}

// Without ReplyTo the wait for the answer fails at once with a message on stdout, and the sequence
// is not used up.
TEST_F(RRSerialTest, TransactWithoutAnOwnerFails) {
    OpenLine();
    Item.ReplyTo = nullptr;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(AskUnit5(), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nRR WaitAnswer failed");
    EXPECT_EQ(Line->Sequence(), 0x00);
}

// Transact on a line with no running thread, never opened or already closed, must return 1 instead
// of waiting for an answer no thread will send.
TEST_F(RRSerialTest, TransactOnALineThatIsNotRunningReturns) {
    // Never opened: no port thread will ever serve the item.
    CRRSerial idle(Logger.get());
    RRItem item;
    item.ReplyTo = &Replies;
    EXPECT_EQ(idle.Transact(1, item, 0x05, 0x4F, nullptr, 0), 1);

    OpenLine();
    Line->Close();
    EXPECT_EQ(AskUnit5(), 1);
}

} // namespace

/*
 * Drives a started CManager through its request path: each test builds a direct frame to address
 * 0, pushes it as an RRItem through PushRequest with a Collector as the reply target, waits for
 * the item to come back and compares its status and answer bytes. The fixture's clocks are manual,
 * so wall time and ticks move only when a test advances them, which makes uptime, clock fields and
 * the download owner's watch deterministic. Separate tables cover the static ParseRequest hop
 * walk, the event ring as read by 'A', and the download session behind 'N' form 1, whose owner is
 * told apart by client address and port.
 */
#include "Clock.h"
#include "EventRing.h"
#include "Folders.h"
#include "Log.h"
#include "Manager.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Sequence byte of every request; its low nibble is zero, so the answer's first byte is Seq with
// the result nibble ORed in, e.g. 0x5A for nibble 0xA.
constexpr uint8_t Seq = 0x50;
// Wall clock at start, in milliseconds; the manager reports it in seconds, so ring information and
// the start-up event carry WallStartMs / 1000.
constexpr uint64_t WallStartMs = 1700000000ull * 1000;

// IPv4 client address with the port in network order; the manager tells download owners apart by
// it, so A, B and SameHostOtherPort count as three clients.
sockaddr_in Client(const char* address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// Appends the low bytes-count bytes of value, least significant first: PutLE(out, 0x200000, 4)
// appends 00 00 20 00.
void PutLE(Bytes& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Reads four little-endian bytes starting at at; the top byte is widened to uint32_t before its
// shift by 24, so the whole value is built unsigned.
uint32_t LE32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Fixed-width field: the text is copied from the start, cut at size and zero-padded, so Text("1",
// 16) is '1' followed by 15 zero bytes.
Bytes Text(const std::string& text, size_t size) {
    Bytes field(size, 0);
    std::copy_n(text.begin(), std::min(text.size(), size), field.begin());
    return field;
}

// A direct frame to the element manager (address 0).
Bytes Frame(uint8_t command, const Bytes& payload) {
    // Layout: address 0, sequence, command, payload length, payload; the length is a single byte
    // holding payload.size() cut to 8 bits.
    Bytes frame{0, Seq, command, static_cast<uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// The answer frame for a result nibble and data.
Bytes AnswerFrame(uint8_t nibble, const Bytes& data = {}) {
    // Layout: sequence with the result nibble, a zero byte, data length, data; Data and Download
    // skip these three header bytes.
    Bytes frame{static_cast<uint8_t>(Seq | nibble), 0, static_cast<uint8_t>(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

// Bitwise CRC-16/ARC (initial value 0, reflected polynomial 0xA001), used to give a download
// header the checksum its image must verify against.
uint16_t Crc16Arc(const uint8_t* data, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : (crc >> 1);
    }
    return crc;
}

// Identity page as the manager answers it: a leading byte, the 12-byte name, two 16-bit zero
// words, a 24-byte hardware text built from the build version, a 32-bit 1 and a 16-bit 0, so 1 +
// 12 + 2 + 2 + 24 + 4 + 2 = 47 bytes. Other tests use it without the leading byte, 46 bytes.
Bytes IdentityBytes() {
    Bytes id{14};
    const Bytes name = Text("Zelk-LOCAL", 12);
    id.insert(id.end(), name.begin(), name.end());
    PutLE(id, 0, 2);
    PutLE(id, 0, 2);
    const Bytes hardware = Text("vessik v" + platform::BuildVersion(), 24);
    id.insert(id.end(), hardware.begin(), hardware.end());
    PutLE(id, 1, 4);
    PutLE(id, 0, 2);
    return id;
}

// Takes back the items the element manager answers.
class Collector : public CPortHandler {
public:
    // One queue of weight 1 receives the answered items; Start and Stop only return 1 because no
    // thread runs. Next waits up to 5 s for the queue event and yields nullptr on timeout.
    Collector() { AddQueue(1); }
    int Start(std::string) override { return 1; }
    int Stop() override { return 1; }
    RRItem* Next() { return QueueEvent().Wait(5000) ? Pop() : nullptr; }
};

// Status starts at 0xFF so the empty Answer returned when no item came back matches no expected
// status.
struct Answer {
    uint8_t Status = 0xFF;
    Bytes Frame;
};

// A started element manager without serial lines, on hand-driven clocks.
class ManagerTest : public ::testing::Test {
protected:
    // An empty start string opens no serial line; ASSERT here ends the test before any request
    // reaches a manager that did not start.
    void SetUp() override { ASSERT_EQ(Manager.Start(""), 1); }
    void TearDown() override { Manager.Stop(); }

    // The item lives on this stack frame and the manager is handed only its pointer, so Ask must
    // wait for it to come back before returning. AppendBytes with last argument 1 starts the
    // buffer afresh; Status is preset to 0x7F so an item sent back untouched shows up as a wrong
    // status.
    Answer Ask(const Bytes& frame, const sockaddr_in& from) {
        RRItem item;
        item.AppendBytes(frame.data(), frame.size(), 1);
        item.ReplyTo = &Back;
        item.Status = 0x7F;
        EXPECT_EQ(Manager.PushRequest(&item, from), 1);
        RRItem* back = Back.Next();
        EXPECT_EQ(back, &item);
        if (back != &item) return {};
        return {item.Status, Bytes(item.Data, item.Data + item.Count)};
    }
    Answer Ask(const Bytes& frame) { return Ask(frame, A); }
    // The answer data of a command that must succeed.
    Bytes Data(uint8_t command, const Bytes& payload) {
        // Success means status 0, a first byte of exactly Seq (nibble 0) and a length byte equal
        // to the frame size minus 3; the bytes after the 3-byte header are returned, or nothing
        // when the frame is shorter than that.
        const Answer answer = Ask(Frame(command, payload));
        EXPECT_EQ(answer.Status, 0);
        EXPECT_GE(answer.Frame.size(), 3u);
        if (answer.Frame.size() < 3) return {};
        EXPECT_EQ(answer.Frame[0], Seq);
        EXPECT_EQ(answer.Frame[2] + 3u, answer.Frame.size());
        return Bytes(answer.Frame.begin() + 3, answer.Frame.end());
    }
    // Sends 'N' form 1: payload byte 1, the sub-operation, then its arguments. Returns the answer
    // data, whose first byte the tests read as the session's result or state.
    Bytes Download(uint8_t op, const Bytes& more, const sockaddr_in& from) {
        Bytes payload{1, op};
        payload.insert(payload.end(), more.begin(), more.end());
        const Answer answer = Ask(Frame('N', payload), from);
        EXPECT_EQ(answer.Status, 0);
        if (answer.Frame.size() < 3) return {};
        return Bytes(answer.Frame.begin() + 3, answer.Frame.end());
    }
    Bytes Download(uint8_t op, const Bytes& more = {}) { return Download(op, more, A); }

    // Ticks feeds the owner watch and Wall the uptime and clock fields; both stay put until a test
    // calls Advance.
    platform::ManualClock Ticks{1000};
    platform::ManualClock Wall{WallStartMs};
    LogSurface Log{0, ""};
    Collector Back;
    // Declared after the clocks, the log and Back, so those exist before the manager starts and,
    // with members destroyed in reverse order, outlive it.
    CManager Manager{{}, &Log, Ticks, Wall};
    const sockaddr_in A = Client("127.0.0.5", 4000);
    // Same host as A on another port: the download session treats it as a different client.
    const sockaddr_in SameHostOtherPort = Client("127.0.0.5", 4001);
    const sockaddr_in B = Client("127.0.0.6", 4000);
};

// With no payload or with page 0, 'O' answers the identity page, 47 bytes long.
TEST_F(ManagerTest, IdentityIsTheSameForNoPayloadAndPage0) {
    const Bytes identity = IdentityBytes();
    EXPECT_EQ(Data('O', {}), identity);
    EXPECT_EQ(Data('O', {0}), identity);
    EXPECT_EQ(identity.size(), 47u);
}

// The fields before the uptime take 2 + 2 + 4 + 4 + 4 = 16 bytes, so uptime sits at offset 16 and
// the clock at 20; uptime is 0 because Wall has not moved. The 75 after the ring size is the byte
// count of the start-up event already in the ring.
TEST_F(ManagerTest, RingInformationIsByteExact) {
    Bytes expected;
    PutLE(expected, 3, 2);
    PutLE(expected, 0, 2);
    PutLE(expected, 16, 4);
    PutLE(expected, 0, 4);
    PutLE(expected, 0, 4);
    PutLE(expected, 0, 4);                                         // uptime
    PutLE(expected, static_cast<uint32_t>(WallStartMs / 1000), 4); // clock
    PutLE(expected, 0, 4);
    PutLE(expected, 1, 4);        // time offset
    PutLE(expected, 0, 4);        // UTC clock
    PutLE(expected, 0x200000, 4); // ring size
    PutLE(expected, 75, 4);       // after the start-up event
    expected.push_back(255);
    expected.push_back(0);
    EXPECT_EQ(Data('O', {1}), expected);
}

// Uptime follows the wall clock changes seen by the manager's own request thread, so after each
// one-second Advance the test spins for up to 5 s of real time until the count catches up.
TEST_F(ManagerTest, UptimeCountsTheClockChangesTheRequestThreadSees) {
    for (int second = 1; second <= 3; ++second) {
        Wall.Advance(1000);
        const uint64_t deadline = platform::MonotonicMs() + 5000;
        while (Manager.Uptime() != static_cast<uint32_t>(second) &&
               platform::MonotonicMs() < deadline) {
            std::this_thread::yield();
        }
        ASSERT_EQ(Manager.Uptime(), static_cast<uint32_t>(second));
    }
    const Bytes info = Data('O', {1});
    // Offsets 16 and 20 hold uptime and clock, as laid out in RingInformationIsByteExact: 3
    // seconds, and the start clock plus 3.
    EXPECT_EQ(LE32(info, 16), 3u);
    EXPECT_EQ(LE32(info, 20), WallStartMs / 1000 + 3);
}

// One malformed request; PrintTo lets gtest show the case by its name instead of its bytes.
struct BadRequest {
    const char* What;
    uint8_t Command;
    Bytes Payload;
    friend void PrintTo(const BadRequest& c, std::ostream* os) { *os << c.What; }
};

class ManagerBadRequestTest : public ManagerTest,
                              public ::testing::WithParamInterface<BadRequest> {};

// A malformed payload for a known command gets result nibble 0xA and an empty data field.
TEST_P(ManagerBadRequestTest, AnswersNibbleAWithoutData) {
    EXPECT_EQ(Ask(Frame(GetParam().Command, GetParam().Payload)).Frame, AnswerFrame(0xA));
}

// The rows pin the accepted sizes by their neighbours: 't' takes exactly 8 bytes (7 and 9 fail, 8
// passes in TimeScanAndSetWithoutLinesAnswerEmpty), 'A' a 4-byte pointer, 'E' two bytes with page
// 0, 's' a 'K' at index 2, and download sub-operations stop at 9. The last argument names each
// test after What.
INSTANTIATE_TEST_SUITE_P(
    Table, ManagerBadRequestTest,
    ::testing::Values(
        BadRequest{"identity_page_2", 'O', {2}}, BadRequest{"identity_two_bytes", 'O', {0, 0}},
        BadRequest{"time_7_bytes", 't', {1, 2, 3, 4, 5, 6, 7}},
        BadRequest{"time_9_bytes", 't', {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        BadRequest{"events_3_bytes", 'A', {0, 0, 0}}, BadRequest{"inventory_page_1", 'E', {0, 1}},
        BadRequest{"inventory_one_byte", 'E', {0}},
        BadRequest{"set_without_K", 's', {0, 0, 'J', '1'}},
        BadRequest{"set_too_short", 's', {0, 0}}, BadRequest{"scan_without_payload", 'N', {}},
        BadRequest{"scan_line_5", 'N', {0, 5}}, BadRequest{"scan_line_0", 'N', {0, 0, 0}},
        BadRequest{"scan_half_2", 'N', {0, 1, 2}}, BadRequest{"scan_4_bytes", 'N', {0, 1, 0, 0}},
        BadRequest{"unknown_N_form", 'N', {2, 0}}, BadRequest{"download_sub_op_10", 'N', {1, 10}},
        BadRequest{"download_header_short", 'N', {1, 4, 0}},
        BadRequest{"download_start_long", 'N', {1, 7, 0, 0, 0, 0, 0}},
        BadRequest{"download_status_long", 'N', {1, 0, 0}},
        BadRequest{"download_data_empty", 'N', {1, 5, 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.What); });

// Bit 7 of the command suppresses the answer: the item still comes back, with status 1 and no
// data.
TEST_F(ManagerTest, UnknownCommandAnswersNibble3AndBit7SilencesTheAnswer) {
    EXPECT_EQ(Ask(Frame('Z', {})).Frame, AnswerFrame(0x3));
    const Answer silent = Ask(Frame(0x80 | 'O', {}));
    EXPECT_EQ(silent.Status, 1);
    EXPECT_TRUE(silent.Frame.empty());

    // A silenced command is still carried out.
    Bytes set{0, 0, 'K'};
    const std::string text = "10.20.30.40:5000-extra";
    set.insert(set.end(), text.begin(), text.end());
    EXPECT_EQ(Ask(Frame(0x80 | 's', set)).Status, 1);
    const auto ip = Manager.GetSetIpText();
    EXPECT_EQ(Bytes(ip.begin(), ip.end()), Text(text.substr(0, 16), 16));
    // A one-character set must zero the 15 bytes left over from the longer text.
    EXPECT_EQ(Ask(Frame('s', {0, 0, 'K', '1'})).Frame, AnswerFrame(0));
    const auto shorter = Manager.GetSetIpText();
    EXPECT_EQ(Bytes(shorter.begin(), shorter.end()), Text("1", 16)) << "the old text is cleared";
}

TEST_F(ManagerTest, TimeScanAndSetWithoutLinesAnswerEmpty) {
    EXPECT_EQ(Ask(Frame('t', Bytes(8, 1))).Frame, AnswerFrame(0));
    EXPECT_EQ(Ask(Frame('N', {0, 3})).Frame, AnswerFrame(0)) << "line 3 has no line manager";
    EXPECT_EQ(Ask(Frame('N', {0, 1, 1})).Frame, AnswerFrame(0));
}

// 77 bytes = a 32-bit word, the 46 identity bytes after the leading one, 26 zero bytes and 0xFF.
// The hardware text starts at identity offset 17 (1 + 12 + 2 + 2), where this answer carries the
// platform name instead of the build text.
TEST_F(ManagerTest, InventoryAnswerKeepsThePlatformHardwareName) {
    Bytes expected;
    PutLE(expected, 0x80000048, 4);
    Bytes identity = IdentityBytes();
    const Bytes platformName = Text("x86 PC PLATFORM", 24);
    std::copy(platformName.begin(), platformName.end(), identity.begin() + 17);
    expected.insert(expected.end(), identity.begin() + 1, identity.end());
    expected.resize(expected.size() + 26, 0);
    expected.push_back(0xFF);
    ASSERT_EQ(expected.size(), 77u);
    EXPECT_EQ(Data('E', {0, 0}), expected);
}

// ---- Frames that are not for the element manager, or malformed.

struct ParseCase {
    const char* What;
    Bytes Frame;
    int Command; // position of the command byte, -1 when answered at once
    // Status and answer bytes the item comes back with when it is answered at once.
    uint8_t Status;
    Bytes Answer;
    friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.What; }
};

class ManagerParseTest : public ::testing::TestWithParam<ParseCase> {};

// ParseRequest is static, so the hops are walked without a started manager. For a frame meant for
// the element manager it returns the command's index and puts the sequence's high nibble in
// answer[0], sending nothing back; otherwise the item is pushed back at once with its status and
// answer, and no request byte stays in the buffer past Count.
TEST_P(ManagerParseTest, WalksTheHops) {
    const ParseCase& c = GetParam();
    Collector back;
    RRItem item;
    item.AppendBytes(c.Frame.data(), c.Frame.size(), 1);
    item.ReplyTo = &back;
    CManager::AnswerArea answer{};
    const auto at = CManager::ParseRequest(item, answer);
    if (c.Command >= 0) {
        ASSERT_TRUE(at.has_value());
        EXPECT_EQ(*at, static_cast<size_t>(c.Command));
        EXPECT_EQ(answer[0], c.Frame[1] & 0xF0);
        EXPECT_EQ(back.Pop(), nullptr);
        return;
    }
    EXPECT_FALSE(at.has_value());
    ASSERT_EQ(back.Pop(), &item);
    EXPECT_EQ(item.Status, c.Status);
    EXPECT_EQ(Bytes(item.Data, item.Data + item.Count), c.Answer);
    EXPECT_TRUE(std::all_of(item.Data + item.Count, item.Data + RRItem::DataSize, [](uint8_t b) {
        return b == 0;
    })) << "nothing of the request is left behind";
}

// Rows with an index show how far the hops go: two hops of two bytes each put the command at 4.
// Frames for another unit come back with status 1 and no data; malformed frames with status 0 and
// the answer 0x41 0 0, sequence 0x40 with nibble 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ManagerParseTest,
    ::testing::Values(
        ParseCase{"address_0", {0x00, 0x30, 'O', 0x00}, 2, 0, {}},
        ParseCase{"address_14", {0x0E, 0x30, 'O', 0x01, 0x01}, 2, 0, {}},
        ParseCase{"pair_of_14_and_15", {0x0E, 0x39, 0x0F, 0x30, 'O', 0x00}, 4, 0, {}},
        ParseCase{"routed_through_0", {0x00, 0x38, 0x05, 0x30, 'O', 0x00}, 4, 0, {}},
        ParseCase{"unit_5", {0x05, 0x30, 'O', 0x00}, -1, 1, {}},
        ParseCase{"pair_with_low_second", {0x0E, 0x39, 0x05, 0x30, 'O', 0x00}, -1, 1, {}},
        ParseCase{"length_too_long", {0x00, 0x40, 'O', 0x02, 0x01}, -1, 0, {0x41, 0x00, 0x00}},
        ParseCase{"length_too_short", {0x00, 0x40, 'O', 0x00, 0x01}, -1, 0, {0x41, 0x00, 0x00}},
        ParseCase{"no_length_byte", {0x00, 0x40, 'O'}, -1, 0, {0x41, 0x00, 0x00}},
        ParseCase{"hop_without_end", {0x00, 0x48}, -1, 0, {0x41, 0x00, 0x00}},
        ParseCase{"one_byte", {0x05}, -1, 1, {}}, ParseCase{"empty", {}, -1, 1, {}}),
    [](const auto& info) { return std::string(info.param.What); });

// ---- The event ring as 'A' hands it out.

class ManagerEventsTest : public ManagerTest {
protected:
    // Everything written to the ring since the start, in order.
    Bytes Stream;

    // Reads from pointer 0 right after start: a 12-byte header and the 75-byte start-up event, the
    // only thing in the ring yet, which seeds Stream.
    void SetUp() override {
        ManagerTest::SetUp();
        const Bytes first = Data('A', {0, 0, 0, 0});
        ASSERT_EQ(first.size(), 12u + 75u);
        Stream.assign(first.begin() + 12, first.end());
    }
    // Stores a frame straight into the ring, bypassing requests; its first byte is set to its
    // length, which must fit in a byte, and the same bytes go onto Stream so reads can be checked
    // against it.
    void Write(size_t length, uint8_t fill) {
        Bytes frame(length, fill);
        frame[0] = static_cast<uint8_t>(length);
        ASSERT_TRUE(Manager.Ring().StoreFrame(frame));
        Stream.insert(Stream.end(), frame.begin(), frame.end());
    }
    // 'A' with a 4-byte little-endian ring pointer; the answer is a 12-byte header followed by
    // ring bytes from that pointer.
    Bytes Read(uint32_t pointer) {
        Bytes p;
        PutLE(p, pointer, 4);
        return Data('A', p);
    }
    Bytes StreamAt(size_t from, size_t count) {
        return Bytes(Stream.begin() + static_cast<ptrdiff_t>(from),
                     Stream.begin() + static_cast<ptrdiff_t>(from + count));
    }
};

// The start-up event carries the identity without its leading byte as its first 46 data bytes, and
// the first 14 of those as its identity field.
TEST_F(ManagerEventsTest, StartUpEventComesFirst) {
    vessik::TEventFrame frame;
    ASSERT_TRUE(vessik::ParseEventFrame(Stream.data(), Stream.size(), frame));
    EXPECT_EQ(frame.Length, 75);
    EXPECT_EQ(frame.Code, 0);
    EXPECT_EQ(frame.Position, 0x070E);
    EXPECT_EQ(frame.Time, WallStartMs / 1000);
    const Bytes identity = IdentityBytes();
    EXPECT_EQ(Bytes(frame.Data.begin(), frame.Data.begin() + 46),
              Bytes(identity.begin() + 1, identity.end()));
    EXPECT_EQ(Bytes(frame.Identity.begin(), frame.Identity.end()),
              Bytes(identity.begin() + 1, identity.begin() + 15));
}

// Four 255-byte frames after the 75-byte start-up event make 1095 bytes. A read returns at most
// 243 data bytes after the header, whose word at 4 is the pointer to read next and at 8 the
// pointer the data starts from: 10 bytes short of the end gives 12 + 10 = 22 bytes and a next
// pointer equal to written.
TEST_F(ManagerEventsTest, ReadsInChunksOf243AndStopsAtTheWritePointer) {
    for (int i = 0; i < 4; ++i)
        Write(255, static_cast<uint8_t>(0x10 + i));
    const uint32_t written = static_cast<uint32_t>(Stream.size());

    Bytes answer = Read(0);
    ASSERT_EQ(answer.size(), 255u);
    EXPECT_EQ(LE32(answer, 0), 3u) << "status word 3, then a zero word";
    EXPECT_EQ(LE32(answer, 4), 243u);
    EXPECT_EQ(LE32(answer, 8), 0u);
    EXPECT_EQ(Bytes(answer.begin() + 12, answer.end()), StreamAt(0, 243));

    answer = Read(written - 10);
    ASSERT_EQ(answer.size(), 22u);
    EXPECT_EQ(LE32(answer, 4), written);
    EXPECT_EQ(LE32(answer, 8), written - 10);

    answer = Read(written);
    Bytes expected;
    PutLE(expected, 3, 4);
    PutLE(expected, written, 4);
    PutLE(expected, written, 4);
    EXPECT_EQ(answer, expected) << "nothing at the write pointer";

    answer = Read(vessik::MakePointer(3, 0));
    EXPECT_EQ(LE32(answer, 8), 0u) << "a pointer ahead of the writer restarts at the oldest";
}

// Writes until the stream is 1000 bytes past one ring length, so the writer is on lap 1 at offset
// wrapped. A read 100 bytes before the ring's end takes those 100, then 143 from the start of lap
// 1, hence the next pointer MakePointer(1, 143).
TEST_F(ManagerEventsTest, ReadsAcrossTheWrapAndRestartsLaggingPointers) {
    while (Stream.size() < vessik::RingSize + 1000)
        Write(255, static_cast<uint8_t>(Stream.size() / 255));
    const uint32_t wrapped = static_cast<uint32_t>(Stream.size() - vessik::RingSize);
    ASSERT_EQ(Manager.Ring().WritePointer(), vessik::MakePointer(1, wrapped));

    Bytes answer = Read(vessik::MakePointer(0, vessik::RingSize - 100));
    ASSERT_EQ(answer.size(), 255u);
    EXPECT_EQ(LE32(answer, 8), vessik::MakePointer(0, vessik::RingSize - 100));
    EXPECT_EQ(LE32(answer, 4), vessik::MakePointer(1, 143));
    EXPECT_EQ(Bytes(answer.begin() + 12, answer.end()), StreamAt(vessik::RingSize - 100, 243));

    // Overwritten bytes are gone: the read restarts at the oldest one left.
    answer = Read(vessik::MakePointer(0, 10));
    EXPECT_EQ(LE32(answer, 8), vessik::MakePointer(0, wrapped));
    EXPECT_EQ(Bytes(answer.begin() + 12, answer.end()), StreamAt(wrapped, 243));

    // An offset past the ring is out of range, whatever its lap.
    answer = Read(vessik::MakePointer(1, 0xFFFFFF));
    EXPECT_EQ(LE32(answer, 8), vessik::MakePointer(0, wrapped));
}

// ---- The download session.

Bytes DownloadHeader(uint32_t base, uint32_t length, uint16_t crc, uint16_t period, uint8_t chunk,
                     uint8_t mask) {
    // 176-byte header: base, a zero word, image length, CRC, period, chunk and mask, then zero
    // padding; sub-operation 4 takes it and sub-operation 1 hands it back as stored.
    Bytes header;
    PutLE(header, base, 4);
    PutLE(header, 0, 4);
    PutLE(header, length, 4);
    PutLE(header, crc, 2);
    PutLE(header, period, 2);
    header.push_back(chunk);
    header.push_back(mask);
    header.resize(176, 0);
    return header;
}

Bytes DataRequest(uint32_t offset, const Bytes& data) {
    // Arguments of sub-operation 5: a 32-bit offset, then the bytes to store there.
    Bytes more;
    PutLE(more, offset, 4);
    more.insert(more.end(), data.begin(), data.end());
    return more;
}

TEST_F(ManagerTest, DownloadSessionChecksEachStep) {
    // Sub-operation 0 reports the state, 0 before any session; sub-operation 3 opens a session
    // owned by the asking client.
    EXPECT_EQ(Download(0), Bytes{0});
    EXPECT_EQ(Download(1), Bytes{4}) << "no header yet";
    EXPECT_EQ(Download(2), (Bytes{0, 0, 0, 0x20, 0}));
    EXPECT_EQ(Download(5, DataRequest(0, {1})), Bytes{2}) << "no session";
    EXPECT_EQ(Download(3), Bytes{3});
    EXPECT_EQ(Download(3), Bytes{3}) << "the owner gets the state";
    // B, and A's host on another port, are not the owner and get 1.
    EXPECT_EQ(Download(3, {}, B), Bytes{1});
    EXPECT_EQ(Download(4, DownloadHeader(0, 8, 0, 60, 100, 1), SameHostOtherPort), Bytes{1});

    EXPECT_EQ(Download(5, DataRequest(0, {1})), Bytes{4}) << "data before a header";
    // A length above 0x200000 is refused with 5, and an out-of-range mask, chunk, period or a zero
    // chunk with 4; the session keeps waiting for a valid header.
    EXPECT_EQ(Download(4, DownloadHeader(0, 0x200001, 0, 60, 100, 1)), Bytes{5});
    EXPECT_EQ(Download(4, DownloadHeader(0, 8, 0, 60, 100, 0x70)), Bytes{4});
    EXPECT_EQ(Download(4, DownloadHeader(0, 8, 0, 60, 249, 1)), Bytes{4});
    EXPECT_EQ(Download(4, DownloadHeader(0, 8, 0, 451, 100, 1)), Bytes{4});
    EXPECT_EQ(Download(4, DownloadHeader(0, 8, 0, 60, 0, 1)), Bytes{4});

    const Bytes image{1, 2, 3, 4, 5, 6, 7, 8};
    const uint16_t crc = Crc16Arc(image.data(), image.size());
    const Bytes header = DownloadHeader(0x1000, 8, crc, 60, 100, 0x80);
    // A valid header moves the state to 6; sub-operation 1 then returns the state followed by the
    // stored header.
    EXPECT_EQ(Download(4, header), Bytes{6});
    Bytes read = Download(1);
    EXPECT_EQ(read, [&] {
        Bytes r{6};
        r.insert(r.end(), header.begin(), header.end());
        return r;
    }());
    EXPECT_EQ(Download(7, {0, 0, 0, 0}), Bytes{8}) << "not verified";

    // Offsets are checked in 64 bits: the 32-bit sum of the last would wrap.
    EXPECT_EQ(Download(5, DataRequest(0x200000, {1})), Bytes{5});
    // The bound is 0x200000, not the header's length of 8: 0x1FFFFF plus one byte ends exactly at
    // 0x200000 and is taken, plus two bytes is refused, and 0xFFFFFFFF + 2 would come to 1 in 32
    // bits.
    EXPECT_EQ(Download(5, DataRequest(0x1FFFFF, {1, 2})), Bytes{5});
    EXPECT_EQ(Download(5, DataRequest(0xFFFFFFFF, {1, 2})), Bytes{5});
    EXPECT_EQ(Download(5, DataRequest(0x1FFFFF, {9})), Bytes{7});

    // Sub-operation 6 checks the image against the header's CRC: 8 while bytes 4 to 7 are missing,
    // 9 once all 8 are in; the byte stored at 0x1FFFFF lies past the image and leaves the outcome
    // unchanged.
    EXPECT_EQ(Download(5, DataRequest(0, {1, 2, 3, 4})), Bytes{7});
    EXPECT_EQ(Download(6), Bytes{8}) << "half of the image is still missing";
    EXPECT_EQ(Download(0), Bytes{7});
    EXPECT_EQ(Download(5, DataRequest(4, {5, 6, 7, 8})), Bytes{7});
    EXPECT_EQ(Download(6), Bytes{9});
    EXPECT_EQ(Download(7, {8, 0, 0, 0}), Bytes{10}) << "start offset at the image's end";

    // No line is selected that exists: the job is done at once.
    EXPECT_EQ(Download(7, {0, 0, 0, 0}), Bytes{11});
    EXPECT_EQ(Download(0), Bytes{12});
    EXPECT_EQ(Download(8), Bytes{9}) << "abort falls back to the verified image";
    EXPECT_EQ(Download(9), Bytes{9});
    EXPECT_EQ(Download(8), Bytes{2}) << "closed";
}

// Ownership is timed on Ticks. At exactly OwnerWatchMs since the owner's last request the session
// still stands; one millisecond more and it is dropped by the watch that follows the next request
// from any client, here B's.
TEST_F(ManagerTest, ASilentOwnerLosesTheSession) {
    EXPECT_EQ(Download(3), Bytes{3});
    EXPECT_EQ(Download(4, DownloadHeader(0, 4, 0, 60, 100, 1)), Bytes{6});
    Ticks.Advance(CManager::OwnerWatchMs);
    EXPECT_EQ(Download(0, {}, B), Bytes{6}) << "20 s exactly are still allowed";
    EXPECT_EQ(Download(0), Bytes{6}) << "any request of the owner keeps it";
    Ticks.Advance(CManager::OwnerWatchMs + 1);
    // The watch runs after each request: the second one sees its outcome.
    Download(0, {}, B);
    EXPECT_EQ(Download(5, DataRequest(0, {1})), Bytes{2}) << "the session is gone";
    EXPECT_EQ(Download(3, {}, B), Bytes{3}) << "another client may open one";
}

} // namespace

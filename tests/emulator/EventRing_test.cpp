/*
 * Checks the event frame helpers and the EventRing that stores frames. Covered are the Modbus CRC,
 * zero-suppression packing, and building, parsing and checking frames against byte tables. Writers
 * add frames through AddEvent, AddUnitEvent, AddUnitStateEvent or StoreFrame, and each moves the
 * write pointer by the frame's length. Readers ask ReadEvents for a chunk from a pointer and
 * continue from the chunk's End. Pointers hold a lap in the top byte and an offset below it; laps
 * run up to 255 and then go back to 128, and a pointer that is ahead, overwritten or out of range
 * restarts at the oldest byte held. WriteBytes and StoreFilled fill the ring to exact positions so
 * the wrap cases can be reached.
 */
#include "EventRing.h"

#include "Log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vessik;

namespace {

using Bytes = std::vector<uint8_t>;

// The name fills the first bytes and the rest stays zero from the value-initialised identity. The
// 16-bit value goes at bytes 12 and 13, low byte first.
FrameIdentity Ident(const char* name, uint16_t fwDate) {
    FrameIdentity id{};
    std::memcpy(id.data(), name, std::strlen(name));
    id[12] = static_cast<uint8_t>(fwDate);
    id[13] = static_cast<uint8_t>(fwDate >> 8);
    return id;
}

// The ring stamps ManagerId on its own events, as PackingOnlyWhenItIsShorter checks; RackId is
// passed in for unit events.
const FrameIdentity ManagerId = Ident("Zelk-LOCAL", 0);
const FrameIdentity RackId = Ident("RACK-1", 0x1234);

// The bytes the ring holds from pointer on, read chunk by chunk.
Bytes ReadAll(const EventRing& ring, uint32_t from, size_t count) {
    Bytes out;
    uint32_t p = from;
    // Each chunk must begin exactly where it was asked. The loop stops at the write pointer, where
    // a chunk comes back empty, so fewer than count bytes can be returned.
    while (out.size() < count) {
        EventChunk c = ring.ReadEvents(p);
        EXPECT_EQ(c.Start, p);
        if (c.Count == 0) break;
        out.insert(out.end(), c.Bytes.begin(), c.Bytes.begin() + c.Count);
        p = c.End;
    }
    return out;
}

// Stores one frame of the given length whose data bytes are all fill.
void StoreFilled(EventRing& ring, size_t length, uint8_t fill) {
    // Only the length byte and the data bytes are set here. The stored frame still passes
    // CheckEventFrame later, so StoreFrame completes the rest of it.
    uint8_t frame[FrameMaxLength] = {};
    frame[0] = static_cast<uint8_t>(length);
    std::memset(frame + FrameHeaderLength, fill, length - FrameMinLength);
    ASSERT_TRUE(ring.StoreFrame(std::span<uint8_t>(frame, length)));
}

// Advances the write pointer by exactly total bytes of whole frames.
void WriteBytes(EventRing& ring, uint64_t total) {
    // Splits the total into frames of at most FrameMaxLength and never leaves a remainder too
    // short to be a frame. For example, 270 bytes would leave 15 after a 255-byte frame, so 241 is
    // written instead and the last 29 follow.
    while (total > 0) {
        size_t length = FrameMaxLength;
        if (total <= FrameMaxLength)
            length = static_cast<size_t>(total);
        else if (total - FrameMaxLength < FrameMinLength)
            length = static_cast<size_t>(total - FrameMinLength);
        StoreFilled(ring, length, 0x55);
        total -= length;
    }
}

class EventRingTest : public ::testing::Test {
protected:
    EventRing ring{14, ManagerId, nullptr};
};

} // namespace

TEST(EventFrameTest, CrcIsModbus) {
    const char* check = "123456789";
    EXPECT_EQ(Crc16Modbus(reinterpret_cast<const uint8_t*>(check), 9), 0x4B37);
    EXPECT_EQ(Crc16Modbus(nullptr, 0), 0xFFFF);
}

// Each group of up to 8 input bytes becomes a bitmap byte followed by its nonzero bytes. In the
// first case, 0x09 marks positions 0 and 3 (0x41, 0x42), and 0x01 marks the 0x43 in the second
// group. A zero after the last nonzero byte of a group leaves no trace, so it is lost on
// expansion.
TEST(EventFrameTest, ZeroSuppressionPacksAndExpands) {
    struct Case {
        Bytes plain;
        Bytes packed;
        Bytes expanded;
    };
    const Case cases[] = {
        {{0x41, 0, 0, 0x42, 0, 0, 0, 0, 0x43},
         {0x09, 0x41, 0x42, 0x01, 0x43},
         {0x41, 0, 0, 0x42, 0, 0, 0, 0, 0x43}},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9},
         {0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 0x01, 9},
         {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        // Trailing zeros are not recorded by the packed form.
        {{0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0}, {0x00, 0x01, 0x10}, {0, 0, 0, 0, 0, 0, 0, 0, 0x10}},
        {{0x7F, 0}, {0x01, 0x7F}, {0x7F}},
        {{}, {}, {}},
    };
    for (const auto& c : cases) {
        uint8_t packed[64];
        auto size = ZeroSuppress(c.plain.data(), c.plain.size(), packed, sizeof packed);
        ASSERT_TRUE(size);
        EXPECT_EQ(Bytes(packed, packed + *size), c.packed);
        uint8_t plain[64];
        size_t n = ZeroExpand(c.packed.data(), c.packed.size(), plain, sizeof plain);
        EXPECT_EQ(Bytes(plain, plain + n), c.expanded);
    }
}

// 16 nonzero bytes pack to 2 bitmap bytes plus 16 data bytes, which is 18. A 17-byte output is
// refused and returns an empty optional.
TEST(EventFrameTest, ZeroSuppressionRespectsCapacity) {
    Bytes plain(16, 0xAA);
    uint8_t out[18];
    EXPECT_FALSE(ZeroSuppress(plain.data(), plain.size(), out, 17));
    EXPECT_EQ(ZeroSuppress(plain.data(), plain.size(), out, 18), 18u);

    // Expansion that ends inside a group yields only what the bitmap covers,
    // and never writes past the output.
    const uint8_t packed[] = {0xFF, 1, 2, 3};
    uint8_t small[2] = {};
    EXPECT_EQ(ZeroExpand(packed, sizeof packed, small, sizeof small), 2u);
    uint8_t big[16] = {};
    EXPECT_EQ(ZeroExpand(packed, sizeof packed, big, sizeof big), 3u);
}

TEST(EventFrameTest, RoundTripOfRandomData) {
    // The fixed seed makes every run the same. The last byte is forced nonzero because trailing
    // zeros do not survive a round trip. The worst case, 200 nonzero bytes, packs to 225 bytes,
    // which fits in 256.
    std::srand(7);
    for (int round = 0; round < 200; ++round) {
        Bytes plain(std::rand() % 200 + 1);
        for (auto& b : plain)
            b = (std::rand() % 3 == 0) ? static_cast<uint8_t>(std::rand()) : 0;
        plain.back() = 0x5A;
        uint8_t packed[256];
        auto size = ZeroSuppress(plain.data(), plain.size(), packed, sizeof packed);
        ASSERT_TRUE(size);
        uint8_t back[256];
        size_t n = ZeroExpand(packed, *size, back, sizeof back);
        ASSERT_EQ(Bytes(back, back + n), plain);
    }
}

TEST(EventFrameTest, BuildAndParseAgainstByteTable) {
    const Bytes expected = {0x20, 0xDC, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0x7F, 0x05, 0x02,
                            0x52, 0x41, 0x43, 0x4B, 0x2D, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x34, 0x12, 0x05, 0x80, 0x09, 0x41, 0x42, 0x0A, 0x66};
    TEventFrame f;
    f.Length = 32;
    f.Time = 1500;
    f.Source = LocalSource;
    f.Position = 0x0205;
    f.Identity = RackId;
    f.Code = 0x8005;
    f.Data[0] = 0x09;
    f.Data[1] = 0x41;
    f.Data[2] = 0x42;
    // The 0xEE bytes after the frame show that BuildEventFrame writes exactly Length bytes into a
    // larger buffer.
    Bytes out(40, 0xEE);
    ASSERT_TRUE(BuildEventFrame(f, out));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), expected);
    EXPECT_EQ(out[32], 0xEE);

    TEventFrame back;
    ASSERT_TRUE(ParseEventFrame(expected.data(), expected.size(), back));
    EXPECT_EQ(back.Length, 32);
    EXPECT_EQ(back.Time, 1500u);
    EXPECT_EQ(back.Source, LocalSource);
    EXPECT_EQ(back.Position, 0x0205);
    EXPECT_EQ(back.Identity, RackId);
    EXPECT_EQ(back.Code, 0x8005);
    EXPECT_EQ(back.DataLength(), 3u);
    EXPECT_EQ(Bytes(back.Data.begin(), back.Data.begin() + 3), Bytes({0x09, 0x41, 0x42}));
    // The table ends 0x0A, 0x66 and parses as 0x660A, so the CRC is stored low byte first.
    EXPECT_EQ(back.Crc, 0x660A);
}

// Each broken copy changes one thing: a CRC bit, a body bit, a length byte below the minimum, or a
// length byte one past the bytes given. Check and Parse must both refuse every one of them.
TEST(EventFrameTest, ChecksRefuseBrokenFrames) {
    const Bytes good = {0x1D, 0x00, 0x10, 0x5E, 0x5F, 0x01, 0x00, 0x00, 0x7F, 0x03,
                        0x01, 0x52, 0x41, 0x43, 0x4B, 0x2D, 0x31, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x34, 0x12, 0x02, 0x00, 0xC7, 0xB3};
    EXPECT_TRUE(CheckEventFrame(good.data(), good.size()));

    Bytes badCrc = good;
    badCrc[28] ^= 1;
    Bytes badData = good;
    badData[3] ^= 0x80;
    Bytes tooShortLength = good;
    tooShortLength[0] = 28;
    Bytes longerThanGiven = good;
    longerThanGiven[0] = 30;
    for (const Bytes* b : {&badCrc, &badData, &tooShortLength, &longerThanGiven}) {
        TEventFrame f;
        EXPECT_FALSE(CheckEventFrame(b->data(), b->size()));
        EXPECT_FALSE(ParseEventFrame(b->data(), b->size(), f));
    }
    // The intact frame is refused too when one byte short of its length byte is given.
    EXPECT_FALSE(CheckEventFrame(good.data(), good.size() - 1));

    // Build refuses a 28-byte length, which is under the minimum frame, and refuses a 40-byte
    // frame for a 39-byte buffer.
    TEventFrame f;
    f.Length = 28;
    Bytes out(64);
    EXPECT_FALSE(BuildEventFrame(f, out));
    f.Length = 40;
    Bytes small(39);
    EXPECT_FALSE(BuildEventFrame(f, small));
}

TEST(EventPointerTest, LapsRunTo255ThenFrom128) {
    EXPECT_EQ(NextLap(0), 1);
    EXPECT_EQ(NextLap(127), 128);
    EXPECT_EQ(NextLap(254), 255);
    EXPECT_EQ(NextLap(255), 128);
    // An advance that lands exactly on RingSize moves to offset 0 of the next lap. From lap 255
    // the next lap is 128, and an advance past the end keeps the overflow (10 short, plus 30,
    // gives offset 20).
    EXPECT_EQ(AdvancePointer(MakePointer(3, RingSize - 243), 243), MakePointer(4, 0));
    EXPECT_EQ(AdvancePointer(MakePointer(255, RingSize - 243), 243), MakePointer(128, 0));
    EXPECT_EQ(AdvancePointer(MakePointer(7, RingSize - 10), 30), MakePointer(8, 20));
    EXPECT_EQ(AdvancePointer(MakePointer(7, 100), 30), MakePointer(7, 130));
    EXPECT_EQ(PointerLap(0x81123456), 0x81);
    EXPECT_EQ(PointerOffset(0x81123456), 0x123456u);
}

TEST_F(EventRingTest, OwnEventsAgainstByteTables) {
    ring.SetClock(0x60000000);
    // A session event: user "admin", rights, client 127.0.0.1:50000, state 0.
    Bytes session = {'a', 'd', 'm', 'i', 'n'};
    session.resize(20);
    for (uint8_t b : {0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x01, 0x50, 0xC3, 0x00, 0x00})
        session.push_back(b);
    // The 32 data bytes pack to 17: 6 for "admin" plus its group bitmap, 1 for an all-zero group,
    // then 5 and 5 for the last two groups. With the 29-byte frame overhead this is 46, the write
    // pointer after it.
    ASSERT_TRUE(ring.AddEvent(session.data(), 4, session.size(), true));

    const Bytes expected = {0x2E, 0x00, 0x00, 0x00, 0x60, 0x01, 0x00, 0x00, 0x7F, 0x0E, 0x07, 0x5A,
                            0x65, 0x6C, 0x6B, 0x2D, 0x4C, 0x4F, 0x43, 0x41, 0x4C, 0x00, 0x00, 0x00,
                            0x00, 0x04, 0x80, 0x1F, 0x61, 0x64, 0x6D, 0x69, 0x6E, 0x00, 0xF0, 0xFF,
                            0xFF, 0xFF, 0xFF, 0x39, 0x7F, 0x01, 0x50, 0xC3, 0x00, 0x69};
    EXPECT_EQ(ring.WritePointer(), 46u);
    EXPECT_EQ(ReadAll(ring, 0, 46), expected);

    ring.SetClock(0x5F5E1000);
    // The clock set just before is the time this frame carries. The expected bytes are the same as
    // the good frame in ChecksRefuseBrokenFrames.
    ASSERT_TRUE(ring.AddUnitStateEvent(RackId, 0x0103, 2));
    const Bytes state = {0x1D, 0x00, 0x10, 0x5E, 0x5F, 0x01, 0x00, 0x00, 0x7F, 0x03,
                         0x01, 0x52, 0x41, 0x43, 0x4B, 0x2D, 0x31, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x34, 0x12, 0x02, 0x00, 0xC7, 0xB3};
    EXPECT_EQ(ReadAll(ring, 46, 29), state);
    EXPECT_EQ(ring.WritePointer(), 75u);
}

TEST_F(EventRingTest, PackingOnlyWhenItIsShorter) {
    struct Case {
        Bytes data;
        bool pack;
        uint16_t code;
        size_t length;
    };
    Bytes session(32, 0);
    std::memcpy(session.data(), "viewer", 6);
    // Packing is kept only when it is shorter. The viewer event packs to 10 bytes, and 226 zero
    // bytes pack to 29 bitmap bytes. 32 bytes of 0x33 would pack to 36, so they stay plain; the
    // empty event and 226 nonzero bytes also stay plain, and those carry no packed bit in the
    // code.
    const Case cases[] = {
        {session, true, 0x8004, 29 + 10},         {session, false, 0x0004, 29 + 32},
        {Bytes(32, 0x33), true, 0x0004, 29 + 32}, {{}, true, 0x0004, 29},
        {Bytes(226, 0x44), true, 0x0004, 255},    {Bytes(226, 0x00), true, 0x8004, 29 + 29},
    };
    uint32_t at = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(ring.AddEvent(c.data.data(), 4, c.data.size(), c.pack));
        Bytes frame = ReadAll(ring, at, c.length);
        ASSERT_EQ(frame.size(), c.length);
        TEventFrame f;
        ASSERT_TRUE(ParseEventFrame(frame.data(), frame.size(), f));
        EXPECT_EQ(f.Code, c.code);
        EXPECT_EQ(f.Position, 0x070E);
        EXPECT_EQ(f.Identity, ManagerId);
        uint8_t plain[FrameMaxData] = {};
        size_t n = (f.Code & CodePackedFlag) ? ZeroExpand(f.Data.data(), f.DataLength(), plain, 226)
                                             : f.DataLength();
        if (!(f.Code & CodePackedFlag)) std::memcpy(plain, f.Data.data(), n);
        Bytes padded(plain, plain + n);
        // Padding back to the input size restores the trailing zeros that packing drops.
        padded.resize(c.data.size());
        EXPECT_EQ(padded, c.data);
        at += static_cast<uint32_t>(c.length);
    }
    EXPECT_EQ(ring.WritePointer(), at);
}

TEST_F(EventRingTest, StartUpEventIsFirstFrame) {
    Bytes identity(46, 0);
    std::memcpy(identity.data(), "Zelk-LOCAL", 10);
    // 46 plain data bytes plus 29 bytes of overhead make a 75-byte frame, with code 0 and the
    // ring's current clock as its time.
    ASSERT_TRUE(ring.AddEvent(identity.data(), 0, identity.size(), false));
    EXPECT_EQ(ring.WritePointer(), 75u);
    Bytes frame = ReadAll(ring, 0, 75);
    TEventFrame f;
    ASSERT_TRUE(ParseEventFrame(frame.data(), frame.size(), f));
    EXPECT_EQ(f.Length, 75);
    EXPECT_EQ(f.Code, 0);
    EXPECT_EQ(f.Time, ring.Clock());
}

TEST_F(EventRingTest, UnitEventsKeepDataAndCorrectTime) {
    const Bytes record = {0x0C, 0xF4, 0x01, 0x00, 0x00, 0x05, 0x80, 0x09, 0x41, 0x42, 0xC2, 0x93};
    ASSERT_TRUE(ring.AddUnitEvent(RackId, 1000, 0x0205, record.data(), record.size()));
    // These are the same bytes that BuildAndParseAgainstByteTable builds from Time 1500, Position
    // 0x0205 and Code 0x8005, so the record and the time passed here turn into those frame fields.
    const Bytes expected = {0x20, 0xDC, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0x7F, 0x05, 0x02,
                            0x52, 0x41, 0x43, 0x4B, 0x2D, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x34, 0x12, 0x05, 0x80, 0x09, 0x41, 0x42, 0x0A, 0x66};
    EXPECT_EQ(ReadAll(ring, 0, 32), expected);

    // A calendar time is kept as it is.
    Bytes dated = {9, 0, 0, 0, 0x50, 0x03, 0x00, 0, 0};
    // The record's time is at or above EventEpoch, and the frame keeps it unchanged rather than
    // combining it with the 1000 passed in.
    const uint32_t calendar = 0x50000000;
    ASSERT_GE(calendar, EventEpoch);
    ASSERT_TRUE(ring.AddUnitEvent(RackId, 1000, 0x0205, dated.data(), dated.size()));
    TEventFrame f;
    Bytes frame = ReadAll(ring, 32, 29);
    ASSERT_TRUE(ParseEventFrame(frame.data(), frame.size(), f));
    EXPECT_EQ(f.Time, calendar);
    EXPECT_EQ(f.Code, 3);
}

TEST(EventRingRefusalTest, OversizedEventsAreRefusedAndLogged) {
    auto folder =
        std::filesystem::temp_directory_path() / ("eventring_" + std::to_string(::getpid()));
    // A folder named after the process id keeps parallel runs from sharing a trace file.
    std::filesystem::create_directories(folder);
    {
        LogSurface log(0, "trace.txt", folder.string() + "/");
        EventRing ring(14, ManagerId, &log);

        Bytes big(227, 1);
        EXPECT_FALSE(ring.AddEvent(big.data(), 4, big.size(), false));
        EXPECT_FALSE(ring.AddEvent(big.data(), 4, big.size(), true));

        // A unit record's first byte is its own length. 236 is too long, a length of 40 over only
        // 39 bytes is refused, and 8 and an empty record are too short. Every refusal leaves the
        // write pointer at 0.
        Bytes record(255, 0);
        record[0] = 236;
        EXPECT_FALSE(ring.AddUnitEvent(RackId, 0, 0x0101, record.data(), record.size()));
        record[0] = 40; // claims more than is there
        EXPECT_FALSE(ring.AddUnitEvent(RackId, 0, 0x0101, record.data(), 39));
        record[0] = 8;
        EXPECT_FALSE(ring.AddUnitEvent(RackId, 0, 0x0101, record.data(), record.size()));
        EXPECT_FALSE(ring.AddUnitEvent(RackId, 0, 0x0101, record.data(), 0));
        EXPECT_EQ(ring.WritePointer(), 0u);

        // The largest that fit are stored.
        record[0] = 235;
        // A 235-byte record makes a 255-byte frame, and 226 data bytes do too, so these are the
        // largest each call accepts.
        EXPECT_TRUE(ring.AddUnitEvent(RackId, 0, 0x0101, record.data(), 235));
        EXPECT_EQ(ring.WritePointer(), 255u);
        EXPECT_TRUE(ring.AddEvent(big.data(), 4, 226, false));
        EXPECT_EQ(ring.WritePointer(), 510u);
    }
    std::ifstream in(folder / "trace.txt");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\nAddEvent refused: 227 data bytes"), std::string::npos);
    EXPECT_NE(text.str().find("\nUnit event refused: record length 236"), std::string::npos);
    EXPECT_NE(text.str().find("\nUnit event refused: record length 40"), std::string::npos);
    EXPECT_NE(text.str().find("\nUnit event refused: record length 8"), std::string::npos);
    std::filesystem::remove_all(folder);
}

TEST_F(EventRingTest, StoreFrameRefusesBadLengths) {
    // A length byte of 28 is under the minimum frame, a length of 40 over 39 given bytes is
    // refused, and an empty span is refused.
    uint8_t frame[64] = {};
    frame[0] = 28;
    EXPECT_FALSE(ring.StoreFrame(std::span<uint8_t>(frame, 64)));
    frame[0] = 40;
    EXPECT_FALSE(ring.StoreFrame(std::span<uint8_t>(frame, 39)));
    EXPECT_FALSE(ring.StoreFrame({}));
    EXPECT_EQ(ring.WritePointer(), 0u);
}

TEST_F(EventRingTest, FrameEndingAtRingEndStartsNextLap) {
    // A frame that ends exactly at the ring's end leaves the writer at offset 0 of lap 1, not at
    // offset RingSize of lap 0.
    WriteBytes(ring, RingSize - 32);
    ASSERT_EQ(ring.WritePointer(), RingSize - 32);
    StoreFilled(ring, 32, 0x11);
    EXPECT_EQ(ring.WritePointer(), MakePointer(1, 0));
    Bytes tail = ReadAll(ring, RingSize - 32, 32);
    EXPECT_TRUE(CheckEventFrame(tail.data(), tail.size()));
}

TEST_F(EventRingTest, FrameStraddlesTheEnd) {
    // A 40-byte frame that starts 16 bytes before the end puts its last 24 bytes at the start of
    // lap 1.
    WriteBytes(ring, RingSize - 16);
    StoreFilled(ring, 40, 0x22);
    EXPECT_EQ(ring.WritePointer(), MakePointer(1, 24));

    // Read back across the end: the frame is whole, and the reader's
    // pointer moves into the next lap.
    EventChunk c = ring.ReadEvents(MakePointer(0, RingSize - 16));
    EXPECT_EQ(c.Start, MakePointer(0, RingSize - 16));
    EXPECT_EQ(c.End, MakePointer(1, 24));
    ASSERT_EQ(c.Count, 40u);
    EXPECT_TRUE(CheckEventFrame(c.Bytes.data(), c.Count));
    EXPECT_EQ(c.Bytes[0], 40);
    EXPECT_EQ(c.Bytes[27], 0x22);
}

// A chunk holds at most 243 bytes and does not follow frame edges: the 1000 bytes written are
// frames of 255, 255, 255 and 235. A read from 900 stops at the write pointer with 100 bytes, and
// a read at the write pointer is empty.
TEST_F(EventRingTest, ReadsComeInChunks) {
    EventChunk empty = ring.ReadEvents(0);
    EXPECT_EQ(empty.Count, 0u);
    EXPECT_EQ(empty.Start, 0u);
    EXPECT_EQ(empty.End, 0u);

    WriteBytes(ring, 1000);
    EventChunk c = ring.ReadEvents(0);
    EXPECT_EQ(c.Count, 243u);
    EXPECT_EQ(c.Start, 0u);
    EXPECT_EQ(c.End, 243u);

    EventChunk last = ring.ReadEvents(900);
    EXPECT_EQ(last.Count, 100u);
    EXPECT_EQ(last.End, 1000u);

    EventChunk atWrite = ring.ReadEvents(1000);
    EXPECT_EQ(atWrite.Count, 0u);
    EXPECT_EQ(atWrite.Start, 1000u);
    EXPECT_EQ(atWrite.End, 1000u);
}

TEST_F(EventRingTest, PointersOutOfRangeRestartAtOldestByte) {
    WriteBytes(ring, 1000);
    struct Case {
        uint32_t asked;
        uint32_t start;
    };
    // Before the ring has wrapped, the oldest byte is offset 0 of lap 0. So a pointer ahead of the
    // writer, in a later lap, or with an offset at or past RingSize restarts there.
    const Case beforeWrap[] = {
        {MakePointer(0, 2000), 0},     // ahead of the writer
        {MakePointer(1, 10), 0},       // a lap that has not come yet
        {MakePointer(0, 0xFFFFFF), 0}, // offset past the ring
        {MakePointer(0, RingSize), 0}, // offset at the ring size
        {MakePointer(0, 500), MakePointer(0, 500)},
    };
    for (const auto& c : beforeWrap) {
        EventChunk r = ring.ReadEvents(c.asked);
        EXPECT_EQ(r.Start, c.start) << std::hex << c.asked;
        EXPECT_EQ(r.Count, 243u) << std::hex << c.asked;
    }

    WriteBytes(ring, RingSize); // now (1, 1000)
    ASSERT_EQ(ring.WritePointer(), MakePointer(1, 1000));
    // With the writer at (1, 1000), the oldest byte held is (0, 1000). So (0, 999) has been
    // overwritten, and bad offsets and future laps restart at (0, 1000), while (0, 5000) is still
    // held and is kept.
    const Case afterWrap[] = {
        {MakePointer(0, 999), MakePointer(0, 1000)},      // just over one lap behind
        {MakePointer(0, 1000), MakePointer(0, 1000)},     // exactly one lap behind
        {MakePointer(0, RingSize), MakePointer(0, 1000)}, // past the ring, not a lap behind
        {MakePointer(1, 0x300000), MakePointer(0, 1000)}, // past the ring, same lap
        {MakePointer(5, 0), MakePointer(0, 1000)},        // a future lap
        {MakePointer(0, 5000), MakePointer(0, 5000)},
        {MakePointer(0, RingSize - 1), MakePointer(0, RingSize - 1)},
    };
    for (const auto& c : afterWrap) {
        EventChunk r = ring.ReadEvents(c.asked);
        EXPECT_EQ(r.Start, c.start) << std::hex << c.asked;
        EXPECT_EQ(r.Count, 243u) << std::hex << c.asked;
        EXPECT_EQ(r.End, AdvancePointer(r.Start, 243)) << std::hex << c.asked;
    }
}

TEST_F(EventRingTest, LapAfter255Is128) {
    // 255 whole laps and all but 16 bytes of the next.
    WriteBytes(ring, uint64_t{255} * RingSize + RingSize - 16);
    ASSERT_EQ(ring.WritePointer(), MakePointer(255, RingSize - 16));
    StoreFilled(ring, 40, 0x33);
    ASSERT_EQ(ring.WritePointer(), MakePointer(128, 24));

    // The reader follows the same rule across the lap change.
    EventChunk c = ring.ReadEvents(MakePointer(255, RingSize - 16));
    EXPECT_EQ(c.Count, 40u);
    EXPECT_EQ(c.End, MakePointer(128, 24));
    EXPECT_TRUE(CheckEventFrame(c.Bytes.data(), c.Count));

    // A writer at lap 128 has its oldest byte in lap 255; lap 0 is gone.
    EXPECT_EQ(ring.ReadEvents(MakePointer(0, 0)).Start, MakePointer(255, 24));
    EXPECT_EQ(ring.ReadEvents(MakePointer(255, 23)).Start, MakePointer(255, 24));
    EXPECT_EQ(ring.ReadEvents(MakePointer(255, 5000)).Start, MakePointer(255, 5000));

    // After one more full lap the writer is at (129, 24). Lap 255 is now older than the oldest
    // byte, (128, 24), so its pointers restart there.
    WriteBytes(ring, RingSize);
    EXPECT_EQ(ring.WritePointer(), MakePointer(129, 24));
    EXPECT_EQ(ring.ReadEvents(MakePointer(128, 30)).Start, MakePointer(128, 30));
    EXPECT_EQ(ring.ReadEvents(MakePointer(255, 30)).Start, MakePointer(128, 24));
}

TEST_F(EventRingTest, ConcurrentWritersLoseNoFrame) {
    constexpr int Writers = 4;
    constexpr int PerWriter = 500;
    std::vector<std::thread> threads;
    for (int w = 0; w < Writers; ++w) {
        // Each writer fills its data with its own byte value. A reader thread calls ReadEvents at
        // the same time to exercise reads during writes.
        threads.emplace_back([this, w] {
            Bytes data(32, static_cast<uint8_t>(w + 1));
            for (int i = 0; i < PerWriter; ++i)
                ring.AddEvent(data.data(), 4, data.size(), false);
        });
    }
    threads.emplace_back([this] {
        for (int i = 0; i < 2000; ++i)
            ring.ReadEvents(0);
    });
    for (auto& t : threads)
        t.join();

    // Each event is 32 plain bytes plus 29 bytes of overhead, 61 in all. 2000 events give 122000
    // bytes. Checking a frame at every 61st byte shows that no two writes were interleaved.
    const uint32_t total = Writers * PerWriter * 61;
    ASSERT_EQ(ring.WritePointer(), total);
    Bytes all = ReadAll(ring, 0, total);
    ASSERT_EQ(all.size(), total);
    for (size_t p = 0; p < all.size(); p += 61)
        ASSERT_TRUE(CheckEventFrame(all.data() + p, all.size() - p)) << p;
}

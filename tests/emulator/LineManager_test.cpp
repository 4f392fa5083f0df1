/*
 * Tests the line manager and its helpers against fakes. The cases cover the round-robin set,
 * cutting event records fetched from a unit into frames in the element manager's event ring,
 * download jobs driven through the manager's 'N' requests on lines that only record what is sent,
 * and scanning a fake unit rack through a serial device path it provides. Time comes from two
 * manual clocks, one for ticks and one for wall time, which the tests move themselves. The
 * manager's threads pick up each change later, so the tests poll with Eventually or Until.
 * Requests go in through PushRequest with a Collector as the reply target, and the ring is read
 * back by walking ReadEvents and parsing the frames.
 */
#include "Clock.h"
#include "EventRing.h"
#include "LineManager.h"
#include "Log.h"
#include "Manager.h"
#include "RRSerial.h"

#include "UnitRack.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using fakeem::Bytes;

// The wall clock's starting point in milliseconds. The set-time check expects WallStartMs / 1000
// seconds.
constexpr uint64_t WallStartMs = 1700000000ull * 1000;

// Polls until test holds or timeoutMs passed; the outcome is test's.
bool Eventually(const std::function<bool()>& test, int timeoutMs = 20000) {
    // Uses the platform's monotonic clock rather than the manual ones, so the time limit is real
    // time and does not depend on the test moving a clock. It polls every 2 ms.
    const uint64_t deadline = platform::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
    while (!test()) {
        if (platform::MonotonicMs() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Reads the ring from pointer 0, taking each chunk's End as the next pointer until a chunk comes
// back with Count 0. It then parses the joined bytes frame after frame by each frame's Length; the
// first frame that fails to parse ends the list. Each call starts again at pointer 0, so it
// returns every frame read this way, not only the new ones.
std::vector<vessik::TEventFrame> RingFrames(vessik::EventRing& ring) {
    Bytes stream;
    uint32_t pointer = 0;
    for (;;) {
        const vessik::EventChunk chunk = ring.ReadEvents(pointer);
        if (chunk.Count == 0) break;
        stream.insert(stream.end(), chunk.Bytes.begin(), chunk.Bytes.begin() + chunk.Count);
        pointer = chunk.End;
    }
    std::vector<vessik::TEventFrame> frames;
    for (size_t at = 0; at < stream.size();) {
        vessik::TEventFrame frame;
        if (!vessik::ParseEventFrame(stream.data() + at, stream.size() - at, frame)) break;
        frames.push_back(frame);
        at += frame.Length;
    }
    return frames;
}

// The tests look up code 2 after a unit is found and code 3 after one is lost.
std::vector<vessik::TEventFrame> FramesWithCode(vessik::EventRing& ring, uint16_t code) {
    std::vector<vessik::TEventFrame> found;
    for (const auto& frame : RingFrames(ring))
        if (frame.Code == code) found.push_back(frame);
    return found;
}

// A 12-byte name, cut or zero-padded to 12, followed by the date with its low byte first. For
// example, "LINEUNIT" with date 0x2A21 gives eight letters, four zeros, then 0x21 and 0x2A, the
// same layout as the identity in ParseUnitEventsTest.
Bytes FrameIdentity(const std::string& name, uint16_t date) {
    Bytes id(12, 0);
    std::copy_n(name.begin(), std::min<size_t>(name.size(), 12), id.begin());
    id.push_back(static_cast<uint8_t>(date));
    id.push_back(static_cast<uint8_t>(date >> 8));
    return id;
}

Bytes IdentityOf(const vessik::TEventFrame& frame) {
    return Bytes(frame.Identity.begin(), frame.Identity.end());
}

Bytes DataOf(const vessik::TEventFrame& frame) {
    // Data is a fixed array, and only its first DataLength() bytes belong to the frame.
    return Bytes(frame.Data.begin(), frame.Data.begin() + frame.DataLength());
}

// Takes back what the element manager answers.
class Collector : public CPortHandler {
public:
    // A single queue receives the manager's replies. Next waits up to 5000 for one and gives
    // nullptr when none came.
    Collector() { AddQueue(1); }
    int Start(std::string) override { return 1; }
    int Stop() override { return 1; }
    RRItem* Next() { return QueueEvent().Wait(5000) ? Pop() : nullptr; }
};

// Sends one request frame to the element manager; the answer frame, or
// nothing when it came back without one.
Bytes AskManager(CManager& manager, const Bytes& frame, uint16_t clientPort = 4000) {
    // The request item lives on this stack frame. The manager writes its answer into that same
    // item and queues it back to the Collector, so the answer is read from item once Next hands it
    // back. The fixed loopback address plus clientPort tells clients apart; the silent-owner test
    // asks from port 4001.
    Collector back;
    RRItem item;
    item.AppendBytes(frame.data(), frame.size(), 1);
    item.ReplyTo = &back;
    sockaddr_in client{};
    client.sin_family = AF_INET;
    client.sin_addr.s_addr = htonl(0x7F000005);
    client.sin_port = htons(clientPort);
    EXPECT_EQ(manager.PushRequest(&item, client), 1);
    EXPECT_EQ(back.Next(), &item);
    return Bytes(item.Data, item.Data + item.Count);
}

Bytes ManagerFrame(uint8_t command, const Bytes& payload) {
    // Four header bytes, the last of which is the payload length in one byte, so a payload can
    // hold at most 255 bytes. Download strips three header bytes from the answer.
    Bytes frame{0, 0x30, command, static_cast<uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// ---- Round-robin sets

TEST(RoundRobinSetTest, PicksInTurnAndRemovesByMovingTheLastItem) {
    RoundRobinSet set(14);
    // On an empty set, both picking and taking give None.
    EXPECT_EQ(set.PickNext(), RoundRobinSet::None);
    EXPECT_EQ(set.TakeCurrent(), RoundRobinSet::None);
    for (uint8_t s = 1; s <= 4; ++s)
        EXPECT_TRUE(set.Add(s));
    std::vector<uint8_t> picked;
    for (int i = 0; i < 5; ++i)
        picked.push_back(set.PickNext());
    // Picking goes through the items in the order they were added and wraps back to the first.
    EXPECT_EQ(picked, (std::vector<uint8_t>{1, 2, 3, 4, 1}));
    EXPECT_FALSE(set.RoundDone());
    EXPECT_EQ(set.TakeCurrent(), 1) << "the item last picked";
    // 4 took the place of 1: [4, 2, 3], and the turn goes on from 2.
    EXPECT_EQ(set.PickNext(), 2);
    EXPECT_EQ(set.PickNext(), 3);
    // RoundDone turns true once the pick reaches the end of the list (3 is the last of [4, 2, 3])
    // and false again after the next pick wraps to the start.
    EXPECT_TRUE(set.RoundDone());
    EXPECT_EQ(set.PickNext(), 4);
    EXPECT_FALSE(set.RoundDone());
    // Remove gives back the item it removed, or None when the item is absent.
    EXPECT_EQ(set.Remove(3), 3);
    EXPECT_EQ(set.Remove(3), RoundRobinSet::None);
    EXPECT_EQ(set.Size(), 2);
}

TEST(RoundRobinSetTest, IgnoresDuplicatesAndStaysWithinItsBounds) {
    RoundRobinSet slots(14);
    for (uint8_t s = 1; s <= 14; ++s)
        EXPECT_TRUE(slots.Add(s));
    // The set was built with room for 14, so a fifteenth slot is refused.
    EXPECT_FALSE(slots.Add(15)) << "a slot set holds 14";
    EXPECT_FALSE(slots.Add(3)) << "already there";
    EXPECT_EQ(slots.Size(), 14);
    RoundRobinSet racks(16);
    for (uint8_t r = 0; r < 16; ++r)
        EXPECT_TRUE(racks.Add(r));
    // The rack set is full at 16, so a further item is refused without changing the size.
    EXPECT_FALSE(racks.Add(200));
    EXPECT_EQ(racks.Size(), 16);
}

// ---- Cutting unit events out of the fetched bytes

class ParseUnitEventsTest : public ::testing::Test {
protected:
    ParseUnitEventsTest() {
        Unit.Address = 0x2E;
        Unit.TimeOffset = 1000;
        Unit.Identity = {'R', 'A', 'C', 'K', 0, 0, 0, 0, 0, 0, 0, 0, 0x21, 0x2A};
    }
    void Append(const Bytes& bytes) {
        // Copies the bytes after those already held, then parses. Parsing leaves only the
        // unconsumed bytes at the front of the buffer and sets EventCount to their number.
        std::copy(bytes.begin(), bytes.end(), Unit.EventBuffer.begin() + Unit.EventCount);
        Unit.EventCount = static_cast<uint16_t>(Unit.EventCount + bytes.size());
        Line.ParseUnitEvents(Unit);
    }
    Bytes Held() const {
        return Bytes(Unit.EventBuffer.begin(), Unit.EventBuffer.begin() + Unit.EventCount);
    }

    platform::ManualClock Ticks;
    platform::ManualClock Wall{WallStartMs};
    CRRSerial Serial{nullptr};
    CManager Manager{{}, nullptr, Ticks, Wall};
    CLineManager Line{Manager, nullptr, Serial, 3};
    CLineManager::UnitRecord Unit;
};

TEST_F(ParseUnitEventsTest, RecordsAreFiledOnceWholeAndASplitOneWaits) {
    const Bytes first = fakeem::UnitEventRecord(500, 0x0011, {1, 2, 3});
    const Bytes second = fakeem::UnitEventRecord(1700000100, 0x8012, {0x05, 7, 9});
    const Bytes third = fakeem::UnitEventRecord(600, 0x0013, Bytes(20, 0x44));
    Bytes bytes = first;
    bytes.insert(bytes.end(), second.begin(), second.end());
    // The third record is cut after 10 bytes, so only its start is in the buffer.
    bytes.insert(bytes.end(), third.begin(), third.begin() + 10);
    Append(bytes);
    // Both whole records were consumed, and the first 10 bytes of the third moved to the front to
    // wait for the rest.
    EXPECT_EQ(Held(), Bytes(third.begin(), third.begin() + 10));

    auto frames = RingFrames(Manager.Ring());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].Position, 0x032E);
    // 500 plus the unit's TimeOffset of 1000 gives 1500. The second record's large time is kept as
    // it is.
    EXPECT_EQ(frames[0].Time, 1500u) << "a time from power-up gets the unit's offset";
    EXPECT_EQ(frames[0].Code, 0x0011);
    EXPECT_EQ(DataOf(frames[0]), (Bytes{1, 2, 3}));
    EXPECT_EQ(IdentityOf(frames[0]), Bytes(Unit.Identity.begin(), Unit.Identity.end()));
    EXPECT_EQ(frames[1].Time, 1700000100u);
    EXPECT_EQ(frames[1].Code, 0x8012) << "packed data stay packed";
    EXPECT_EQ(DataOf(frames[1]), (Bytes{0x05, 7, 9}));

    // The rest of the third record arrives, completing it, and the buffer empties.
    Append(Bytes(third.begin() + 10, third.end()));
    EXPECT_EQ(Unit.EventCount, 0);
    frames = RingFrames(Manager.Ring());
    ASSERT_EQ(frames.size(), 3u);
    // 600 + 1000 = 1600.
    EXPECT_EQ(frames[2].Time, 1600u);
    EXPECT_EQ(DataOf(frames[2]), Bytes(20, 0x44));
}

TEST_F(ParseUnitEventsTest, BytesBeforeAGoodRecordAndBadRecordsAreDropped) {
    Bytes spoilt = fakeem::UnitEventRecord(700, 0x0021, {1});
    // Flipping the last byte spoils the record, so it is dropped along with the two leading bytes,
    // while the good record after it is still filed.
    spoilt.back() ^= 0xFF;
    const Bytes good = fakeem::UnitEventRecord(800, 0x0022, {2});
    Bytes bytes{0x03, 0x44};
    bytes.insert(bytes.end(), spoilt.begin(), spoilt.end());
    bytes.insert(bytes.end(), good.begin(), good.end());
    Append(bytes);
    EXPECT_EQ(Unit.EventCount, 0);
    const auto frames = RingFrames(Manager.Ring());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Code, 0x0022);
}

TEST_F(ParseUnitEventsTest, GarbageIsKeptUpTo250BytesThenCutToWhereARecordMayBegin) {
    // 0x01 bytes cannot begin a record, yet 100 of them are kept because the buffer is still below
    // 250.
    Append(Bytes(100, 0x01));
    EXPECT_EQ(Unit.EventCount, 100) << "below 250 bytes nothing is dropped";
    Bytes more(160, 0x02);
    more[50] = 0x30; // position 150 of 260: the first byte above 8 from 10 on
    Append(more);
    // The buffer reached 260 bytes, so it is cut at the 0x30 at position 150, leaving 260 - 150 =
    // 110 bytes.
    EXPECT_EQ(Unit.EventCount, 110);
    EXPECT_EQ(Unit.EventBuffer[0], 0x30);

    Unit.EventCount = 0;
    // 255 bytes of 0x08 pass the 250 limit and none of them is above 8, so no byte can begin a
    // record and the whole buffer is dropped.
    Append(Bytes(255, 0x08));
    EXPECT_EQ(Unit.EventCount, 0) << "no byte may begin a record: all are dropped";
    EXPECT_TRUE(RingFrames(Manager.Ring()).empty());
}

TEST_F(ParseUnitEventsTest, ARecordTooLongForAFrameIsRefused) {
    // A record is too long for a frame, so only it is refused; the record after it is still read
    // and filed.
    const Bytes big = fakeem::UnitEventRecord(900, 0x0031, Bytes(227, 0x11)); // 236 bytes
    const Bytes good = fakeem::UnitEventRecord(901, 0x0032, {3});
    Bytes bytes = big;
    bytes.insert(bytes.end(), good.begin(), good.end());
    Append(bytes);
    const auto frames = RingFrames(Manager.Ring());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Code, 0x0032);
}

// ---- Download jobs, on a line that records what the line manager sends

class RecordingLine : public CRRSerial {
public:
    // Overrides the three Transact forms. Each one builds the frame with the base class's Build
    // helpers and records it instead of sending it.
    RecordingLine() : CRRSerial(nullptr) { Name = "FAKE"; }

    int Transact(uint8_t, RRItem& item, uint8_t address, uint8_t command, const uint8_t* payload,
                 uint8_t length) override {
        BuildDirect(item, address, command, payload, length);
        return Record(item);
    }
    int TransactTwoHop(uint8_t, RRItem& item, uint8_t address, uint8_t subAddress, uint8_t command,
                       const uint8_t* payload, uint8_t length) override {
        BuildTwoHop(item, address, subAddress, command, payload, length);
        return Record(item);
    }
    int TransactRoute(uint8_t, RRItem& item, const uint8_t* addresses, size_t count,
                      uint8_t command, const uint8_t* payload, uint8_t length) override {
        BuildRoute(item, addresses, count, command, payload, length);
        return Record(item);
    }

    // Frames whose command is one of commands, in order.
    std::vector<Bytes> Frames(std::initializer_list<uint8_t> commands) const {
        // Frames are read under the mutex because the line manager's thread records them at the
        // same time.
        std::lock_guard lock(Mutex);
        std::vector<Bytes> found;
        for (const Bytes& frame : Sent) {
            const uint8_t command = CommandOf(frame);
            if (std::find(commands.begin(), commands.end(), command) != commands.end())
                found.push_back(frame);
        }
        return found;
    }
    bool WaitForFrames(std::initializer_list<uint8_t> commands, size_t count) {
        std::unique_lock lock(Mutex);
        // Waits up to 10 s, waking at each recorded frame and counting matching frames over the
        // whole list again each time.
        return Changed.wait_for(lock, std::chrono::seconds(10), [&] {
            size_t n = 0;
            for (const Bytes& frame : Sent) {
                const uint8_t command = CommandOf(frame);
                if (std::find(commands.begin(), commands.end(), command) != commands.end()) ++n;
            }
            return n >= count;
        });
    }
    // A frame begins with pairs of an address and a control byte. A control byte with bit 0x08 set
    // means another address follows. Example: {0x01, 0x08, 0x0E, 0x00, 'O'}: the control at index
    // 1 has the bit, the one at index 3 does not, so the command is at index 4. A frame too short
    // to hold a command gives 0.
    static uint8_t CommandOf(const Bytes& frame) {
        size_t control = 1;
        while (control < frame.size() && (frame[control] & 0x08) != 0)
            control += 2;
        return control + 1 < frame.size() ? frame[control + 1] : 0;
    }

private:
    int Record(RRItem& item) {
        const Bytes frame(item.Data, item.Data + item.Count);
        {
            std::lock_guard lock(Mutex);
            Sent.push_back(frame);
        }
        Changed.notify_all();
        // Status 1 with Count 0 makes every request look answered, with no data.
        item.Status = 1;
        item.Count = 0;
        return 1;
    }

    mutable std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<Bytes> Sent;
};

void PutLE(Bytes& out, uint32_t value, int bytes) {
    // Little-endian: the low byte goes first, for bytes bytes in all.
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint16_t Crc16Arc(const Bytes& data) {
    return fakeem::Crc16Arc(data);
}

class DownloadJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Built with two serial lines, the manager must make one line manager for each.
        ASSERT_EQ(Manager.Start(""), 1);
        ASSERT_EQ(Manager.GetLineManagers().size(), 2u);
    }
    void TearDown() override { Manager.Stop(); }

    Bytes Download(uint8_t op, const Bytes& more = {}) {
        // Each download request is 'N' with 1 and then the operation; the answer's first three
        // bytes are stripped, leaving the status the tests compare.
        Bytes payload{1, op};
        payload.insert(payload.end(), more.begin(), more.end());
        const Bytes answer = AskManager(Manager, ManagerFrame('N', payload));
        return answer.size() >= 3 ? Bytes(answer.begin() + 3, answer.end()) : Bytes{};
    }
    // Opens a session and loads a verified image of length bytes.
    void LoadImage(uint32_t length, uint16_t periodField, uint8_t chunk, uint8_t subAddress,
                   uint8_t lineMask = 0x01) {
        // Byte i of the image is i * 7 cut to a byte, so a chunk taken from the wrong offset does
        // not match.
        for (uint32_t i = 0; i < length; ++i)
            Image.push_back(static_cast<uint8_t>(i * 7));
        // The header holds the base address, a zero, the length, the image's CRC-16, the period
        // field, the chunk size, the line mask and the sub-address. The address sets for the two
        // lines follow at offsets 48 and 80, and zeros pad the header to 176 bytes.
        Bytes header;
        PutLE(header, Base, 4);
        PutLE(header, 0, 4);
        PutLE(header, length, 4);
        PutLE(header, Crc16Arc(Image), 2);
        PutLE(header, periodField, 2);
        header.push_back(chunk);
        header.push_back(lineMask);
        header.push_back(subAddress);
        // The same address set for the first and the second line.
        for (size_t set : {48u, 80u}) {
            header.resize(set, 0);
            // Each address is the rack times 16 plus the slot: rack 1 slot 7 is 0x17. Together the
            // two racks give 14 + 10 = 24 addresses.
            PutLE(header, 0x3FFF, 2); // rack 0: slots 1..14
            PutLE(header, 0x03FF, 2); // rack 1: slots 1..10
        }
        header.resize(176, 0);
        // The session goes through op 3, op 4 with the header, op 5 once for each 200-byte piece
        // (each prefixed by its offset), then op 6. Each step must answer with the status shown.
        ASSERT_EQ(Download(3), Bytes{3});
        ASSERT_EQ(Download(4, header), Bytes{6});
        for (uint32_t at = 0; at < length; at += 200) {
            Bytes data;
            PutLE(data, at, 4);
            data.insert(data.end(), Image.begin() + at,
                        Image.begin() + std::min<uint32_t>(at + 200, length));
            ASSERT_EQ(Download(5, data), Bytes{7});
        }
        ASSERT_EQ(Download(6), Bytes{9});
    }
    void CheckAnnouncement(const Bytes& route, const Bytes& addresses, const Bytes& tail) {
        Bytes expected;
        for (size_t i = 0; i < addresses.size(); ++i) {
            expected.push_back(addresses[i]);
            // The expected route puts each address before its control byte: 0x08 when another
            // address follows, 0x00 after the last.
            expected.push_back(i + 1 < addresses.size() ? 0x08 : 0x00);
        }
        expected.insert(expected.end(), tail.begin(), tail.end());
        Bytes withoutSequence = route;
        for (size_t i = 1; i < 2 * addresses.size(); i += 2)
            withoutSequence[i] &= 0x0F;
        EXPECT_EQ(withoutSequence, expected);
    }
    // Line managers are keyed by line number, and 1 is the first line.
    CLineManager& Line() { return *Manager.GetLineManagers().at(1); }

    static constexpr uint32_t Base = 0x00100000;
    Bytes Image;
    platform::ManualClock Ticks;
    platform::ManualClock Wall{WallStartMs};
    RecordingLine Serial;
    RecordingLine SecondSerial;
    CManager Manager{{{1, &Serial}, {2, &SecondSerial}}, nullptr, Ticks, Wall};
};

// The header's line mask picks the second line: the job runs there alone.
TEST_F(DownloadJobTest, AJobOnTheSecondLineRunsThereOnly) {
    LoadImage(1000, 30, 200, 0, 0x02);
    ASSERT_EQ(Download(7, {0, 0, 0, 0}), Bytes{11});
    // 8 frames are three start announcements and one end announcement, each split into a frame of
    // 20 addresses and one of 4.
    ASSERT_TRUE(SecondSerial.WaitForFrames({0xC4}, 8));
    // Polls the status with op 0 until it reads 12, the same value the next test reaches after its
    // end announcement.
    EXPECT_TRUE(Eventually([&] { return Download(0) == Bytes{12}; }));
    EXPECT_TRUE(Serial.Frames({0xC4}).empty()) << "nothing announced on the first line";
}

TEST_F(DownloadJobTest, AnnouncesThreeTimesSendsTheChunksAndAnnouncesTheEnd) {
    LoadImage(1000, 30, 200, 0);
    ASSERT_EQ(Download(7, {0, 0, 0, 0}), Bytes{11});
    ASSERT_TRUE(Serial.WaitForFrames({0xC4}, 8));
    EXPECT_TRUE(Eventually([&] { return Download(0) == Bytes{12}; }));

    Bytes first20;
    for (uint8_t s = 1; s <= 14; ++s)
        first20.push_back(s);
    for (uint8_t s = 1; s <= 6; ++s)
        first20.push_back(static_cast<uint8_t>(0x10 + s));
    const Bytes last4{0x17, 0x18, 0x19, 0x1A};

    const auto frames = Serial.Frames({0xC4, 0xE4});
    // Six frames for three start announcements, 1000 / 200 = 5 chunk frames, and two frames for
    // the end announcement.
    ASSERT_EQ(frames.size(), 6u + 5u + 2u);
    for (size_t i = 0; i < 6; i += 2) {
        // A start announcement ends in 1, 1; the end announcement ends in 1, 2.
        CheckAnnouncement(frames[i], first20, {0xC4, 1, 1});
        CheckAnnouncement(frames[i + 1], last4, {0xC4, 1, 1});
    }
    for (size_t k = 0; k < 5; ++k) {
        const Bytes& chunk = frames[6 + k];
        // Four header bytes, then a 4-byte address and 200 data bytes. The length byte reads 204,
        // that is 4 + 200.
        ASSERT_EQ(chunk.size(), 4u + 4u + 200u);
        EXPECT_EQ(chunk[0], 0);
        EXPECT_EQ(chunk[1] & 0x0F, 0);
        EXPECT_EQ(chunk[2], 0xE4);
        EXPECT_EQ(chunk[3], 204);
        EXPECT_EQ(fakeem::Le32(chunk.data() + 4), Base + 200 * k);
        EXPECT_EQ(Bytes(chunk.begin() + 8, chunk.end()),
                  Bytes(Image.begin() + 200 * k, Image.begin() + 200 * (k + 1)));
    }
    CheckAnnouncement(frames[11], first20, {0xC4, 1, 2});
    CheckAnnouncement(frames[12], last4, {0xC4, 1, 2});
    EXPECT_EQ(Line().JobState(), 0);
    // Progress reaches the full image length of 1000 bytes.
    EXPECT_EQ(Line().JobProgress(), 1000u);
}

TEST_F(DownloadJobTest, APauseOf500MsStartsTheAnnouncementsAgain) {
    // A period of 100 ms: each step waits until the test moves the clock.
    LoadImage(450, 130, 200, 0x25);
    // The offset is sent little-endian, so 0x32 as the first byte means 50.
    ASSERT_EQ(Download(7, {0x32, 0, 0, 0}), Bytes{11}) << "starting at offset 50";
    size_t frames = 0;
    // Each step moves the tick clock, then waits until the given number of new 0xC0 frames has
    // been recorded.
    const auto step = [&](uint64_t ms, size_t more) {
        Ticks.Advance(ms);
        frames += more;
        ASSERT_TRUE(Serial.WaitForFrames({0xC0}, frames));
    };
    for (int i = 0; i < 3; ++i)
        step(100, 2);
    // After three announcements of two frames each, the chunk at 50 follows.
    step(100, 1);
    // 600 ms passes the 500 ms pause, so the announcements start over: three more of two frames
    // each, over this step and the next two.
    step(600, 2);
    step(100, 2);
    step(100, 2);
    // 50 + 200 = 250, and 250 + 200 = 450 reaches the end of the image, so the chunk at 250 comes
    // with both end frames.
    step(100, 3);
    EXPECT_TRUE(Eventually([&] { return Download(0) == Bytes{12}; }));

    // Sub-address form: every frame is wrapped in 0xC0 for unit 0x25.
    std::vector<std::string> steps;
    for (const Bytes& frame : Serial.Frames({0xC0})) {
        size_t control = 1;
        while ((frame[control] & 0x08) != 0)
            control += 2;
        // The payload length byte follows the wrapping command, so the inner payload begins three
        // bytes after the last control byte.
        const Bytes payload(frame.begin() + static_cast<ptrdiff_t>(control) + 3, frame.end());
        ASSERT_EQ(payload.size(), frame[control + 2]);
        ASSERT_GE(payload.size(), 3u);
        // The inner payload holds the sub-address, the inner command, then 1 for a start
        // announcement or another value for an end announcement, or for a chunk its 4-byte address
        // and data.
        EXPECT_EQ(payload[0], 0x25);
        if (payload[1] == 0xC4) {
            steps.push_back(payload[2] == 1 ? "start" : "end");
            continue;
        }
        ASSERT_EQ(payload[1], 0xE4);
        const uint32_t at = fakeem::Le32(payload.data() + 2) - Base;
        EXPECT_EQ(Bytes(payload.begin() + 6, payload.end()),
                  Bytes(Image.begin() + at, Image.begin() + at + (payload.size() - 6)));
        steps.push_back("chunk " + std::to_string(at));
    }
    // Two lists of addresses per announcement.
    std::vector<std::string> expected;
    for (int i = 0; i < 6; ++i)
        expected.push_back("start");
    expected.push_back("chunk 50");
    for (int i = 0; i < 6; ++i)
        expected.push_back("start");
    expected.insert(expected.end(), {"chunk 250", "end", "end"});
    EXPECT_EQ(steps, expected);
}

TEST_F(DownloadJobTest, ASilentOwnerStopsARunningJob) {
    LoadImage(400, 450, 100, 0);
    // The job was started by the client at port 4000, which Download always uses.
    ASSERT_EQ(Download(7, {0, 0, 0, 0}), Bytes{11});
    EXPECT_EQ(Line().JobState(), 4);
    // The answer begins with 11, the status that starting the job returned.
    EXPECT_EQ(Download(0), (Bytes{11, 0, 0, 0, 0})) << "the period has not passed";
    // The tick clock passes the owner watch time without port 4000 asking again, so the next watch
    // stops the job.
    Ticks.Advance(CManager::OwnerWatchMs + 1);
    // The watch runs after each request is answered: the second one sees
    // what the first one's watch did.
    AskManager(Manager, ManagerFrame('N', {1, 2}), 4001);
    const Bytes after = AskManager(Manager, ManagerFrame('N', {1, 0}), 4001);
    EXPECT_EQ(Bytes(after.begin() + 3, after.end()), Bytes{9});
    EXPECT_EQ(Line().JobState(), 0);
}

// ---- Finding, querying and losing units over a serial line

class LineScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vessik-line-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        Folder = pattern;
        // The log surface writes line.log into the test's own temporary folder, which LogText
        // reads.
        Log = std::make_unique<LogSurface>(0, "line.log", Folder);
    }
    void TearDown() override {
        // The manager is stopped before the serial line is closed, and the log goes last, because
        // both write into it.
        if (Manager) Manager->Stop();
        Manager.reset();
        if (Serial) Serial->Close();
        Serial.reset();
        Log.reset();
        fs::remove_all(Folder);
    }
    void StartLine() {
        // The racks' 50 ms for a first answer byte is shorter than the rack's
        // thread may wait for the processor on a loaded machine.
        Serial = std::make_unique<CRRSerial>(Log.get(), CRRSerial::DefaultBaudRate,
                                             RRLine::AnswerTiming{300, 100, 1000});
        // Open gives 1 on success.
        ASSERT_EQ(Serial->Open(Rack.Path()), 1);
        Manager = std::make_unique<CManager>(CManager::SerialLines{{1, Serial.get()}}, Log.get(),
                                             Ticks, Wall);
        ASSERT_EQ(Manager->Start(""), 1);
        ASSERT_EQ(Manager->GetLineManagers().size(), 1u);
    }
    CLineManager& Line() { return *Manager->GetLineManagers().at(1); }
    std::string LogText() const {
        std::ifstream in(Folder + "/line.log", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // One more second on the element manager's clock, seen by its thread.
    void Second() {
        // Uptime follows the wall clock as the manager's thread sees it, so each step waits until
        // uptime has counted exactly one more.
        const uint32_t before = Manager->Uptime();
        Wall.Advance(1000);
        ASSERT_TRUE(Eventually([&] { return Manager->Uptime() == before + 1; }, 5000));
    }
    void UptimeTo(uint32_t uptime) {
        // Goes one second at a time, so uptime cannot skip a value.
        while (Manager->Uptime() < uptime)
            Second();
    }
    // Lets time pass a second at a time until test holds.
    bool Until(const std::function<bool()>& test, int seconds = 60) {
        // Each second gets 300 ms of real time for test to hold before the clock moves on; after
        // the last second, test is checked once more.
        for (int i = 0; i < seconds; ++i) {
            if (Eventually(test, 300)) return true;
            Second();
        }
        return test();
    }
    static bool IsTo(const fakeem::Request& r, uint8_t address, uint8_t command) {
        return r.Addresses.size() == 1 && r.Addresses[0] == address && r.Command == command;
    }

    fakeem::UnitRack Rack;
    platform::ManualClock Ticks;
    platform::ManualClock Wall{WallStartMs};
    std::string Folder;
    std::unique_ptr<LogSurface> Log;
    std::unique_ptr<CRRSerial> Serial;
    std::unique_ptr<CManager> Manager;
};

// A rack that does not answer its probe is left alone for its delay (two
// seconds of the element manager's clock), then probed again.
TEST_F(LineScanTest, ASilentRackIsProbedAgainAfterItsDelay) {
    StartLine();
    // 25 seconds of uptime puts the line past its quiet start.
    UptimeTo(25);
    auto probes = [&] {
        return Rack.Count([](const fakeem::Request& r) {
            // A rack probe is an 'O' request to two addresses, the first being slot 1.
            return r.Command == 'O' && r.Addresses.size() == 2 && r.Addresses[0] == 0x01;
        });
    };
    ASSERT_TRUE(Until([&] { return probes() >= 1; }));
    const size_t first = probes();
    // The clock does not move here, so no second probe may come within 500 ms of real time.
    EXPECT_FALSE(Eventually([&] { return probes() > first; }, 500)) << "not within its delay";
    Second();
    Second();
    EXPECT_TRUE(Eventually([&] { return probes() > first; }, 20000));
}

TEST_F(LineScanTest, ALineWithoutUnitsGoesOnScanningAfterTheQuietStart) {
    StartLine();
    UptimeTo(25);
    const size_t before = Rack.Requests().size();
    // Requests keep coming after the quiet start even with no unit on the line.
    ASSERT_TRUE(Until([&] { return Rack.Requests().size() > before; }));
    fakeem::Unit late;
    // Reports is the address the unit gives for itself; here it matches the address the fake rack
    // answers on.
    late.Reports = 0x31;
    late.TimeOffset = 100;
    Rack.AddUnit(0x31, late);
    EXPECT_TRUE(Until([&] { return Line().UnitsFound() == 1; }));
    // The count goes up before the line's thread files the unit's event.
    EXPECT_TRUE(Until([&] { return !FramesWithCode(Manager->Ring(), 2).empty(); }));
    EXPECT_EQ(FramesWithCode(Manager->Ring(), 2).size(), 1u);
}

fakeem::Unit Unit(uint8_t reports, const std::string& name, uint16_t status, uint32_t timeOffset) {
    fakeem::Unit unit;
    unit.Reports = reports;
    unit.Name = name;
    // This firmware date is the one FrameIdentity is given in the checks below.
    unit.FwDate = 0x2A21;
    unit.MaxRun = 255;
    unit.Status = status;
    unit.TimeOffset = timeOffset;
    return unit;
}

TEST_F(LineScanTest, TwoUnitsOfOneRackAreFoundAndAWrongAddressIsIgnored) {
    Rack.AddUnit(0x01, Unit(0x01, "RACKCTL", 0x0102, 5000));
    Rack.AddUnit(0x0E, Unit(0x0E, "LINEUNIT", 0x0203, 6000));
    // Slot 5 of rack 0 claims to be slot 5 of rack 2.
    Rack.AddUnit(0x05, Unit(0x25, "LIAR", 0x0304, 7000));
    StartLine();

    ASSERT_TRUE(Eventually([&] { return Line().UnitsFound() == 2; }));
    // Waits for the probe to the liar's own address.
    ASSERT_TRUE(Rack.WaitFor([](const fakeem::Request& r) { return IsTo(r, 0x05, 'O'); }, 20000));
    // The line manager sends its next request only once it is through with
    // the answer of the last one.
    const auto probe = Rack.Requests();
    const size_t probed = static_cast<size_t>(
        std::find_if(probe.begin(), probe.end(),
                     [](const fakeem::Request& r) { return IsTo(r, 0x05, 'O'); }) -
        probe.begin());
    // Two requests past the probe mean the answer to that probe was handled.
    ASSERT_TRUE(Eventually([&] { return Rack.Requests().size() > probed + 1; }));

    const auto requests = Rack.Requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const fakeem::Request& r) {
                                return !r.Addresses.empty() && r.Addresses[0] == 0x25;
                            }),
              0)
        << "the liar is never asked again";
    EXPECT_EQ(Line().UnitsFound(), 2);
    // StatusEntryIndex takes the rack and the slot; a slot with no unit found reads 0xFFFF, as do
    // both of the liar's positions.
    EXPECT_EQ(Line().StatusEntry(vessik::StatusEntryIndex(0, 1)), 0x0102);
    EXPECT_EQ(Line().StatusEntry(vessik::StatusEntryIndex(0, 14)), 0x0203);
    EXPECT_EQ(Line().StatusEntry(vessik::StatusEntryIndex(0, 5)), 0xFFFF);
    EXPECT_EQ(Line().StatusEntry(vessik::StatusEntryIndex(2, 5)), 0xFFFF);

    // The rack probe goes to slot 1 with slot 14 behind it; the found unit's
    // clock is set and its ring information read.
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const fakeem::Request& r) {
        return r.Addresses == Bytes{0x01, 0x0E} && r.Command == 'O' && r.Payload.empty();
    }));
    const auto setTime = std::find_if(requests.begin(), requests.end(),
                                      [](const fakeem::Request& r) { return IsTo(r, 0x0E, 't'); });
    ASSERT_NE(setTime, requests.end());
    ASSERT_EQ(setTime->Payload.size(), 8u);
    // The set-time request carries the wall clock's seconds, followed by four zero bytes.
    EXPECT_EQ(fakeem::Le32(setTime->Payload.data()), WallStartMs / 1000);
    EXPECT_EQ(fakeem::Le32(setTime->Payload.data() + 4), 0u);

    const std::string log = LogText();
    EXPECT_NE(log.find("\n\tStart port manager for " + Rack.Path()), std::string::npos);
    EXPECT_NE(log.find("\nDev found[r] 01"), std::string::npos) << log;
    EXPECT_NE(log.find("\nPolRack[+] 00"), std::string::npos);
    EXPECT_NE(log.find("\nDev found[s] 0E"), std::string::npos);
    EXPECT_EQ(log.find("Dev found[s] 25"), std::string::npos);
    EXPECT_EQ(log.find("Dev found[r] 25"), std::string::npos);

    const auto found = FramesWithCode(Manager->Ring(), 2);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].Position, 0x0101);
    EXPECT_EQ(IdentityOf(found[0]), FrameIdentity("RACKCTL", 0x2A21));
    EXPECT_EQ(found[1].Position, 0x010E);
    EXPECT_EQ(IdentityOf(found[1]), FrameIdentity("LINEUNIT", 0x2A21));
    EXPECT_EQ(found[1].Length, 29);

    // The status table as the monitor reads it.
    Bytes half = AskManager(*Manager, ManagerFrame('N', {0, 1, 0}));
    // One half of the table is 112 entries of two bytes, 224 bytes in all, after the 3-byte
    // header. Entry 0 is slot 1 (0x0102) and entry 13 is slot 14 (0x0203).
    ASSERT_EQ(half.size(), 3u + 224u);
    Bytes expected;
    for (size_t k = 0; k < 112; ++k)
        PutLE(expected, k == 0 ? 0x0102 : k == 13 ? 0x0203 : 0xFFFF, 2);
    EXPECT_EQ(Bytes(half.begin() + 3, half.end()), expected);
    half = AskManager(*Manager, ManagerFrame('N', {0, 1, 1}));
    // The second half holds no unit, so every byte reads 0xFF.
    EXPECT_EQ(Bytes(half.begin() + 3, half.end()), Bytes(224, 0xFF));
    // Without a half, the answer is 224 one-byte entries holding each entry's low byte: 0x02 from
    // 0x0102 and 0x03 from 0x0203.
    const Bytes low = AskManager(*Manager, ManagerFrame('N', {0, 1}));
    ASSERT_EQ(low.size(), 3u + 224u);
    EXPECT_EQ(low[3], 0x02);
    EXPECT_EQ(low[3 + 13], 0x03);
    EXPECT_EQ(low[3 + 1], 0xFF);

    // Quiet start: no event query and no broadcast before 20 s of uptime.
    EXPECT_EQ(Rack.Count([](const fakeem::Request& r) {
        // The uptime was never moved in this test, so it is still within the quiet start.
        return r.Command == 'A' || fakeem::UnitRack::IsBroadcast(r);
    }),
              0u);
}

TEST_F(LineScanTest, EventsAreFetchedAndASilentUnitIsLostAfterThreeFailures) {
    Rack.AddUnit(0x01, Unit(0x01, "RACKCTL", 0x0102, 5000));
    Rack.AddUnit(0x0E, Unit(0x0E, "LINEUNIT", 0x0203, 6000));
    Rack.AddEvent(0x0E, fakeem::UnitEventRecord(500, 0x0011, {1, 2, 3}));
    Rack.AddEvent(0x0E, fakeem::UnitEventRecord(1700000100, 0x0012, {4}));
    StartLine();
    ASSERT_TRUE(Eventually([&] { return Line().UnitsFound() == 2; }));
    // 21 seconds passes the 20-second quiet start, so event queries may begin.
    UptimeTo(21);

    ASSERT_TRUE(Until([&] { return FramesWithCode(Manager->Ring(), 0x0012).size() == 1; }));
    const auto early = FramesWithCode(Manager->Ring(), 0x0011);
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0].Position, 0x010E);
    // 500 plus the unit's TimeOffset of 6000 gives 6500.
    EXPECT_EQ(early[0].Time, 6500u);
    EXPECT_EQ(IdentityOf(early[0]), FrameIdentity("LINEUNIT", 0x2A21));
    EXPECT_EQ(DataOf(early[0]), (Bytes{1, 2, 3}));
    EXPECT_EQ(FramesWithCode(Manager->Ring(), 0x0012)[0].Time, 1700000100u);

    // Both management addresses are told once the units were found.
    ASSERT_TRUE(Until([&] { return LogText().find("\nZelk Ip Set") != std::string::npos; }));
    const auto requests = Rack.Requests();
    const auto ipOf = [&](uint8_t kind) {
        // The address broadcasts are 0xE5 requests with a 19-byte payload; the third payload byte
        // tells the two kinds apart.
        for (const auto& r : requests)
            if (fakeem::UnitRack::IsBroadcast(r) && r.Command == 0xE5 && r.Payload.size() == 19 &&
                r.Payload[2] == kind)
                return r.Payload;
        return Bytes{};
    };
    // One kind carries the local address as text, zero-padded to 19 bytes; the other carries no
    // text.
    Bytes local{0, 0, 'J', '1', '2', '7', '.', '0', '.', '0', '.', '1'};
    local.resize(19, 0);
    EXPECT_EQ(ipOf('J'), local);
    Bytes empty{0, 0, 'K'};
    empty.resize(19, 0);
    EXPECT_EQ(ipOf('K'), empty);

    // The monitor's 't' makes every line with units broadcast the time once.
    AskManager(*Manager, ManagerFrame('t', Bytes(8, 0)));
    ASSERT_TRUE(Until([&] { return LogText().find("\nSendtime:") != std::string::npos; }));
    ASSERT_TRUE(Rack.WaitFor(
        [](const fakeem::Request& r) {
            return fakeem::UnitRack::IsBroadcast(r) && r.Command == 0xF4;
        },
        5000));

    Rack.RemoveUnit(0x0E);
    // The loss is logged last, once the unit's entries are gone.
    ASSERT_TRUE(Until([&] { return LogText().find("\nDev lost 0E") != std::string::npos; }));
    EXPECT_EQ(Line().UnitsFound(), 1);
    // Three unanswered 'A' requests to the unit are counted when it is declared lost.
    EXPECT_EQ(Rack.CountUnanswered([](const fakeem::Request& r) { return IsTo(r, 0x0E, 'A'); }), 3u)
        << "lost at the third failure in a row";
    // The lost unit's status entry is back to 0xFFFF, while the rack controller's entry stays.
    EXPECT_EQ(Line().StatusEntry(vessik::StatusEntryIndex(0, 14)), 0xFFFF);
    EXPECT_EQ(Line().StatusEntry(vessik::StatusEntryIndex(0, 1)), 0x0102);
    const auto lost = FramesWithCode(Manager->Ring(), 3);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].Position, 0x010E);
    // A lost frame is as long as the found frame of the same unit.
    EXPECT_EQ(lost[0].Length, 29);
}

TEST_F(LineScanTest, ARestartedUnitRingLosesTheUnitUntilItsRackIsProbedAgain) {
    Rack.AddUnit(0x01, Unit(0x01, "RACKCTL", 0x0102, 5000));
    Rack.AddEvent(0x01, fakeem::UnitEventRecord(100, 0x0041, {9}));
    StartLine();
    ASSERT_TRUE(Eventually([&] { return Line().UnitsFound() == 1; }));
    UptimeTo(21);
    ASSERT_TRUE(Until([&] { return FramesWithCode(Manager->Ring(), 0x0041).size() == 1; }));

    // While the fake reports its event ring as restarted, the unit is dropped, and the log marks
    // the loss with [e].
    Rack.SetRingRestarted(0x01, true);
    ASSERT_TRUE(Until([&] { return LogText().find("\nDev lost[e] 01") != std::string::npos; }));
    Rack.SetRingRestarted(0x01, false);
    // Once the flag is cleared, the next probe of the rack finds the unit again: a second found
    // event, with one lost event between the two.
    ASSERT_TRUE(Until([&] { return FramesWithCode(Manager->Ring(), 2).size() == 2; })) << LogText();
    EXPECT_EQ(FramesWithCode(Manager->Ring(), 3).size(), 1u);
    EXPECT_TRUE(Eventually([&] { return Line().UnitsFound() == 1; }));
}

} // namespace

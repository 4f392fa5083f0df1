/*
 * Checks the RR request builder and reply parser against hand-worked bytes. Build wraps
 * TRRProcotol::BuildRequest and keeps exactly the bytes it reports, threading the caller's
 * sequence byte through. The ParseReplyTest fixture sends one request whose control byte is 0x50
 * at tick 1000 and fills the reply fields with 0xEE. Each parse test can then tell which fields
 * were written, zeroed or left alone. The cases cover direct and routed layouts, the step and wrap
 * of the sequence nibble, the 255-byte data limit, a buffer that is too small, sequence matching,
 * bounds on short replies, and round-trip time across a tick wrap.
 */
#include "RRProtocol.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <numeric>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds into a zeroed buffer of RRFrameBufferSize and copies only the first n bytes. seq is
// updated in place, so successive calls continue the sequence.
Bytes Build(TRRRequest& rr, uint8_t& seq, uint32_t tick = 0) {
    std::array<uint8_t, RRFrameBufferSize> buffer{};
    const size_t n = TRRProcotol().BuildRequest(seq, rr, buffer, tick);
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
}

// Counts up from first in uint8_t and so wraps past 255: Iota(300, 0) holds 0..255 and then 0..43.
Bytes Iota(size_t n, uint8_t first = 1) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

} // namespace

TEST(RRFrame, DirectFramesMatchHandWorkedBytes) {
    struct Case {
        const char* name;
        uint8_t seqBefore;
        uint8_t addr;
        uint8_t cmd;
        Bytes data;
        Bytes frame;
    };
    // The control byte is the high nibble of seqBefore plus one, with the low nibble cleared:
    // 0x00→0x10, 0x30→0x40, 0x37→0x40, 0xF0→0x00. The direct layout is address, control, command,
    // data length, then the data.
    const Case cases[] = {
        {"empty data", 0x00, 0x21, 'v', {}, {0x21, 0x10, 0x76, 0x00}},
        {"time set, 8 bytes",
         0x30,
         0x00,
         't',
         Iota(8),
         {0x00, 0x40, 0x74, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"low nibble of the start value dropped",
         0x37,
         0x5E,
         'O',
         {0x01},
         {0x5E, 0x40, 0x4F, 0x01, 0x01}},
        {"sequence wraps", 0xF0, 0x12, 'A', {0xAA, 0xBB}, {0x12, 0x00, 0x41, 0x02, 0xAA, 0xBB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TRRRequest rr;
        SetRequest(rr, c.cmd, c.addr, c.data);
        uint8_t seq = c.seqBefore;
        EXPECT_EQ(Build(rr, seq), c.frame);
        // Both seq and rr.Ctl end up holding the control byte that was sent, so the next frame
        // counts on from it.
        EXPECT_EQ(seq, c.frame[1]);
        EXPECT_EQ(rr.Ctl, c.frame[1]);
        EXPECT_EQ(rr.Len, c.data.size());
        EXPECT_EQ(RRFrameLength(rr), c.frame.size());
    }
}

// Routing adds the sub-address after the control byte and lengthens the frame. From sequence 0x30
// the control byte is 0x49 instead of 0x40, so its low nibble is no longer zero.
TEST(RRFrame, RoutedFrameCarriesSubAddressAndMarkedControl) {
    TRRRequest rr;
    SetRequest(rr, 0x40, 0x13, Bytes{0x02, 0x53});
    rr.SubAddr = 0x05;
    SetRequestAddress(rr, 1, 0x13);
    uint8_t seq = 0x30;
    EXPECT_EQ(Build(rr, seq), (Bytes{0x13, 0x49, 0x05, 0x40, 0x40, 0x02, 0x02, 0x53}));
}

// The one-byte length field caps the data at 255. A routed request with 255 bytes is the largest
// frame, RRFrameMax, and its length byte sits at index 5.
TEST(RRFrame, LongestFrameFitsAndTooSmallBufferWritesNothing) {
    TRRRequest rr;
    SetRequest(rr, 's', 0x31, Iota(300, 0));
    EXPECT_EQ(rr.Len, 255) << "data beyond 255 bytes is not taken";
    EXPECT_EQ(rr.Data[254], 254);
    rr.Routed = 1;
    EXPECT_EQ(RRFrameLength(rr), RRFrameMax);

    uint8_t seq = 0x20;
    std::array<uint8_t, RRFrameMax - 1> small{};
    // A buffer one byte too short gets no frame: BuildRequest returns 0 and seq stays 0x20, so the
    // next real build uses the same sequence value.
    EXPECT_EQ(TRRProcotol().BuildRequest(seq, rr, small), 0u);
    EXPECT_EQ(seq, 0x20) << "no sequence value used for a frame not built";

    const Bytes frame = Build(rr, seq);
    ASSERT_EQ(frame.size(), RRFrameMax);
    EXPECT_EQ(frame[5], 255);
    EXPECT_EQ(frame.back(), 254);
}

// SetRequest resets Routed but keeps SubAddr, so a reused request must be routed again explicitly,
// while an old sub-address survives.
TEST(RRFrame, SetRequestClearsRoutedAndKeepsSubAddress) {
    TRRRequest rr;
    rr.Routed = 1;
    rr.SubAddr = 9;
    SetRequest(rr, 'E', 0x22, Bytes{0, 0});
    EXPECT_EQ(rr.Routed, 0);
    EXPECT_EQ(rr.SubAddr, 9);
    EXPECT_EQ(rr.Addr, 0x22);
    EXPECT_EQ(rr.Cmd, 'E');
    EXPECT_EQ(rr.Len, 2);
}

// Starting at 0x5C, every build clears the low nibble and moves the high nibble up by one modulo
// 16. The & 0x0F lets the step from 0xF0 to 0x00 count as one within the 20 builds.
TEST(RRFrame, ConsecutiveFramesStepTheSequenceNibbleByOne) {
    TRRRequest rr;
    SetRequest(rr, 'O', 0, Bytes{0});
    uint8_t seq = 0x5C;
    uint8_t previous = Build(rr, seq)[1];
    for (int i = 0; i < 20; ++i) {
        const uint8_t ctl = Build(rr, seq)[1];
        EXPECT_EQ(ctl & 0x0F, 0);
        EXPECT_EQ(((ctl >> 4) - (previous >> 4)) & 0x0F, 1);
        previous = ctl;
    }
}

// Building clears Done and stamps the send tick into Time. ParseReply later turns that into the
// round-trip time.
TEST(RRFrame, BuildMarksRequestNotDoneAndStampsTime) {
    TRRRequest rr;
    rr.Done = 1;
    uint8_t seq = 0;
    Build(rr, seq, 123456);
    EXPECT_EQ(rr.Done, 0);
    EXPECT_EQ(rr.Time, 123456u);
}

class ParseReplyTest : public ::testing::Test {
protected:
    // Sequence 0x40 gives control 0x50, sent at tick 1000. The reply fields are then set to 0xEE
    // as markers.
    void SetUp() override {
        SetRequest(rr, 'O', 0, Bytes{1});
        uint8_t seq = 0x40;
        Build(rr, seq, 1000); // Ctl 0x50
        rr.RStatus = 0xEE;
        rr.RCmd = 0xEE;
        rr.RLen = 0xEE;
        rr.RData.fill(0xEE);
    }
    // An exact-size heap copy, so a read past its end is caught.
    TRequestResult Parse(const Bytes& frame, uint32_t tick = 1250) {
        // The default tick of 1250 is 250 after the send stamped in SetUp.
        auto copy = std::make_unique<uint8_t[]>(frame.size());
        std::copy(frame.begin(), frame.end(), copy.get());
        return TRRProcotol().ParseReply(rr, std::span<const uint8_t>(copy.get(), frame.size()),
                                        tick);
    }
    // Checks the header fields and the first and last data bytes for the 0xEE markers.
    bool ReplyUntouched() const {
        return rr.RStatus == 0xEE && rr.RCmd == 0xEE && rr.RLen == 0xEE && rr.RData[0] == 0xEE &&
               rr.RData[254] == 0xEE;
    }
    // True only when every reply field and all 255 data bytes are zero, meaning the parser wiped
    // them.
    bool ReplyCleared() const {
        return rr.RStatus == 0 && rr.RCmd == 0 && rr.RLen == 0 &&
               std::all_of(rr.RData.begin(), rr.RData.end(), [](uint8_t b) { return b == 0; });
    }
    TRRRequest rr;
};

TEST_F(ParseReplyTest, MatchingReplyFillsFieldsAndClearsTheStaleTail) {
    // A reply is control, command, length, data. 0x50 matches the sent control, so SeqBad stays 0.
    // Of 0xAB 0xCD 0x99, only the two bytes the length names are kept and the rest of RData is
    // zeroed. Time becomes 1250 − 1000 = 250.
    EXPECT_EQ(Parse({0x50, 0x4F, 0x02, 0xAB, 0xCD, 0x99}), rrOk);
    EXPECT_EQ(rr.SeqBad, 0);
    EXPECT_EQ(rr.Done, 1);
    EXPECT_EQ(rr.RStatus, 0);
    EXPECT_EQ(rr.RCmd, 0x4F);
    EXPECT_EQ(rr.RLen, 2);
    EXPECT_EQ(rr.RData[0], 0xAB);
    EXPECT_EQ(rr.RData[1], 0xCD);
    EXPECT_EQ(rr.RData[2], 0) << "bytes beyond the length byte are not taken";
    EXPECT_EQ(rr.RData[254], 0);
    EXPECT_EQ(rr.Time, 250u) << "time from send to reply";
}

TEST_F(ParseReplyTest, StatusNibbleIsReportedNotJudged) {
    // In 0x5A the high nibble 5 matches the request and the low nibble 10 goes into RStatus. The
    // parse succeeds whatever that status is.
    EXPECT_EQ(Parse({0x5A, 0x4F, 0x00}), rrOk);
    EXPECT_EQ(rr.RStatus, 10);
    EXPECT_EQ(rr.RLen, 0);
    EXPECT_EQ(rr.SeqBad, 0);
}

TEST_F(ParseReplyTest, SequenceMismatchLeavesReplyFieldsUntouched) {
    // The high nibble 6 of 0x60 does not match 5, so the result is a mismatch with SeqBad and Done
    // set, and no reply field is written.
    EXPECT_EQ(Parse({0x60, 0x4F, 0x01, 0x77}), rrSerialMismatch);
    EXPECT_EQ(rr.SeqBad, 1);
    EXPECT_EQ(rr.Done, 1);
    EXPECT_TRUE(ReplyUntouched());
}

TEST_F(ParseReplyTest, FramesShorterThanTheirLayoutAreNotReadPastTheEnd) {
    struct Case {
        const char* name;
        Bytes frame;
        uint8_t seqBad;
    };
    // Each case reports rrPacketTooShort and zeroes the reply. Only the empty frame, which has no
    // control byte to compare, also counts as a sequence mismatch.
    const Case cases[] = {
        {"empty", {}, 1},
        {"status byte only", {0x50}, 0},
        {"no length byte", {0x50, 0x4F}, 0},
        {"length byte says 5, 2 follow", {0x50, 0x4F, 0x05, 1, 2}, 0},
        {"length byte says 255, none follow", {0x50, 0x4F, 0xFF}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the 0xEE markers and the sent request before each case, so cleared fields
        // cannot carry over from the previous one.
        SetUp();
        EXPECT_EQ(Parse(c.frame), rrPacketTooShort);
        EXPECT_EQ(rr.SeqBad, c.seqBad);
        EXPECT_EQ(rr.Done, 1);
        EXPECT_TRUE(ReplyCleared());
    }
}

TEST_F(ParseReplyTest, LongestReplyIsTakenWhole) {
    // Three header bytes plus 255 data bytes, the largest reply, are copied whole.
    Bytes frame{0x50, 0x4F, 0xFF};
    const Bytes data = Iota(255, 0);
    frame.insert(frame.end(), data.begin(), data.end());
    EXPECT_EQ(Parse(frame), rrOk);
    EXPECT_EQ(rr.RLen, 255);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), rr.RData.begin()));
}

TEST_F(ParseReplyTest, RoundTripTimeSurvivesTickWrap) {
    uint8_t seq = 0x40;
    // Restamps the send at 0xFFFFFF00. The reply at 0x64 gives an unsigned difference that wraps
    // to 0x100 + 0x64 = 0x164.
    Build(rr, seq, 0xFFFFFF00u);
    EXPECT_EQ(Parse({0x50, 0x4F, 0x00}, 0x64), rrOk);
    EXPECT_EQ(rr.Time, 0x164u);
}

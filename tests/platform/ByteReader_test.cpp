/*
 * Tests a byte cursor over a borrowed buffer: fixed-width reads in little- and big-endian order,
 * views that point into the buffer (Take, Sub, Rest), zero-ended texts, and how failure behaves.
 * Each test builds a reader on a buffer, runs a sequence of reads, then checks the values together
 * with Position, Remaining and Ok. The shared Sample is laid out so that one pass of ReadU8,
 * ReadLE16, ReadLE32 and ReadBE16 uses it up exactly, and the failure table reuses its prefix with
 * shortened lengths.
 */
#include "ByteReader.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using platform::ByteReader;

namespace {

// Nine bytes: 01 is the U8, 34 12 the LE16 0x1234, 78 56 34 12 the LE32 0x12345678, and AB CD the
// BE16 0xABCD.
const std::vector<uint8_t> Sample{0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xAB, 0xCD};

} // namespace

TEST(ByteReader, ReadsFieldsInOrderLittleAndBigEndian) {
    ByteReader r(Sample.data(), Sample.size());
    uint8_t u8 = 0;
    uint16_t le16 = 0, be16 = 0;
    uint32_t le32 = 0;
    EXPECT_TRUE(r.ReadU8(u8));
    EXPECT_TRUE(r.ReadLE16(le16));
    EXPECT_TRUE(r.ReadLE32(le32));
    EXPECT_TRUE(r.ReadBE16(be16));
    EXPECT_EQ(u8, 0x01);
    EXPECT_EQ(le16, 0x1234);
    EXPECT_EQ(le32, 0x12345678u);
    EXPECT_EQ(be16, 0xABCD);
    EXPECT_EQ(r.Remaining(), 0u);
    EXPECT_EQ(r.Position(), Sample.size());
    EXPECT_TRUE(r.Ok());
}

// Each width, one byte short: nothing is read, the value is zero, the
// cursor stays, and the failure sticks for every later read, even one that
// would fit.
TEST(ByteReader, AReadPastTheEndReadsNothingAndSticks) {
    // Length is the byte count the reader is given, and Read returns true only when the read fails
    // and clears its output.
    struct Case {
        const char* Name;
        size_t Length;
        bool (*Read)(ByteReader&);
    };
    // Each Length is one byte short of what its read needs: 0 for one byte, 1 for two, 3 for four.
    const Case cases[] = {
        {"u8", 0,
         [](ByteReader& r) {
             // The output starts at 9, so the check shows that a failed read writes zero rather
             // than leaving the old value.
             uint8_t v = 9;
             return !r.ReadU8(v) && v == 0;
         }},
        {"le16", 1,
         [](ByteReader& r) {
             uint16_t v = 9;
             return !r.ReadLE16(v) && v == 0;
         }},
        {"be16", 1,
         [](ByteReader& r) {
             uint16_t v = 9;
             return !r.ReadBE16(v) && v == 0;
         }},
        {"le32", 3,
         [](ByteReader& r) {
             uint32_t v = 9;
             return !r.ReadLE32(v) && v == 0;
         }},
        {"bytes", 3,
         [](ByteReader& r) {
             std::array<uint8_t, 4> v{9, 9, 9, 9};
             return !r.ReadBytes(v) && v == std::array<uint8_t, 4>{};
         }},
        {"take", 3,
         [](ByteReader& r) {
             std::span<const uint8_t> v;
             return !r.Take(4, v) && v.empty();
         }},
        {"skip", 3, [](ByteReader& r) { return !r.Skip(4); }},
        {"sub", 3,
         [](ByteReader& r) {
             ByteReader sub;
             uint8_t v = 0;
             // A failed Sub also leaves the sub-reader failed, so reading from it fails too.
             return !r.Sub(4, sub) && !sub.Ok() && !sub.ReadU8(v);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ByteReader r(Sample.data(), c.Length);
        EXPECT_TRUE(c.Read(r));
        EXPECT_FALSE(r.Ok());
        EXPECT_EQ(r.Position(), 0u);
        uint8_t after = 0;
        EXPECT_FALSE(r.ReadU8(after)) << "failure must stick";
    }
}

TEST(ByteReader, TakeAndSubViewTheBytesAndAdvance) {
    ByteReader r(Sample.data(), Sample.size());
    std::span<const uint8_t> first;
    ASSERT_TRUE(r.Take(3, first));
    EXPECT_EQ(first.data(), Sample.data());
    ByteReader sub;
    ASSERT_TRUE(r.Sub(4, sub));
    // Take used bytes 0 to 2 and Sub used bytes 3 to 6, so the cursor is at 3 + 4 = 7, and Rest is
    // AB CD.
    EXPECT_EQ(r.Position(), 7u);
    uint32_t inner = 0;
    EXPECT_TRUE(sub.ReadLE32(inner));
    EXPECT_EQ(inner, 0x12345678u);
    uint8_t past = 0;
    EXPECT_FALSE(sub.ReadU8(past)) << "a sub-reader ends where its bytes end";
    EXPECT_TRUE(r.Ok()) << "the sub-reader's failure is its own";
    EXPECT_EQ(r.Rest().size(), 2u);
    EXPECT_EQ(r.Rest()[0], 0xAB);
}

TEST(ByteReader, ZeroEndedTexts) {
    const std::vector<uint8_t> bytes{'a', 'd', 0, 0, 'x'};
    ByteReader r(bytes.data(), bytes.size());
    std::string_view text;
    ASSERT_TRUE(r.ReadZeroEnded(text));
    EXPECT_EQ(text, "ad");
    ASSERT_TRUE(r.ReadZeroEnded(text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(r.ReadZeroEnded(text)) << "no zero before the end";
    EXPECT_EQ(text, "");
    EXPECT_FALSE(r.Ok());
    // "ad" and its zero take three bytes and the empty text takes the fourth; the failed read over
    // 'x' leaves the cursor at 4.
    EXPECT_EQ(r.Position(), 4u);
}

TEST(ByteReader, EmptyAndNullInputs) {
    ByteReader none;
    // A null pointer with length 10 counts as zero bytes, the same as a default-built reader.
    ByteReader null(nullptr, 10);
    for (ByteReader* r : {&none, &null}) {
        EXPECT_EQ(r->Remaining(), 0u);
        EXPECT_TRUE(r->Rest().empty());
        std::string_view text;
        EXPECT_FALSE(r->ReadZeroEnded(text));
        EXPECT_FALSE(r->Ok());
    }
    // A zero-length buffer is not an error in itself: only a read that needs bytes sets the
    // failure.
    ByteReader empty(Sample.data(), 0);
    EXPECT_TRUE(empty.Skip(0)) << "reading nothing always fits";
    EXPECT_TRUE(empty.Ok());
}

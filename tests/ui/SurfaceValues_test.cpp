/*
 * Checks the helpers that read a component entry's value out of a byte image and turn it into
 * text. A value is gathered little-endian from the entry's offsets and can be narrowed to bits
 * chosen by its index. It is then formatted by nature: counter, float, IP, date, MAC, hex dump or
 * string. Other tests cover the edit text chosen by send mode, the location line, the CRC stamp
 * over an entry's bytes, grouping offsets into bounded runs, and edit-mask translation. Each test
 * builds its own image and entry, so no state is shared.
 */
#include "SurfaceValues.h"
#include "Text.h"

#include "utils.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Sets only offsets and index; index 0 leaves the value unmasked, as 0xB6 read back whole in
// IndexSelectsBits shows.
TComponentInfo EntryWith(std::vector<uint16_t> offsets, uint32_t index = 0) {
    TComponentInfo entry;
    entry.Offsets = std::move(offsets);
    entry.Index = index;
    return entry;
}

// Makes a zero-filled image of size bytes with the listed bytes set; every listed offset must be
// below size.
std::vector<uint8_t> ImageOf(size_t size, std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
    std::vector<uint8_t> image(size, 0);
    for (auto [offset, value] : bytes)
        image[offset] = value;
    return image;
}

TEST(SurfaceValuesTest, ValueIsLittleEndianOverTheListedOffsets) {
    const auto image = ImageOf(16, {{10, 0x34}, {11, 0x12}, {3, 0xFF}});
    EXPECT_EQ(GetEntryValue(EntryWith({10, 11}), image), 0x1234u);
    EXPECT_EQ(GetEntryValue(EntryWith({11, 10}), image), 0x3412u);
    // Offsets are taken in list order, not sorted: byte 10 is lowest, byte 3 (0xFF) next, byte 11
    // highest, giving 0x12FF34.
    EXPECT_EQ(GetEntryValue(EntryWith({10, 3, 11}), image), 0x12FF34u);
    EXPECT_EQ(GetEntryValue(EntryWith({}), image), 0u);
    // One offset past the end makes the whole value 0.
    EXPECT_EQ(GetEntryValue(EntryWith({10, 16}), image), 0u);
    // The raw read keeps the bytes that are in range instead, so only offset 10 counts.
    EXPECT_EQ(RawEntryValue(EntryWith({10, 16}), image), 0x34u);
}

TEST(SurfaceValuesTest, IndexSelectsBits) {
    const auto image = ImageOf(4, {{0, 0b1011'0110}});
    // Bits 1..3 packed right: 011 = 3.
    EXPECT_EQ(GetEntryValue(EntryWith({0}, 0x8000000E), image), 3u);
    // Sign bit: bits 4..5 = 11 -> -1.
    EXPECT_EQ(GetEntryValue(EntryWith({0}, 0xC0000030), image), 0xFFFFFFFFu);
    EXPECT_EQ(GetEntryValue(EntryWith({0}, 0), image), 0xB6u);
}

TEST(SurfaceValuesTest, StampCoversItsBytesOnly) {
    auto image = ImageOf(64, {});
    const TComponentInfo entry = EntryWith({8, 9, 10, 11, 12, 13});
    const uint32_t before = GetCompareValue(entry, image);
    // The compare value is the CRC-32 of bytes 8..13, so a change at 14 leaves it and a change at
    // 13 alters it.
    EXPECT_EQ(before, CalcCrc32(image.data() + 8, 6));
    image[14] = 1;
    EXPECT_EQ(GetCompareValue(entry, image), before);
    image[13] = 1;
    EXPECT_NE(GetCompareValue(entry, image), before);
    // Cut at the image end.
    EXPECT_EQ(GetEntryStamp(EntryWith({62, 63, 64, 65, 66}), image),
              CalcCrc32(image.data() + 62, 2));
}

TEST(SurfaceValuesTest, NatureTexts) {
    // 90061 seconds is one day plus 3661, which is 1 hour, 1 minute and 1 second; the day part
    // shows only when nonzero.
    EXPECT_EQ(SecCounterText(90061), "1d 01:01:01");
    EXPECT_EQ(SecCounterText(3661), "01:01:01");
    EXPECT_EQ(IpText(0x0100A8C0), "192.168.0.1");
    // An empty format reads the value as signed 32-bit; formats with %s or two conversions come
    // back unchanged.
    EXPECT_EQ(CounterText(0xFFFFFFFE, ""), "-2");
    EXPECT_EQ(CounterText(255, "%.4x h"), "00FF h");
    EXPECT_EQ(CounterText(5, "%s items"), "%s items");
    EXPECT_EQ(CounterText(5, "%d of %d"), "%d of %d");
    // The value is scaled by the factor: 5 times 0.5 gives 2.50, and 0xFFFFFFFF read as -1 times
    // 1.5 gives -1.5.
    EXPECT_EQ(FloatValueText(5, 0.5, ""), "2.50");
    EXPECT_EQ(FloatValueText(0xFFFFFFFF, 1.5, "%.1f dB"), "-1.5 dB");
    EXPECT_EQ(FloatValueText(5, 1.0, "%d"), "%d");
    EXPECT_EQ(DateWText(0x1A21), "2013-01-01");
    EXPECT_EQ(DateWText(0), "----------");
    EXPECT_EQ(DateTimeText(1167609600), "2007-01-01 00:00:00");
}

TEST(SurfaceValuesTest, ByteTexts) {
    const auto image = ImageOf(8, {{0, 'H'}, {1, 'i'}, {2, 0}, {3, 'x'}, {4, 0xAB}, {5, 0x0c}});
    EXPECT_EQ(GetEntryString(EntryWith({0, 1, 2, 3}), image), "Hi");
    // The string stops at the first zero byte, so offset 9 past the image is never read.
    EXPECT_EQ(GetEntryString(EntryWith({0, 1, 9, 3}), image), "Hi");
    EXPECT_EQ(HexDumpText(EntryWith({5, 4, 0}), image), "0CAB48");
    EXPECT_EQ(HexDumpText(EntryWith({4, 20}), image), "AB00");
    // At most six bytes form a MAC; fewer give a shorter text and none an empty one.
    EXPECT_EQ(MacText(EntryWith({0, 1, 2, 3, 4, 5, 6, 7}), image), "48:69:00:78:AB:0C");
    EXPECT_EQ(MacText(EntryWith({4, 5}), image), "AB:0C");
    EXPECT_EQ(MacText(EntryWith({}), image), "");
}

TEST(SurfaceValuesTest, EditTextsBySendMode) {
    const auto image = ImageOf(4, {{0, 0x21}, {1, 0x1A}});
    TComponentInfo entry = EntryWith({0, 1});
    // Modes 1 and 5 give the value 0x1A21 in hex, 2 and 4 its decimal 6689, 6 a date, and 0 the
    // raw bytes as characters.
    const std::vector<std::pair<int32_t, std::string>> cases{
        {0, "!\x1A"}, {1, "1A21"}, {5, "1A21"}, {2, "6689"}, {4, "6689"}, {6, "2013-01-01"}};
    for (const auto& [mode, expected] : cases) {
        entry.StrSection = mode;
        std::string text = "typed";
        EXPECT_TRUE(EditValueText(entry, image, text));
        EXPECT_EQ(text, expected) << mode;
    }
    // Mode 3 has no edit text: the call returns false and leaves the caller's text as it was.
    entry.StrSection = 3;
    std::string text = "typed";
    EXPECT_FALSE(EditValueText(entry, image, text));
    EXPECT_EQ(text, "typed");
}

TEST(SurfaceValuesTest, LocationLines) {
    const auto image = ImageOf(8, {{6, 0x34}, {7, 0x12}, {0, 'A'}, {1, 'B'}});
    EXPECT_EQ(LocationLine(EntryWith({6, 7}, 0x80000F00), image),
              "$00000006,2:$00001234($80000F00) -> $2");
    // Past the image end the raw bytes read as 0, and so does the value.
    EXPECT_EQ(LocationLine(EntryWith({7, 8}), image), "$00000007,2:$00000012($0) -> $0");
    // With five offsets the entry renders as a string instead of a value.
    EXPECT_EQ(LocationLine(EntryWith({0, 1, 2, 3, 4}), image), "String($00,5) = AB");
}

// One MakeRuns case: sorted offsets, the longest run allowed, and the expected runs as start and
// length.
struct RunCase {
    std::vector<uint16_t> Offsets;
    uint8_t MaxRun;
    TTabRanges Expected;
};

TEST(SurfaceValuesTest, RunsBundleNearbyOffsets) {
    std::vector<uint16_t> steps;
    for (uint16_t o = 100; o <= 400; o += 10)
        steps.push_back(o);
    // With offsets 100..400 in steps of 10, a run from 100 may reach 354, so it ends at 350
    // (length 251) and 360..400 form a run of 41. The duplicate 4 joins a single run, MaxRun 0
    // yields nothing, and 65534..65535 shows a run reaching the top offset.
    const std::vector<RunCase> cases{
        {{0, 5, 30, 40}, 255, {{0, 6}, {30, 11}}},
        {steps, 255, {{100, 251}, {360, 41}}},
        {{300, 310}, 255, {{300, 11}}},
        {{4, 4, 5, 7}, 1, {{4, 1}, {5, 1}, {7, 1}}},
        {{0, 20, 40}, 32, {{0, 21}, {40, 1}}},
        {{0, 5}, 0, {}},
        {{}, 255, {}},
        {{65534, 65535}, 255, {{65534, 2}}},
    };
    for (const RunCase& c : cases)
        EXPECT_EQ(MakeRuns(c.Offsets, c.MaxRun), c.Expected);
}

// Gaps grow from 1 to 23. Every run must start and end on an offset and stay within 1..maxRun, and
// the runs must consume each offset once, in order.
TEST(SurfaceValuesTest, RunsCoverEveryOffsetOnce) {
    TTabOffsets offsets;
    for (uint32_t i = 0; i < 65536; i += 1 + i % 23)
        offsets.push_back(static_cast<uint16_t>(i));
    for (uint8_t maxRun : {uint8_t{255}, uint8_t{32}, uint8_t{7}}) {
        const TTabRanges runs = MakeRuns(offsets, maxRun);
        size_t next = 0;
        for (const TTabRange& run : runs) {
            EXPECT_GE(run.Length, 1);
            EXPECT_LE(run.Length, maxRun);
            ASSERT_LT(next, offsets.size());
            EXPECT_EQ(run.Start, offsets[next]);
            // Skips every offset the run covers, so the next run must begin at the first one left.
            while (next < offsets.size() && offsets[next] < run.Start + run.Length)
                ++next;
            EXPECT_EQ(offsets[next - 1], run.Start + run.Length - 1);
        }
        EXPECT_EQ(next, offsets.size());
    }
}

TEST(SurfaceValuesTest, EditMasksAndDecimals) {
    EXPECT_EQ(TranslateEditMask("9999-99-99"), "0000-00-00");
    // The leading ! and the ;1 field are dropped, L maps to A and 0 to 9.
    EXPECT_EQ(TranslateEditMask("!>LL-000;1;_"), ">AA-999;_");
    // Escaped characters stay escaped, <> maps to !, a to n, and a literal B gains a backslash.
    EXPECT_EQ(TranslateEditMask("\\A<>a\\9B"), "\\A!n\\9\\B");
    EXPECT_EQ(platform::ParseDecimal(" 0.25 "), 0.25);
    // Only a dot separates decimals; a comma or an empty string gives no value.
    EXPECT_FALSE(platform::ParseDecimal("0,25").has_value());
    EXPECT_FALSE(platform::ParseDecimal("").has_value());
}

} // namespace

/*
 * Tests Format, a printf-like formatter that takes its arguments as a brace list of mixed numbers
 * and texts; FormatInto, which writes the same text into a fixed buffer and returns the byte
 * count; IsSingleIntFormat; and BoundedText, which builds text up to a byte limit. The rules
 * differ from C printf in places: hex digits are upper case, a plain %f gives two decimals, a
 * missing or mismatched argument prints empty or as 0, widths and precisions count UTF-8
 * characters, and %c always gives one whole character.
 */
#include "Format.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>

using namespace platform;

TEST(Format, ConventionTable) {
    // Rows worth noting: -1 under %x prints eight F digits, the integer 2 under %f prints "2.00",
    // a missing argument prints nothing, a text under %d prints 0, and a number under %s prints as
    // text.
    struct Case {
        std::string expect, got;
    } cases[] = {
        {"42", Format("%d", {42})},
        {"-7", Format("%d", {-7})},
        {"00042", Format("%.5d", {42})},
        {"   42", Format("%5d", {42})},
        {"42   |", Format("%-5d|", {42})},
        {"00042", Format("%05d", {42})},
        {"FF", Format("%x", {255})},
        {"FF", Format("%X", {255})},
        {"00FF", Format("%.4x", {255})},
        {"FFFFFFFF", Format("%x", {-1})},
        {"3.14", Format("%f", {3.14159})},
        {"3.1", Format("%.1f", {3.14159})},
        {"2.00", Format("%f", {2})},
        {"abc", Format("%s", {"abc"})},
        {"ab", Format("%.2s", {"abc"})},
        {"100%", Format("%d%%", {100})},
        {"304.12", Format("%d%.2d.%.2d", {3, 4, 12})},
        {"Host x stopped(3 - 0042 ms)", Format("Host %s stopped(%d - %.4d ms)", {"x", 3, 42})},
        {"", Format("%d", {})},
        {"A", Format("%c", {65})},
        {"0", Format("%d", {"text"})},
        {"12", Format("%s", {12})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expect, c.got);
}

// Texts are UTF-8: a width pads and a precision cuts by characters.
TEST(Format, TextWidthAndPrecisionCountCharacters) {
    const std::string u = "\xC3\xBC"; // one character, two bytes
    // "Z" plus the two-byte character is two characters in three bytes, so width 4 adds two
    // blanks.
    EXPECT_EQ(Format("%-4s|", {"Z" + u}), "Z" + u + "  |");
    EXPECT_EQ(Format("%4s|", {"Z" + u}), "  Z" + u + "|");
    EXPECT_EQ(Format("%.2s|", {u + u + u}), u + u + "|");
    // Precision 1 keeps only the three-byte euro sign, and width 3 then adds two blanks in front.
    EXPECT_EQ(Format("%3.1s|", {"\xE2\x82\xAC!"}), "  \xE2\x82\xAC|");
    // A longer text is not cut by a width.
    EXPECT_EQ(Format("%-2s|", {u + u + u}), u + u + u + "|");
    char buf[16];
    // The return value is the byte count: two bytes, two blanks and the bar make 5.
    EXPECT_EQ(std::string(buf, FormatInto(buf, sizeof buf, "%-3s|", {u})), u + "  |");
}

TEST(Format, UnknownConversionStaysAsText) {
    // An unknown conversion is copied as text and takes no argument, so the 5 goes to %d.
    EXPECT_EQ(Format("%q and %d", {5}), "%q and 5");
    EXPECT_EQ(Format("50%", {}), "50%");
}

TEST(Format, SingleIntegerFormatCheck) {
    // Accepts at most one integer conversion, and zero conversions count; %% is not a conversion,
    // while texts, a second integer, a star width and %n are refused.
    EXPECT_TRUE(IsSingleIntFormat("Temperature %d C"));
    EXPECT_TRUE(IsSingleIntFormat("no value"));
    EXPECT_TRUE(IsSingleIntFormat("%.4X"));
    EXPECT_TRUE(IsSingleIntFormat("100%%"));
    EXPECT_FALSE(IsSingleIntFormat("%s"));
    EXPECT_FALSE(IsSingleIntFormat("%d %d"));
    EXPECT_FALSE(IsSingleIntFormat("%*d"));
    EXPECT_FALSE(IsSingleIntFormat("%n"));
}

TEST(Format, StarWidthOfTheLowestIntegerIsClamped) {
    // A negative star width left-aligns, as -3 gives "7  |"; INT64_MIN cannot be negated in 64
    // bits, and the field is held at 4096, so 4096 plus the bar makes 4097 bytes.
    const std::string wide = Format("%*d|", {INT64_MIN, 7});
    EXPECT_EQ(wide.size(), 4097u) << "left-aligned in the widest field";
    EXPECT_EQ(wide.substr(0, 2), "7 ");
    EXPECT_EQ(Format("%*d|", {-3, 7}), "7  |");
}

// The same text into a fixed buffer, cut at its capacity.
TEST(Format, IntoABufferCutsAtItsCapacity) {
    char buf[8];
    // "%#x" adds a lower-case 0x in front of the upper-case digits, which is 7 bytes in a buffer
    // of 8.
    EXPECT_EQ(FormatInto(buf, sizeof buf, "%s=%#x", {"ab", 255}), 7u);
    EXPECT_EQ(std::string(buf, 7), "ab=0xFF");
    // "-0042" is five bytes, so a capacity of 4 keeps "-004".
    EXPECT_EQ(FormatInto(buf, 4, "%05d", {-42}), 4u);
    EXPECT_EQ(std::string(buf, 4), "-004");
    // 2.25 to one decimal gives "2.2", and the 12 under %s fills the rest, five bytes in all.
    EXPECT_EQ(FormatInto(buf, sizeof buf, "%.1f%s", {2.25, 12}), 5u);
    EXPECT_EQ(std::string(buf, 5), "2.212");
}

// "%c" gives one whole UTF-8 character: a number's low byte read as Latin-1,
// a text's first character; never a lone byte in UTF-8 text.
TEST(Format, CharacterIsOneWholeCharacter) {
    // A number's low byte is used, so 0x1E4 and -28 (256 - 28 = 228 = 0xE4) both give the two-byte
    // encoding of U+00E4.
    struct Case {
        std::string expect, got;
    } cases[] = {
        {"A", Format("%c", {0x41})},
        {"\xC3\xA4", Format("%c", {0xE4})},
        {"\xC2\x80", Format("%c", {0x80})},
        {"\xC3\xBF", Format("%c", {0xFF})},
        {"\xC3\xA4", Format("%c", {0x1E4})},
        {"\xC3\xA4", Format("%c", {-28})},
        {"\xC3\xBC", Format("%c", {"\xC3\xBC"
                                   "ber"})},
        {"\xE2\x82\xAC", Format("%c", {"\xE2\x82\xAC!"})},
        // A width counts the character once.
        {"  \xC3\xA4|", Format("%3c|", {0xE4})},
        {"\xC3\xA4 |", Format("%-2c|", {0xE4})},
        {"[\xC3\x84]", Format("[%c]", {0xC4})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expect, c.got) << testing::PrintToString(c.got);
    char buf[8];
    // 0xE9 becomes two UTF-8 bytes, and with the '!' that makes 3.
    EXPECT_EQ(std::string(buf, FormatInto(buf, sizeof buf, "%c!", {0xE9})), "\xC3\xA9!");
}

// A number given to "%s" prints whole, however long its digits.
TEST(Format, NumberAsTextIsWhole) {
    // A number under %s is the same text as under %f, both in Format and in a 400-byte buffer.
    for (double value : {1e300, -DBL_MAX, DBL_MAX, 123456.5}) {
        SCOPED_TRACE(value);
        const std::string digits = Format("%f", {value});
        EXPECT_EQ(Format("%s", {value}), digits);
        EXPECT_EQ(Format("[%s]", {value}), "[" + digits + "]");
        std::string buf(400, '\0');
        buf.resize(FormatInto(buf.data(), buf.size(), "%s", {value}));
        EXPECT_EQ(buf, digits);
    }
    // 1e300 has 301 integer digits, plus the point and two decimals: 304; -DBL_MAX has 309 digits
    // plus sign, point and two decimals: 313.
    EXPECT_EQ(Format("%s", {1e300}).size(), 304u);
    EXPECT_EQ(Format("%s", {-DBL_MAX}).size(), 313u);
    // A precision on a number given as text cuts its characters, leaving the first three digits.
    EXPECT_EQ(Format("%.3s", {1e300}), "100");
    EXPECT_EQ(Format("%s", {INT64_MIN}), "-9223372036854775808");
}

// Limit is in bytes, Build makes the appends, Expect is the resulting text, and Full says whether
// the limit was reached.
struct BoundedCase {
    const char* Name;
    size_t Limit;
    BoundedText::Leading Leading;
    std::function<void(BoundedText&)> Build;
    std::string Expect;
    bool Full;
};

// A bounded text is the start of what it would be without its limit: a cut
// falls before the first character that crosses the limit, nothing is added
// after a cut, and padding wider than the limit is written only as far as
// the limit.
TEST(FormatBoundedText, StopsAtItsLimitBeforeACrossingCharacter) {
    using L = BoundedText::Leading;
    // These characters take 2, 2, 3 and 4 bytes.
    const std::string ae = "\xC3\xA4", oe = "\xC3\xB6", euro = "\xE2\x82\xAC",
                      smile = "\xF0\x9F\x98\x80";
    // Worked row: with a limit of 5, "ab" and the first two-byte character make 4 bytes, the next
    // would make 6, so the text stops at 4, is Full, and ignores every later append.
    const BoundedCase cases[] = {
        {"under the limit", 8, L::Keep, [](BoundedText& t) { t.Append("abc"); }, "abc", false},
        {"at the limit", 3, L::Keep, [](BoundedText& t) { t.Append("abc"); }, "abc", true},
        {"cut in the second piece", 5, L::Keep,
         [](BoundedText& t) {
             t.Append("abc");
             t.Append("defg");
         },
         "abcde", true},
        {"a two-byte character crossing the limit, then nothing more", 5, L::Keep,
         [&](BoundedText& t) {
             t.Append("ab" + ae + oe);
             t.Append("z");
             t.AppendFill(3, '0');
             t.AppendFormat("%d", {7});
         },
         "ab" + ae, true},
        {"a three-byte character crossing the limit", 3, L::Keep,
         [&](BoundedText& t) { t.Append("a" + euro); }, "a", true},
        {"a four-byte character crossing the limit", 5, L::Keep,
         [&](BoundedText& t) { t.Append("ab" + smile); }, "ab", true},
        {"a four-byte character at the limit", 6, L::Keep,
         [&](BoundedText& t) { t.Append("ab" + smile); }, "ab" + smile, true},
        {"a width wider than the limit", 10, L::Keep,
         [](BoundedText& t) { t.AppendFormat("%4096d", {7}); }, std::string(10, ' '), true},
        {"a width past any number", 16, L::Keep,
         [](BoundedText& t) { t.AppendFormat("%99999999d|", {7}); }, std::string(16, ' '), true},
        {"a zero-padding precision wider than the limit", 5, L::Keep,
         [](BoundedText& t) { t.AppendFormat("%.20d", {7}); }, "00000", true},
        {"a text argument of many characters", 9, L::Keep,
         [&](BoundedText& t) {
             std::string many;
             for (int i = 0; i < 100; ++i)
                 many += ae;
             // Four two-byte characters make 8 bytes and a fifth would make 10, so the limit of 9
             // keeps four.
             t.AppendFormat("%s", {many});
         },
         ae + ae + ae + ae, true},
        {"leading blanks dropped, then padding counts", 8, L::DropBlanks,
         [](BoundedText& t) {
             // The fill and the padding before 7 are leading blanks and are dropped; after the 7,
             // the padding before 8 counts, and 7 blanks reach the limit of 8.
             t.AppendFill(4096, ' ');
             t.AppendFormat("%4096d", {7});
             t.AppendFormat("%4096d", {8});
         },
         "7       ", true},
        {"leading blanks of any kind, a blank after text kept", 8, L::DropBlanks,
         [](BoundedText& t) {
             t.Append(" \t\r\n");
             t.Append("  ab");
             t.Append(" c");
         },
         "ab c", false},
        {"zeros are not blanks", 5, L::DropBlanks, [](BoundedText& t) { t.AppendFill(10, '0'); },
         "00000", true},
        {"blanks kept when asked", 4, L::Keep, [](BoundedText& t) { t.AppendFormat("%3d", {1}); },
         "  1", false},
    };
    for (const BoundedCase& c : cases) {
        SCOPED_TRACE(c.Name);
        BoundedText text(c.Limit, c.Leading);
        c.Build(text);
        EXPECT_EQ(text.View(), c.Expect);
        EXPECT_EQ(text.Full(), c.Full);
    }
}

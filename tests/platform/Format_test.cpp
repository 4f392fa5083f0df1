#include "Format.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdint>
#include <string>

using namespace platform;

TEST(Format, ConventionTable) {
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
    EXPECT_EQ(Format("%-4s|", {"Z" + u}), "Z" + u + "  |");
    EXPECT_EQ(Format("%4s|", {"Z" + u}), "  Z" + u + "|");
    EXPECT_EQ(Format("%.2s|", {u + u + u}), u + u + "|");
    EXPECT_EQ(Format("%3.1s|", {"\xE2\x82\xAC!"}), "  \xE2\x82\xAC|");
    // A longer text is not cut by a width.
    EXPECT_EQ(Format("%-2s|", {u + u + u}), u + u + u + "|");
    char buf[16];
    EXPECT_EQ(std::string(buf, FormatInto(buf, sizeof buf, "%-3s|", {u})), u + "  |");
}

TEST(Format, UnknownConversionStaysAsText) {
    EXPECT_EQ(Format("%q and %d", {5}), "%q and 5");
    EXPECT_EQ(Format("50%", {}), "50%");
}

TEST(Format, SingleIntegerFormatCheck) {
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
    const std::string wide = Format("%*d|", {INT64_MIN, 7});
    EXPECT_EQ(wide.size(), 4097u) << "left-aligned in the widest field";
    EXPECT_EQ(wide.substr(0, 2), "7 ");
    EXPECT_EQ(Format("%*d|", {-3, 7}), "7  |");
}

// The same text into a fixed buffer, cut at its capacity.
TEST(Format, IntoABufferCutsAtItsCapacity) {
    char buf[8];
    EXPECT_EQ(FormatInto(buf, sizeof buf, "%s=%#x", {"ab", 255}), 7u);
    EXPECT_EQ(std::string(buf, 7), "ab=0xFF");
    EXPECT_EQ(FormatInto(buf, 4, "%05d", {-42}), 4u);
    EXPECT_EQ(std::string(buf, 4), "-004");
    EXPECT_EQ(FormatInto(buf, sizeof buf, "%.1f%s", {2.25, 12}), 5u);
    EXPECT_EQ(std::string(buf, 5), "2.212");
}

// "%c" gives one whole UTF-8 character: a number's low byte read as Latin-1,
// a text's first character; never a lone byte in UTF-8 text.
TEST(Format, CharacterIsOneWholeCharacter) {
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
    EXPECT_EQ(std::string(buf, FormatInto(buf, sizeof buf, "%c!", {0xE9})), "\xC3\xA9!");
}

// A number given to "%s" prints whole, however long its digits.
TEST(Format, NumberAsTextIsWhole) {
    for (double value : {1e300, -DBL_MAX, DBL_MAX, 123456.5}) {
        SCOPED_TRACE(value);
        const std::string digits = Format("%f", {value});
        EXPECT_EQ(Format("%s", {value}), digits);
        EXPECT_EQ(Format("[%s]", {value}), "[" + digits + "]");
        std::string buf(400, '\0');
        buf.resize(FormatInto(buf.data(), buf.size(), "%s", {value}));
        EXPECT_EQ(buf, digits);
    }
    EXPECT_EQ(Format("%s", {1e300}).size(), 304u);
    EXPECT_EQ(Format("%s", {-DBL_MAX}).size(), 313u);
    EXPECT_EQ(Format("%.3s", {1e300}), "100");
    EXPECT_EQ(Format("%s", {INT64_MIN}), "-9223372036854775808");
}

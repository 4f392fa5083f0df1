#include "Text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>

using namespace platform;

TEST(Text, Latin1ToUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain ASCII ~\x7F", "plain ASCII ~\x7F"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\x80", "\xC2\x80"},
        {"Z\xFCrich", "Z\xC3\xBCrich"},
        {"\xBF\xC0\xFF", "\xC2\xBF\xC3\x80\xC3\xBF"},
    };
    for (const auto& [latin1, utf8] : cases)
        EXPECT_EQ(Latin1ToUtf8(latin1), utf8) << latin1;
}

// Well-formed UTF-8 counts one character per sequence; every other byte
// (a stray continuation, an overlong form, a surrogate, a cut sequence)
// counts as one character of its own.
TEST(Text, Utf8CharactersAndPrefixes) {
    struct Case {
        std::string Text;
        size_t Length;
        std::string FirstTwo;
    } cases[] = {
        {"", 0, ""},
        {"abc", 3, "ab"},
        {"\xC3\xBC"
         "b",
         2,
         "\xC3\xBC"
         "b"},
        {"\xE2\x82\xAC\xF0\x9F\x98\x80x", 3, "\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xFC"
         "ab",
         3,
         "\xFC"
         "a"},
        {"\x80\xBF", 2, "\x80\xBF"},
        {"\xC0\xAF!", 3, "\xC0\xAF"},
        {"\xED\xA0\x80", 3, "\xED\xA0"},
        {"\xE2\x82", 2, "\xE2\x82"},
        {"\xF4\x90\x80\x80", 4, "\xF4\x90"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.Text));
        EXPECT_EQ(Utf8Length(c.Text), c.Length);
        EXPECT_EQ(Utf8Prefix(c.Text, 2), c.FirstTwo);
        EXPECT_EQ(Utf8Prefix(c.Text, 99), c.Text);
        EXPECT_EQ(Utf8Prefix(c.Text, 0), "");
    }
}

// Valid means every byte belongs to a well-formed sequence; one stray byte
// anywhere makes the whole text invalid.
TEST(Text, IsValidUtf8) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ~\x7F", true},
        {"k\xC3\xA4se \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"k\xE4se", false},
        {"\xC3\xA4x\xE4", false},
        {"abc\xE2\x82", false},
        {"\x80", false},
        {"\xC0\xAF", false},
        {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(IsValidUtf8(text), valid) << testing::PrintToString(text);
}

TEST(Text, Utf8ToLatin1AndWhetherEveryCharacterHasItsByte) {
    struct Case {
        std::string Utf8;
        std::string Latin1;
        bool Whole; // IsLatin1Text: no character became '?'
    };
    const Case cases[] = {
        {"", "", true},
        {"plain ~\x7F", "plain ~\x7F", true},
        {"Z\xC3\xBCrich \xC2\x80\xC3\xBF", "Z\xFCrich \x80\xFF", true},
        // Outside Latin-1: one '?' per character, whatever its length.
        {"\xC4\x80-\xE2\x82\xAC-\xF0\x9F\x98\x80", "?-?-?", false},
        {"ab\xC5\x82", "ab?", false},
        {"?", "?", true},
        // Not UTF-8: the bytes are Latin-1 already.
        {"caf\xE9", "caf\xE9", true},
        {"\xC3", "\xC3", true},
        {"\xE2\x82", "\xE2\x82", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf8ToLatin1(c.Utf8), c.Latin1) << testing::PrintToString(c.Utf8);
        EXPECT_EQ(IsLatin1Text(c.Utf8), c.Whole) << testing::PrintToString(c.Utf8);
    }
    // Every Latin-1 byte comes back from its UTF-8 form.
    std::string all;
    for (int b = 1; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    EXPECT_EQ(Utf8ToLatin1(Latin1ToUtf8(all)), all);
    EXPECT_TRUE(IsLatin1Text(Latin1ToUtf8(all)));
}

struct IntegerCase {
    const char* Text;
    std::optional<int64_t> Value; // unset: not a number
};

// Whatever a file gives, the reader either holds the number exactly or says
// it is none: nothing wraps, and nothing past the 64-bit range is negated.
TEST(Text, IntegersAreHeldExactlyOrNotAtAll) {
    const IntegerCase cases[] = {
        {"0", 0},
        {"+5", 5},
        {"-5", -5},
        {"$ff", 255},
        {"0x10", 16},
        {"0XfF", 255},
        {"-0x10", -16},
        {"-$10", -16},
        {"00000000000000000000000042", 42},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"$7FFFFFFFFFFFFFFF", INT64_MAX},
        {"-$8000000000000000", INT64_MIN},
        {"-0x8000000000000000", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"$8000000000000000", std::nullopt},
        {"$FFFFFFFFFFFFFFFF", std::nullopt},
        {"0xFFFFFFFFFFFFFFFF", std::nullopt},
        {"-$8000000000000001", std::nullopt},
        {"-$FFFFFFFFFFFFFFFF", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999999", std::nullopt},
        {"$10000000000000000", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"$", std::nullopt},
        {"0x", std::nullopt},
        {"--5", std::nullopt},
        {"+-5", std::nullopt},
        {"$-5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"1e3", std::nullopt},
        {"12ab", std::nullopt},
    };
    for (const IntegerCase& c : cases) {
        SCOPED_TRACE(c.Text);
        int64_t value = 12345;
        const bool read = ParseInteger(c.Text, value);
        EXPECT_EQ(read ? std::optional<int64_t>(value) : std::nullopt, c.Value);
    }
}

struct DecimalCase {
    const char* Text;
    std::optional<double> Value; // unset: unreadable
};

TEST(Text, DecimalsAreASignDigitsAndAFraction) {
    const DecimalCase cases[] = {
        {"0.5", 0.5},
        {"+0.5", 0.5},
        {"-2.25", -2.25},
        {"3", 3.0},
        {"+7", 7.0},
        {"007.50", 7.5},
        {" -0.125 ", -0.125},
        {"nan", std::nullopt},
        {"NAN", std::nullopt},
        {"-nan", std::nullopt},
        {"inf", std::nullopt},
        {"+inf", std::nullopt},
        {"-Infinity", std::nullopt},
        {"1e3", std::nullopt},
        {"2.5E-1", std::nullopt},
        {"0x10", std::nullopt},
        {"0,5", std::nullopt},
        {".5", 0.5},
        {"-.5", -0.5},
        {"5.", 5.0},
        {".", std::nullopt},
        {"-.", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1 2", std::nullopt},
        {"0.5x", std::nullopt},
        {"", std::nullopt},
    };
    for (const DecimalCase& c : cases)
        EXPECT_EQ(ParseDecimal(c.Text), c.Value) << '"' << c.Text << '"';
    // Digits beyond the range of a double are no finite number.
    EXPECT_FALSE(ParseDecimal("1" + std::string(400, '0')).has_value());
    EXPECT_FALSE(ParseDecimal("-1" + std::string(400, '0') + ".5").has_value());
}

// The Latin-1 letters fold like the ASCII ones, in UTF-8 text; everything
// else, the letters whose upper case lies outside Latin-1 included, stays.
TEST(Text, UpperLatin1FoldsTheLatin1Letters) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"st\xC3\xB6rung", "ST\xC3\x96RUNG"},
        {"ST\xC3\x96RUNG", "ST\xC3\x96RUNG"},
        {"St\xC3\xB6rung 12 [a-z]{}", "ST\xC3\x96RUNG 12 [A-Z]{}"},
        // U+00E0..U+00FE but the division sign.
        {"\xC3\xA0\xC3\xA1\xC3\xA5\xC3\xA6\xC3\xA7\xC3\xA9\xC3\xB0\xC3\xB1\xC3\xB6\xC3\xB8\xC3"
         "\xBC\xC3\xBD\xC3\xBE",
         "\xC3\x80\xC3\x81\xC3\x85\xC3\x86\xC3\x87\xC3\x89\xC3\x90\xC3\x91\xC3\x96\xC3\x98\xC3"
         "\x9C\xC3\x9D\xC3\x9E"},
        {"\xC3\xB7", "\xC3\xB7"},                                 // division sign
        {"\xC3\x9F\xC3\xBF\xC2\xB5", "\xC3\x9F\xC3\xBF\xC2\xB5"}, // sharp s, y diaeresis, micro
        {"\xC2\xAA\xC2\xBA", "\xC2\xAA\xC2\xBA"},                 // ordinal indicators
        {"\xC4\x81\xC3\xA4", "\xC4\x81\xC3\x84"},                 // a macron is not Latin-1
        {"\xE2\x82\xAC\xC3\xA4", "\xE2\x82\xAC\xC3\x84"},
        // Bytes that are no UTF-8 stay as they are.
        {"caf\xE9", "CAF\xE9"},
        {"\xC3", "\xC3"},
        {"\xC3"
         "a",
         "\xC3"
         "A"},
    };
    for (const auto& [text, upper] : cases)
        EXPECT_EQ(UpperLatin1(text), upper) << testing::PrintToString(text);
}

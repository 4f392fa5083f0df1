/*
 * Unit tests for TNedReader, which reads bracketed sections of key=value lines from a
 * TMemoryStream. Two helpers run text through the static ReadLine or ReadSection loops and collect
 * what comes out. Each loop keeps one line buffer outside the loop and passes it to every call.
 * The tests check line splitting and trimming, section and key parsing, unescaping, integer and
 * colour parsing, token splitting and building string sections.
 */
#include "NedReader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Puts the text into the stream's Bytes, so the reader sees exactly these bytes.
TMemoryStream Stream(std::string text) {
    TMemoryStream stream;
    stream.Bytes = std::move(text);
    return stream;
}

std::vector<std::string> Lines(std::string text) {
    TMemoryStream stream = Stream(std::move(text));
    std::vector<std::string> lines;
    std::string line;
    while (TNedReader::ReadLine(stream, line))
        lines.push_back(line);
    // Once ReadLine reports no more lines, the buffer it filled must be left empty.
    EXPECT_TRUE(line.empty());
    return lines;
}

// When complete is given, it reports whether reading stopped with the stream consumed; a header
// with no closing bracket stops reading early.
std::vector<TSectionInfo> Sections(std::string text, bool* complete = nullptr) {
    TMemoryStream stream = Stream(std::move(text));
    std::string line;
    std::vector<TSectionInfo> sections;
    TSectionInfo section;
    while (TNedReader::ReadSection(stream, line, section))
        sections.push_back(section);
    if (complete) *complete = stream.AtEnd();
    return sections;
}

TEST(NedReaderTest, LineEndsOfAnyKindAndTrimming) {
    // CRLF, a lone LF and a lone CR each end a line, and the last line needs no ending.
    EXPECT_EQ(Lines("a\r\nb\nc\rd"), (std::vector<std::string>{"a", "b", "c", "d"}));
    // Lines with nothing between their endings are skipped, and surrounding spaces and tabs are
    // trimmed.
    EXPECT_EQ(Lines("\r\n\r\n  x = 1 \t\n\n"), (std::vector<std::string>{"x = 1"}));
    // Control characters are trimmed like spaces, but a line that had characters stays as an empty
    // entry.
    EXPECT_EQ(Lines("first\n \x01\x1F \nlast"), (std::vector<std::string>{"first", "", "last"}));
    EXPECT_EQ(Lines("z"), (std::vector<std::string>{"z"}));
    EXPECT_TRUE(Lines("\r\n\n\r").empty());
}

// Text before the first header belongs to no section; the header name is upper-cased and anything
// after the closing bracket is dropped.
TEST(NedReaderTest, HeadersNamesAndKeyLines) {
    const auto sections = Sections("ignored=1\n"
                                   "[entry] trailing\n"
                                   "name = abc\n"
                                   "*NAME=comment\n"
                                   "   \n"
                                   "Name\n"
                                   "Typ=ePanel=x\n"
                                   "NAME=second\n"
                                   "[ ENTRY ]\n"
                                   "k=v");
    // Keys are upper-cased and split at the first '='; the starred line is a comment and the blank
    // one is skipped, so four data lines remain.
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].Name, "ENTRY");
    ASSERT_EQ(sections[0].Data.size(), 4u);
    EXPECT_EQ(sections[0].Data[0].Key, "NAME");
    EXPECT_EQ(sections[0].Data[0].Value, "abc");
    // A line without '=' keeps its key exactly as written, with an empty value.
    EXPECT_EQ(sections[0].Data[1].Key, "Name");
    EXPECT_EQ(sections[0].Data[1].Value, "");
    EXPECT_EQ(sections[0].Data[2].Key, "TYP");
    EXPECT_EQ(sections[0].Data[2].Value, "ePanel=x");
    // NAME appears twice, and FindKey returns the first match, index 0.
    EXPECT_EQ(TNedReader::FindKey("NAME", sections[0]), 0);
    EXPECT_EQ(*TNedReader::KeyValue(sections[0], "NAME"), "abc");
    EXPECT_EQ(TNedReader::FindKey("Missing", sections[0]), -1);
    // Spaces inside the brackets stay in the name.
    EXPECT_EQ(sections[1].Name, " ENTRY ");
}

// A bracketed line whose name starts with '*' or is empty ends the current section, and lines up
// to the next valid header are dropped; "*[B]" is a comment.
TEST(NedReaderTest, NonHeadersEndASectionAndAreSkipped) {
    bool complete = false;
    const auto sections = Sections("[A]\n"
                                   "a=1\n"
                                   "[*X]\n"
                                   "lost=1\n"
                                   "*[B]\n"
                                   "[]\n"
                                   "lost=2\n"
                                   "[B]\n"
                                   "b=2\n",
                                   &complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].Data.size(), 1u);
    EXPECT_EQ(sections[1].Name, "B");
    ASSERT_EQ(sections[1].Data.size(), 1u);
    EXPECT_EQ(sections[1].Data[0].Value, "2");
}

// A header missing its ']' stops all reading, so later sections go unread and the stream is not at
// its end.
TEST(NedReaderTest, HeaderWithoutBracketStopsReading) {
    bool complete = false;
    auto sections = Sections("[A]\na=1\n[BROKEN\nb=1\n[C]\n", &complete);
    EXPECT_EQ(sections.size(), 1u);
    EXPECT_FALSE(complete);
    // The same broken header as the final line still leaves the stream consumed.
    sections = Sections("[A]\na=1\n[LAST", &complete);
    EXPECT_EQ(sections.size(), 1u);
    EXPECT_TRUE(complete);
}

// A header at the very end with no line ending yields one empty section, not two.
TEST(NedReaderTest, LastHeaderWithoutLineEndIsHandledOnce) {
    bool complete = false;
    const auto sections = Sections("[A]\na=1\n[END]", &complete);
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[1].Name, "END");
    EXPECT_TRUE(sections[1].Data.empty());
    EXPECT_TRUE(complete);
}

TEST(NedReaderTest, Unescape) {
    // Quotes around a value are removed and a doubled quote inside becomes one; '|' becomes CR and
    // '~' a comma, double quotes stay, and surrounding spaces go.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"'a|b~c'", "a\rb,c"}, {"x|", "x"},        {"'", ""},          {"", ""},
        {"''x''", "'x'"},      {"\"q\"", "\"q\""}, {" 'a b' ", "a b"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(TNedReader::Unescape(text), expected) << text;
}

TEST(NedReaderTest, ParseIntDefaultNumbersAndColours) {
    // Colour names match regardless of case; hex takes '$', 'x' or '0X' and may be negative, and
    // 32-bit hex wraps, so $FFFFFFFF is -1. Overflow, trailing text, a lone '$', a comma and an
    // empty string all give the default.
    const std::vector<std::pair<std::string, int32_t>> cases{
        {"clRed", 0x0000FF},
        {"CLBTNFACE", static_cast<int32_t>(0xFF00000F)},
        {"clMenuBar", static_cast<int32_t>(0xFF00001E)},
        {"clHotLight", static_cast<int32_t>(0xFF00001A)},
        {"clNone", 0x1FFFFFFF},
        {"$FF", 255},
        {"x1f", 31},
        {"0X10", 16},
        {"-$10", -16},
        {"$FFFFFFFF", -1},
        {" 42", 42},
        {"-2147483648", INT32_MIN},
        {"1,2", -7},
        {"?", -7},
        {"abc", -7},
        {"", -7},
        {"$", -7},
        {"$100000000", -7},
        {"2147483648", -7},
        {"12abc", -7},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(TNedReader::ParseIntDefault(text, -7), expected) << text;
}

TEST(NedReaderTest, NextTokenWalksSeparatedValues) {
    std::string rest = "a, b ,c", token;
    std::vector<std::string> tokens;
    while (TNedReader::NextToken(rest, token, true, ','))
        tokens.push_back(token);
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "c"}));
    // After the final false, token still holds the last value read.
    EXPECT_EQ(token, "c");
    rest = "'x|y',z";
    // With false, a token followed by more values comes back raw, while the last one is unescaped.
    ASSERT_TRUE(TNedReader::NextToken(rest, token, false, ','));
    EXPECT_EQ(token, "'x|y'");
    rest = "'x|y'";
    ASSERT_TRUE(TNedReader::NextToken(rest, token, false, ','));
    EXPECT_EQ(token, "x\ry");
}

TEST(NedReaderTest, StringSectionItems) {
    TNedReader reader;
    const auto sections =
        Sections("[ALARMSTATE]\n"
                 "0=Normal,OK,clGreen,clWhite\n"
                 "1='Minor alarm',MINOR,$0080FF,,,BOLD\n"
                 "2=Idle\n"
                 "3=''q'',b,clBtnFace,clRed,x,italic,Underline,STRIKEOUT,other\n");
    // The first section added gets index 0, and lookup by name ignores case.
    ASSERT_EQ(reader.AddStringSection(sections.at(0)), 0);
    EXPECT_EQ(reader.FindStringSection("alarmstate"), 0);
    const auto& items = reader.StringSections[0].Items;
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].Texts[1], "OK");
    EXPECT_EQ(items[0].BackColor, 0x008000u);
    EXPECT_EQ(items[0].FontColor, 0xFFFFFFu);
    EXPECT_EQ(items[1].Texts[0], "Minor alarm");
    EXPECT_EQ(items[1].BackColor, 0x0080FFu);
    // An empty font field gives clBtnFace, while a missing one (item 2) gives clBtnText; BOLD sets
    // the style.
    EXPECT_EQ(items[1].FontColor, clBtnFace);
    EXPECT_EQ(items[1].Style, StyleBold);
    EXPECT_EQ(items[2].Texts[0], "Idle");
    EXPECT_EQ(items[2].BackColor, clBtnFace);
    EXPECT_EQ(items[2].FontColor, clBtnText);
    EXPECT_EQ(items[3].Texts[0], "q");
    EXPECT_EQ(items[3].FontColor, clBtnText);
    // Style words match regardless of case, and words that are no style, such as x and other, are
    // ignored.
    EXPECT_EQ(items[3].Style, StyleItalic | StyleUnderline | StyleStrikeOut);
}

TEST(NedReaderTest, CorruptStringSections) {
    TNedReader reader;
    const auto sections = Sections("[S]\n0=a\n[s]\n1=b\n[T]\nzero=a\n");
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(reader.AddStringSection(sections[0]), 0);
    // A name already added, even in other case, is refused with -1.
    EXPECT_EQ(reader.AddStringSection(sections[1]), -1);
    // A key that is not a number makes the section refused, so nothing more is added.
    EXPECT_EQ(reader.AddStringSection(sections[2]), -1);
    EXPECT_EQ(reader.StringSections.size(), 1u);
}

// Random bytes biased to the syntax: the reader always ends, consumes the
// stream, and its helpers accept whatever it hands them.
TEST(NedReaderTest, RandomTextIsReadToTheEnd) {
    // The fixed seed gives the same inputs on every run.
    std::mt19937 random(7);
    const std::string alphabet = "[]=,|~'*$x0123456789ABCDEF-\r\n \t\x01\xFF"
                                 "clRed";
    for (int file = 0; file < 2000; ++file) {
        std::string text(std::uniform_int_distribution<size_t>(0, 200)(random), ' ');
        for (char& c : text)
            c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(random)];
        TMemoryStream stream = Stream(text);
        std::string line;
        TSectionInfo section;
        TNedReader reader;
        size_t sections = 0;
        while (TNedReader::ReadSection(stream, line, section)) {
            // More sections than bytes would mean the loop no longer advances through the stream.
            ASSERT_LE(++sections, text.size());
            reader.AddStringSection(section);
            for (const TSectionData& data : section.Data) {
                std::string rest = data.Value, token;
                while (TNedReader::NextToken(rest, token, true, ','))
                    TNedReader::ParseIntDefault(token, 0);
            }
        }
        // Reading never moves the position past the end of the stream.
        EXPECT_LE(stream.Position, stream.Size());
    }
}

} // namespace

/*
 * Tests ProfileFile, an INI-style settings store: parsing text that has a UTF-8 byte-order mark
 * and CRLF endings, looking up sections and keys without regard to case, reading numbers and bare
 * section lines, then writing values, saving to disk and loading them back. A read falls back to
 * the default only when the section or key is absent.
 */
#include "ProfileFile.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

using platform::ProfileFile;

namespace {
// Covers a byte-order mark, a comment, blanks and quotes around a value, a value that is not a
// number, a hex value, a blank line, and a section of bare lines with a comment between them.
const char* Sample = "\xEF\xBB\xBF; settings\r\n"
                     "[Settings]\r\n"
                     "  LogFile = \"vessik.log\" \r\n"
                     "Console=1\r\n"
                     "BaudRate=abc\r\n"
                     "Hex=0x1F\r\n"
                     "\r\n"
                     "[ports]\r\n"
                     "COM3\r\n"
                     "; a comment\r\n"
                     "/dev/ttyUSB0\r\n";
}

TEST(ProfileFile, ReadsWithProfileSemantics) {
    ProfileFile f;
    f.LoadText(Sample);
    // Section and key names match regardless of case, and the blanks and quotes around the value
    // are removed.
    EXPECT_EQ(f.ReadString("settings", "LOGFILE", "x"), "vessik.log");
    EXPECT_EQ(f.ReadString("Settings", "Missing", "dflt"), "dflt");
    EXPECT_EQ(f.ReadString("Nope", "LogFile", "dflt"), "dflt");
    EXPECT_EQ(f.ReadInt("Settings", "Console", 0), 1);
    EXPECT_EQ(f.ReadInt("Settings", "BaudRate", 57600), 0) << "present but not a number";
    EXPECT_EQ(f.ReadInt("Settings", "Missing", 57600), 57600);
    // The 0x prefix is honoured: 0x1F reads as 31.
    EXPECT_EQ(f.ReadInt("Settings", "Hex", 0), 31);
    // The comment line is skipped, and the bare lines come back in file order.
    EXPECT_EQ(f.ReadSectionLines("Ports"), (std::vector<std::string>{"COM3", "/dev/ttyUSB0"}));
    EXPECT_TRUE(f.ReadSectionLines("Absent").empty());
}

TEST(ProfileFile, WritesInPlaceAndSavesAtomically) {
    char dir[] = "/tmp/profileXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/a.ini";

    ProfileFile f;
    f.LoadText(Sample);
    f.WriteInt("Settings", "Console", 0);
    f.WriteString("Settings", "New", "v");
    // Writing to a section that does not exist creates it.
    f.WriteInt("Purge", "eventdeltime", -5);
    ASSERT_TRUE(f.Save(path));

    ProfileFile g;
    ASSERT_TRUE(g.Load(path));
    EXPECT_EQ(g.ReadInt("Settings", "Console", 9), 0);
    EXPECT_EQ(g.ReadString("Settings", "New", ""), "v");
    EXPECT_EQ(g.ReadInt("Purge", "eventdeltime", 0), -5);
    EXPECT_EQ(g.ReadString("Settings", "LogFile", ""), "vessik.log");
    EXPECT_EQ(g.ReadSectionLines("Ports").size(), 2u);
    // No file with a .tmp suffix is left next to the saved file.
    EXPECT_FALSE(std::ifstream(path + ".tmp").good());

    ProfileFile missing;
    // Loading a file that does not exist returns false.
    EXPECT_FALSE(missing.Load(std::string(dir) + "/none.ini"));
    std::system((std::string("rm -rf ") + dir).c_str());
}

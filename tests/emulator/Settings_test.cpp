/*
 * Checks settings loading from two entry points: LoadSettings builds a folder tree under whatever
 * XDG_DATA_HOME names and fills Settings(), and ReadVessikIni turns an ini file into defaults
 * overridden by its [Settings], [Ports] and [Accounts] sections. The fixture points XDG_DATA_HOME
 * at a fresh temporary folder. In TearDown it frees the settings, restores the variable and
 * deletes the folder, so no test sees another's state. A parameterised table runs account values
 * in several byte encodings through the reader.
 */
#include "Accounts.h"
#include "CaseName.h"
#include "Folders.h"
#include "Settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so the string's own writable buffer is
        // passed; a null return ends SetUp through the assertion.
        std::string pattern = (fs::temp_directory_path() / "vessik-settings-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        Root = pattern;
        // An optional keeps an unset variable apart from one that held a value, so TearDown can
        // restore either state.
        const char* old = std::getenv("XDG_DATA_HOME");
        if (old) OldDataHome = old;
        // Overwrite is 1, so LoadSettings creates its folders under Root/share whatever the
        // environment held before.
        setenv("XDG_DATA_HOME", (Root + "/share").c_str(), 1);
    }
    void TearDown() override {
        // Emptying the loaded settings keeps a later test from seeing this test's DataFolder.
        FreeSettings();
        if (OldDataHome)
            setenv("XDG_DATA_HOME", OldDataHome->c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        fs::remove_all(Root);
    }

    std::string WriteIni(const std::string& text) {
        const std::string path = Root + "/vessik.ini";
        // The unnamed stream closes at the end of this statement, so the file is complete on disk
        // before its path is returned.
        std::ofstream(path) << text;
        return path;
    }

    std::string Root;
    std::optional<std::string> OldDataHome;
};

TEST_F(SettingsTest, LoadCreatesTheFolderTreeAndLeavesTheCurrentDirectory) {
    const fs::path before = fs::current_path();
    LoadSettings();
    // Follows from the data home set in SetUp: Root/share, then the fixed folder names, then v4.
    const std::string v4 = Root + "/share/Quenterra/Trelm - Rerevar Ezadaz/v4/";
    for (const char* folder : {"Ned", "Installer", "Data"}) {
        EXPECT_TRUE(fs::is_directory(v4 + folder)) << folder;
    }
    EXPECT_EQ(Settings().DataFolder, v4 + "Data/");
    EXPECT_EQ(Settings().ExeFolder, platform::ProgramDir());
    EXPECT_EQ(Settings().ExeFolder.back(), '/');
    EXPECT_EQ(fs::current_path(), before);

    // Loading again over folders that already exist must succeed and give the same DataFolder.
    LoadSettings();
    EXPECT_EQ(Settings().DataFolder, v4 + "Data/") << "existing folders are kept";
    FreeSettings();
    EXPECT_TRUE(Settings().DataFolder.empty());
}

TEST_F(SettingsTest, MissingFileGivesTheDefaults) {
    const VessikIni ini = ReadVessikIni(Root + "/absent.ini");
    EXPECT_EQ(ini.LogFile, "");
    EXPECT_EQ(ini.Console, 0);
    EXPECT_EQ(ini.BaudRate, 57600);
    EXPECT_EQ(ini.BindAddress, "127.0.0.1");
    EXPECT_TRUE(ini.PortNames.empty());
    ASSERT_EQ(ini.AccountPasswords.size(), BuiltInAccounts.size());
    for (size_t i = 0; i < BuiltInAccounts.size(); ++i) {
        EXPECT_EQ(ini.AccountPasswords[i], BuiltInAccounts[i].Password);
    }
}

TEST_F(SettingsTest, ValuesOverrideTheDefaults) {
    // Key case does not matter (console), quotes around a value are dropped (viewer), and a name
    // that is no built-in account (intruder) changes nothing.
    const VessikIni ini = ReadVessikIni(WriteIni("[Settings]\n"
                                                 "LogFile=trace.txt\n"
                                                 "console=1\n"
                                                 "BaudRate=19200\n"
                                                 "BindAddress=0.0.0.0\n"
                                                 "[Ports]\n"
                                                 "COM3\n"
                                                 "COM5\n"
                                                 "[Accounts]\n"
                                                 "ADMIN=s3cret\n"
                                                 "viewer=\"look\"\n"
                                                 "intruder=open\n"));
    EXPECT_EQ(ini.LogFile, "trace.txt");
    EXPECT_EQ(ini.Console, 1);
    EXPECT_EQ(ini.BaudRate, 19200);
    EXPECT_EQ(ini.BindAddress, "0.0.0.0");
    EXPECT_EQ(ini.PortNames, (std::vector<std::string>{"COM3", "COM5"}));
    ASSERT_EQ(ini.AccountPasswords.size(), 5u) << "no account is added";
    EXPECT_EQ(ini.AccountPasswords[0], BuiltInAccounts[0].Password);
    EXPECT_EQ(ini.AccountPasswords[2], "s3cret") << "keys compare case-insensitively";
    EXPECT_EQ(ini.AccountPasswords[3], BuiltInAccounts[3].Password);
    EXPECT_EQ(ini.AccountPasswords[4], "look");
}

TEST_F(SettingsTest, PortsAreWholeLinesAndOnlyTheFirstFourCount) {
    // A [Ports] line is taken whole as a name, even with '=' in it, and a line starting with ';'
    // is skipped. COM9 would be a fifth name and is dropped, and the [Settings] section after it
    // is still read.
    const VessikIni ini = ReadVessikIni(WriteIni("[Ports]\n"
                                                 "/dev/pts/7\n"
                                                 "COM1=ignored form\n"
                                                 "; a comment\n"
                                                 "COM2\n"
                                                 "COM4\n"
                                                 "COM9\n"
                                                 "[Settings]\n"
                                                 "Console=0\n"));
    EXPECT_EQ(ini.PortNames,
              (std::vector<std::string>{"/dev/pts/7", "COM1=ignored form", "COM2", "COM4"}));
}

// An [Accounts] value as saved by a Linux editor (UTF-8) or an older one
// (Latin-1) gives the Latin-1 bytes a login carries.
struct AccountValueCase {
    const char* Name;
    std::string Value;    // the file's bytes
    std::string Password; // what the account then holds
    // Whether the reader must list operator in UnmatchableAccounts.
    bool Unmatchable;
};

// gtest then prints only the case name, not the raw bytes of Value.
void PrintTo(const AccountValueCase& c, std::ostream* os) {
    *os << c.Name;
}

class SettingsAccountValueTest : public SettingsTest,
                                 public ::testing::WithParamInterface<AccountValueCase> {};

TEST_P(SettingsAccountValueTest, ValueBecomesTheLatin1BytesOfTheLogin) {
    const AccountValueCase& c = GetParam();
    // Only operator is set, so index 3 shows the converted value and index 2 shows that no other
    // account changes.
    const VessikIni ini = ReadVessikIni(WriteIni("[Accounts]\noperator=" + c.Value + "\n"));
    ASSERT_EQ(ini.AccountPasswords.size(), BuiltInAccounts.size());
    EXPECT_EQ(ini.AccountPasswords[3], c.Password);
    EXPECT_EQ(ini.AccountPasswords[2], BuiltInAccounts[2].Password);
    EXPECT_EQ(ini.UnmatchableAccounts,
              c.Unmatchable ? std::vector<std::string>{"operator"} : std::vector<std::string>{});
}

// Bytes that are not wholly valid UTF-8 are kept as they are, while a character beyond Latin-1
// leaves the account with NoLoginPassword and marks it unmatchable.
INSTANTIATE_TEST_SUITE_P(
    Encodings, SettingsAccountValueTest,
    ::testing::Values(
        AccountValueCase{"Ascii", "s3cret", "s3cret", false},
        AccountValueCase{"Utf8", "k\xC3\xA4se", "k\xE4se", false},
        AccountValueCase{"Latin1", "k\xE4se", "k\xE4se", false},
        // Twelve characters in thirteen bytes fit the 12-byte field whole.
        AccountValueCase{"Utf8TwelveCharacters", "k\xC3\xA4sekuchen12", "k\xE4sekuchen12", false},
        // Valid UTF-8 only in part: the whole value keeps its bytes.
        AccountValueCase{"Latin1StartingLikeUtf8", "\xC3\xA4x\xE4", "\xC3\xA4x\xE4", false},
        AccountValueCase{"CutUtf8Sequence", "abc\xE2\x82", "abc\xE2\x82", false},
        AccountValueCase{"OutsideLatin1", "z\xC5\x82oty", std::string(NoLoginPassword), true},
        AccountValueCase{"EuroSign",
                         "\xE2\x82\xAC"
                         "uro",
                         std::string(NoLoginPassword), true}),
    CaseName{});

// A 300-character name keeps only its first 259 characters.
TEST_F(SettingsTest, LongLogFileNameIsCutTo259Characters) {
    const std::string name(300, 'n');
    const VessikIni ini = ReadVessikIni(WriteIni("[Settings]\nLogFile=" + name + "\n"));
    EXPECT_EQ(ini.LogFile, name.substr(0, 259));
}

} // namespace

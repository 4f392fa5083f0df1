#include "NedFetch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

TEST(NedFetchTest, StatusTextsInOrder) {
    const char* expected[] = {"Idle",
                              "Loading",
                              "Device file not found",
                              "File load error",
                              "Corrupted file",
                              "Loaded success",
                              "Network error",
                              "Ftp error",
                              "Ftp server error",
                              "Ftp username error",
                              "Ftp password error",
                              "Ftp file not found",
                              "Downloading file from ftp server",
                              "File downloaded success"};
    for (uint8_t s = 0; s < 14; ++s)
        EXPECT_EQ(GetStatusText(s), expected[s]) << int(s);
    EXPECT_EQ(GetStatusText(14), "");
    EXPECT_EQ(GetStatusText(255), "");
}

TEST(NedFetchTest, FileNameReplacesEverySlash) {
    EXPECT_EQ(NedFileName("A/B/C-100101-12AB.ned"), "A-B-C-100101-12AB.ned");
    EXPECT_EQ(NedFileName("Plain.ned"), "Plain.ned");
}

TEST(NedFetchTest, FtpPathEncodesEverySegment) {
    struct Case {
        const char* Dir;
        const char* Name;
        const char* Path;
    } cases[] = {
        {"", "Unit-100101-12AB.ned", "Unit-100101-12AB.ned"},
        {"ned", "A#1.ned", "ned/A%231.ned"},
        {"ned/sub/", "Q?x.ned", "ned/sub/Q%3Fx.ned"},
        {"/abs//ned", "P%41 b.ned", "%2F/abs/ned/P%2541%20b.ned"},
        {"my dir", "x\\y.ned", "my%20dir/x%5Cy.ned"},
        {"", "caf\xE9~.ned", "caf%E9~.ned"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::optional<std::string> path = EncodeFtpPath(c.Dir, c.Name);
        ASSERT_TRUE(path);
        EXPECT_EQ(*path, c.Path);
    }
}

TEST(NedFetchTest, FtpPathRefusesControlBytes) {
    for (const char* name : {"a\x01.ned", "a\r\nDELE x.ned", "a\x7F.ned", ""})
        EXPECT_FALSE(EncodeFtpPath("ned", name)) << name;
    EXPECT_FALSE(EncodeFtpPath("ned\n", "a.ned"));
    EXPECT_FALSE(EncodeFtpPath("ned", std::string("a\0b.ned", 7)));
}

class NedSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        Root = fs::temp_directory_path() / ("nedsearch_" + std::to_string(::getpid()));
        fs::remove_all(Root);
        for (int i = 0; i < 3; ++i) {
            fs::create_directories(Root / std::to_string(i));
            Folders.push_back((Root / std::to_string(i)).string() + "/");
        }
    }
    void TearDown() override { fs::remove_all(Root); }

    void Put(int folder, const std::string& name) { std::ofstream(Folders[folder] + name) << "x"; }

    fs::path Root;
    std::vector<std::string> Folders;
};

TEST_F(NedSearchTest, FoldersInOrderExactNameBeforeLetterCase) {
    EXPECT_FALSE(FindNedFile(Folders, "Unit.ned"));

    Put(2, "Unit.ned");
    EXPECT_EQ(FindNedFile(Folders, "Unit.ned"), Folders[2] + "Unit.ned");
    // A case-insensitive match counts in its own folder, before later ones.
    Put(1, "UNIT.NED");
    EXPECT_EQ(FindNedFile(Folders, "Unit.ned"), Folders[1] + "UNIT.NED");
    Put(1, "Unit.ned");
    EXPECT_EQ(FindNedFile(Folders, "Unit.ned"), Folders[1] + "Unit.ned");
    // A folder of that name is no file.
    fs::create_directories(Folders[0] + "unit.ned");
    EXPECT_EQ(FindNedFile(Folders, "Unit.ned"), Folders[1] + "Unit.ned");
}

TEST_F(NedSearchTest, MissingFoldersAreSkipped) {
    std::vector<std::string> folders{(Root / "absent").string() + "/", Folders[2]};
    Put(2, "a.ned");
    EXPECT_EQ(FindNedFile(folders, "A.NED"), Folders[2] + "a.ned");
}

} // namespace

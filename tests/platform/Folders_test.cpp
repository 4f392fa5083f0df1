/*
 * Tests the folder helpers: user folders taken from XDG variables with HOME fallbacks, creating
 * one level versus a whole tree, telling files from folders, and finding the running program. The
 * fixture gives each test a fresh temporary root that is removed afterwards, and holds an EnvGuard
 * for each of the four variables the tests set or unset.
 */
#include "EnvGuard.h"
#include "Folders.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace platform;

namespace {

class FoldersTest : public ::testing::Test {
protected:
    FoldersTest() {
        // mkdtemp rewrites the XXXXXX in place, which is why it gets the string's writable data.
        std::string pattern = (fs::temp_directory_path() / "telvoran_folders_XXXXXX").string();
        Root = mkdtemp(pattern.data());
    }
    ~FoldersTest() override {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing if removal fails.
        fs::remove_all(Root, ec);
    }
    std::string Root;
    EnvGuard Docs{"XDG_DOCUMENTS_DIR"}, Data{"XDG_DATA_HOME"}, Conf{"XDG_CONFIG_HOME"},
        Home{"HOME"};
};

} // namespace

TEST_F(FoldersTest, UserFoldersComeFromTheEnvironmentThenHome) {
    setenv("HOME", "/home/op", 1);
    // Trailing slashes, even doubled, are stripped: "/srv/docs//" becomes "/srv/docs".
    setenv("XDG_DOCUMENTS_DIR", "/srv/docs//", 1);
    setenv("XDG_DATA_HOME", "/srv/data", 1);
    setenv("XDG_CONFIG_HOME", "/srv/conf/", 1);
    EXPECT_EQ(CommonDocumentsDir(), "/srv/docs");
    EXPECT_EQ(AppDataDir(), "/srv/data");
    EXPECT_EQ(ConfigDir(), "/srv/conf");

    // Unset or empty values fall back to the home folder.
    unsetenv("XDG_DOCUMENTS_DIR");
    setenv("XDG_DATA_HOME", "", 1);
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(CommonDocumentsDir(), "/home/op/Documents");
    EXPECT_EQ(AppDataDir(), "/home/op/.local/share");
    EXPECT_EQ(ConfigDir(), "/home/op/.config");

    unsetenv("HOME");
    // With neither the variables nor HOME set, each helper returns an empty string rather than a
    // relative path.
    EXPECT_EQ(CommonDocumentsDir(), "");
    EXPECT_EQ(AppDataDir(), "");
    EXPECT_EQ(ConfigDir(), "");
}

TEST_F(FoldersTest, CreateFolderMakesOneLevelOnly) {
    const std::string one = Root + "/one";
    EXPECT_TRUE(CreateFolder(one));
    EXPECT_TRUE(FolderExists(one));
    EXPECT_TRUE(CreateFolder(one)) << "an existing folder is fine";

    // Without its parent the call fails and creates no part of the path, which CreateFolderTree
    // then builds level by level.
    EXPECT_FALSE(CreateFolder(Root + "/a/b"));
    EXPECT_FALSE(FolderExists(Root + "/a"));
    EXPECT_TRUE(CreateFolderTree(Root + "/a/b/c"));
    EXPECT_TRUE(FolderExists(Root + "/a/b/c"));
    EXPECT_TRUE(CreateFolderTree(Root + "/a/b/c/"));

    std::ofstream(Root + "/file") << "x";
    // A file at the path makes both creators fail, and FileExists and FolderExists tell the two
    // kinds apart.
    EXPECT_FALSE(CreateFolder(Root + "/file"));
    EXPECT_FALSE(CreateFolderTree(Root + "/file/sub"));
    EXPECT_TRUE(FileExists(Root + "/file"));
    EXPECT_FALSE(FolderExists(Root + "/file"));
    EXPECT_FALSE(FileExists(one));
    EXPECT_FALSE(CreateFolder(""));
    EXPECT_FALSE(CreateFolderTree(""));
}

TEST_F(FoldersTest, ProgramFolderHoldsTheRunningProgram) {
    const std::string dir = ProgramDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    // ProgramDir ends in a slash, so the test's own executable name can be appended directly.
    EXPECT_TRUE(FileExists(dir + "platform_Folders_test"));
}

/*
 * Checks the configuration and path helpers around the global Config. ProcessParam applies one
 * option, @ names a parameter file whose lines are applied in turn and may nest, and
 * ParseCommandLine feeds arguments through the same path. MStructInitialize parses arguments,
 * builds DataRoot and Paths under the documents folder and creates the folders; MStructFinalize
 * clears them again. Further tests cover SafePathName, rack position encoding, ExtractBits, packed
 * dates, UnixToStr and the main form sink. Because Config is global, fixtures reset it before and
 * after, and start-up tests finalise in TearDown.
 */
#include "CaseName.h"
#include "EnvGuard.h"
#include "MStruct.h"

#include "Folders.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iomanip>
#include <optional>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Ties the compared TConfig fields into one tuple, so a whole configuration is checked with one
// EXPECT_EQ and gtest prints every field when they differ.
auto Fields(const TConfig& c) {
    return std::tie(c.ShowEvents, c.UdpTimeout, c.LostTime, c.EventKeepDays, c.EventClearForce,
                    c.SysLog, c.AddFu, c.FtpServer, c.FtpUser, c.FtpPass, c.FtpDir, c.LoginUser,
                    c.LoginPassword, c.Profile, c.HostExport, c.NedDirs);
}

// A fresh folder under the system's temporary folder, removed afterwards.
class TempFolder {
public:
    // mkdtemp fills in the X characters inside pattern's own buffer and returns that buffer, so
    // Path holds the created folder's name.
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "telvoran_mstruct_XXXXXX").string();
        Path = mkdtemp(pattern.data());
    }
    // The error_code overload reports failure through ec instead of throwing out of the
    // destructor.
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(Path, ec);
    }
    std::string File(const std::string& name, const std::string& content) const {
        std::string path = Path + "/" + name;
        // The temporary stream is destroyed at the end of the statement, so the content is flushed
        // and closed before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string Path;
};

// Runs a test in its own current folder and restores the old one.
class CurrentFolderGuard {
public:
    // The old folder is saved before switching, so the destructor can return to it even when the
    // test fails.
    explicit CurrentFolderGuard(const std::string& folder) : Saved(fs::current_path()) {
        fs::current_path(folder);
    }
    ~CurrentFolderGuard() { fs::current_path(Saved); }

private:
    fs::path Saved;
};

// Params are applied in order; Expect turns a default TConfig into the expected one, so an empty
// lambda means the options must change nothing.
struct OptionCase {
    std::vector<std::string> Params;
    std::function<void(TConfig&)> Expect;
};

// Short, printable test names: control characters as \xNN, long texts cut.
void PrintTo(const OptionCase& c, std::ostream* os) {
    // Prints at most 24 bytes of each param, control bytes as \xNN in hex, then the count left
    // out: a 200-byte param gives 24 bytes and "...+176".
    for (const auto& p : c.Params) {
        *os << "[";
        for (size_t i = 0; i < p.size() && i < 24; ++i) {
            auto ch = static_cast<unsigned char>(p[i]);
            if (ch < ' ')
                *os << "\\x" << std::hex << std::setw(2) << std::setfill('0')
                    << static_cast<int>(ch) << std::dec;
            else
                *os << p[i];
        }
        if (p.size() > 24) *os << "...+" << p.size() - 24;
        *os << "]";
    }
}

// Config is reset on both sides of each case, so one table row cannot leak into the next.
class MStructOptions : public testing::TestWithParam<OptionCase> {
protected:
    void SetUp() override { Config = TConfig{}; }
    void TearDown() override { Config = TConfig{}; }
};

TEST_P(MStructOptions, SetsFields) {
    TConfig expected;
    GetParam().Expect(expected);
    // Later params override earlier ones, so a refused later value leaves the earlier one in
    // place.
    for (const auto& p : GetParam().Params)
        ProcessParam(p);
    EXPECT_EQ(Fields(Config), Fields(expected));
}

// 200 user characters plus a 52-character password make 252, the longest LOGIN the tables accept;
// 53 is one too many.
const std::string Long200(200, 'u');

// Names match in any case after one optional '/', while a leading space, '//' or a space before
// '=' stops the match. The value may be padded with spaces, tabs or \r but must be a whole number:
// UDP and LOST refuse negatives and anything above 2147483647, while ECLEAR takes values down to
// INT32_MIN. A bare SYSLOG and even ECFORCE=0 set their field to 1, HIDEEVENT with any value
// clears ShowEvents, FTPDIR turns backslashes into slashes, and unknown or empty names change
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, MStructOptions,
    testing::Values(
        OptionCase{{"udp=5000"}, [](TConfig& c) { c.UdpTimeout = 5000; }},
        OptionCase{{"/UDP=5000"}, [](TConfig& c) { c.UdpTimeout = 5000; }},
        OptionCase{{"UDP= 5000 "}, [](TConfig& c) { c.UdpTimeout = 5000; }},
        OptionCase{{"Udp=\t5000\r"}, [](TConfig& c) { c.UdpTimeout = 5000; }},
        OptionCase{{" UDP=5000"}, [](TConfig&) {}}, OptionCase{{"UDP =5000"}, [](TConfig&) {}},
        OptionCase{{"//UDP=5000"}, [](TConfig&) {}}, OptionCase{{"UDP=abc"}, [](TConfig&) {}},
        OptionCase{{"UDP=5 000"}, [](TConfig&) {}}, OptionCase{{"UDP"}, [](TConfig&) {}},
        OptionCase{{"UDP=-5"}, [](TConfig&) {}}, OptionCase{{"UDP=2147483648"}, [](TConfig&) {}},
        OptionCase{{"UDP=2147483647"}, [](TConfig& c) { c.UdpTimeout = 2147483647; }},
        OptionCase{{"UDP=+300"}, [](TConfig& c) { c.UdpTimeout = 300; }},
        OptionCase{{"UDP=0"}, [](TConfig& c) { c.UdpTimeout = 0; }},
        OptionCase{{"UDP=1", "UDP=2"}, [](TConfig& c) { c.UdpTimeout = 2; }},
        OptionCase{{"UDP=1", "UDP=x"}, [](TConfig& c) { c.UdpTimeout = 1; }},
        OptionCase{{"LOST=7000"}, [](TConfig& c) { c.LostTime = 7000; }},
        OptionCase{{"LOST=-1"}, [](TConfig&) {}},
        OptionCase{{"ECLEAR=-1"}, [](TConfig& c) { c.EventKeepDays = -1; }},
        OptionCase{{"ECLEAR=-2147483648"}, [](TConfig& c) { c.EventKeepDays = INT32_MIN; }},
        OptionCase{{"ECLEAR=7"}, [](TConfig& c) { c.EventKeepDays = 7; }},
        OptionCase{{"ECLEAR=seven"}, [](TConfig&) {}},
        OptionCase{{"ECFORCE=0"}, [](TConfig& c) { c.EventClearForce = 1; }},
        OptionCase{{"syslog"}, [](TConfig& c) { c.SysLog = 1; }},
        OptionCase{{"HIDEEVENT=no"}, [](TConfig& c) { c.ShowEvents = 0; }},
        OptionCase{{"FTPSERVER=ftp.example.org"},
                   [](TConfig& c) { c.FtpServer = "ftp.example.org"; }},
        OptionCase{{"FTPUSER=bob"}, [](TConfig& c) { c.FtpUser = "bob"; }},
        OptionCase{{"FTPUSER"}, [](TConfig& c) { c.FtpUser = ""; }},
        OptionCase{{"FTPPASS= se cret "}, [](TConfig& c) { c.FtpPass = "se cret"; }},
        OptionCase{{"FTPDIR=\\ned\\units\\"}, [](TConfig& c) { c.FtpDir = "/ned/units/"; }},
        OptionCase{{"LOGIN=alice"}, [](TConfig& c) { c.LoginUser = "alice"; }},
        OptionCase{{"LOGIN=a:pw", "LOGIN=bob"},
                   [](TConfig& c) {
                       // A LOGIN without a colon replaces only the user, so the password from the
                       // earlier LOGIN stays.
                       c.LoginUser = "bob";
                       c.LoginPassword = "pw";
                   }},
        OptionCase{{"LOGIN=alice:pw:x"},
                   [](TConfig& c) {
                       // Only the first colon splits user from password, so the password may
                       // itself contain colons.
                       c.LoginUser = "alice";
                       c.LoginPassword = "pw:x";
                   }},
        OptionCase{{"LOGIN=:pw"}, [](TConfig& c) { c.LoginPassword = "pw"; }},
        OptionCase{{"LOGIN=" + Long200 + ":" + std::string(52, 'p')},
                   [](TConfig& c) {
                       // 200 user plus 52 password characters is the longest pair taken.
                       c.LoginUser = Long200;
                       c.LoginPassword = std::string(52, 'p');
                   }},
        OptionCase{{"LOGIN=a:b", "LOGIN=" + Long200 + ":" + std::string(53, 'p')},
                   [](TConfig& c) {
                       // One character over the limit refuses the whole option, keeping the
                       // previous user and password.
                       c.LoginUser = "a";
                       c.LoginPassword = "b";
                   }},
        OptionCase{{"LOGIN=a:" + std::string(60, 'p'), "LOGIN=" + Long200},
                   [](TConfig& c) {
                       // The length check counts the password kept from before: 200 plus the
                       // earlier 60 is over the limit, so nothing changes.
                       c.LoginUser = "a";
                       c.LoginPassword = std::string(60, 'p');
                   }},
        OptionCase{{"PROFILE=lab"}, [](TConfig& c) { c.Profile = "lab"; }},
        OptionCase{{"HOSTEXPORT=hosts"}, [](TConfig& c) { c.HostExport = "hosts"; }},
        OptionCase{{"NEDDIR=/opt/ned"}, [](TConfig& c) { c.NedDirs = {"/opt/ned/"}; }},
        OptionCase{{"NEDDIR=/opt/ned/"}, [](TConfig& c) { c.NedDirs = {"/opt/ned/"}; }},
        OptionCase{{"NEDDIR=C:\\ned\\"}, [](TConfig& c) { c.NedDirs = {"C:\\ned\\"}; }},
        OptionCase{{"NEDDIR="}, [](TConfig&) {}}, OptionCase{{"NEDDIR=  "}, [](TConfig&) {}},
        OptionCase{{"NEDDIR=a", "NEDDIR=b/", "NEDDIR=a"},
                   [](TConfig& c) {
                       // NEDDIR appends in order without dropping duplicates, adding a trailing
                       // slash where the value lacks one; an empty or blank value adds nothing.
                       c.NedDirs = {"a/", "b/", "a/"};
                   }},
        OptionCase{{"UNKNOWN=1"}, [](TConfig&) {}}, OptionCase{{""}, [](TConfig&) {}},
        OptionCase{{"=5000"}, [](TConfig&) {}}, OptionCase{{"/"}, [](TConfig&) {}},
        OptionCase{{"/=5000"}, [](TConfig&) {}}));

// n copies of "\xC3\xBC" (u umlaut): n characters, 2n bytes of UTF-8.
std::string Umlauts(size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i)
        text += "\xC3\xBC";
    return text;
}

// LOGIN takes Latin-1 characters as the UTF-8 text they arrive in and counts
// its 252 in characters, one byte each on the wire; a value with a character
// outside Latin-1 cannot be sent and is not taken.
INSTANTIATE_TEST_SUITE_P(
    Latin1Login, MStructOptions,
    testing::Values(OptionCase{{"LOGIN=B\xC3\xB6rje:k\xC3\xA4se"},
                               [](TConfig& c) {
                                   // Letters inside Latin-1 are accepted and kept in Config as the
                                   // UTF-8 text they came in.
                                   c.LoginUser = "B\xC3\xB6rje";
                                   c.LoginPassword = "k\xC3\xA4se";
                               }},
                    OptionCase{{"LOGIN=" + Umlauts(200) + ":" + std::string(52, 'p')},
                               [](TConfig& c) {
                                   // 200 two-byte characters count as 200, so this 400-byte user
                                   // fits the same limit as the ASCII case.
                                   c.LoginUser = Umlauts(200);
                                   c.LoginPassword = std::string(52, 'p');
                               }},
                    OptionCase{{"LOGIN=a:b", "LOGIN=" + Umlauts(200) + ":" + std::string(53, 'p')},
                               [](TConfig& c) {
                                   // Counted in characters, 200 plus 53 is still one over, so the
                                   // option is refused.
                                   c.LoginUser = "a";
                                   c.LoginPassword = "b";
                               }},
                    OptionCase{{"LOGIN=a:b", "LOGIN=\xC5\x81ukasz:pw"},
                               [](TConfig& c) {
                                   // A user with a character outside Latin-1 refuses the whole
                                   // option.
                                   c.LoginUser = "a";
                                   c.LoginPassword = "b";
                               }},
                    OptionCase{{"LOGIN=a:b", "LOGIN=admin:pay\xE2\x82\xAC"},
                               [](TConfig& c) {
                                   // The same holds for a password with such a character.
                                   c.LoginUser = "a";
                                   c.LoginPassword = "b";
                               }},
                    OptionCase{{"LOGIN=a:b", "LOGIN=\xE2\x82\xAC"}, [](TConfig& c) {
                                   c.LoginUser = "a";
                                   // The same holds for a value with no colon at all.
                                   c.LoginPassword = "b";
                               }}));

// A refused LOGIN says why without echoing the password.
TEST(MStructLogin, RefusalIsReportedWithoutSecret) {
    struct Case {
        std::string Value;
        const char* Reason;
    };
    const Case cases[] = {
        {Long200 + ":" + std::string(52, 'p') + "SECRET", "too long"},
        {"admin:SECRET\xE2\x82\xAC", "outside Latin-1"},
        {"\xC5\x81ukasz:SECRET", "outside Latin-1"},
    };
    // Each refusal must print a message naming LOGIN and the reason, and the password's SECRET
    // marker must not appear in it; Config keeps its defaults.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Reason);
        Config = TConfig{};
        testing::internal::CaptureStderr();
        ProcessParam("LOGIN=" + c.Value);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("LOGIN"), std::string::npos) << err;
        EXPECT_NE(err.find(c.Reason), std::string::npos) << err;
        EXPECT_EQ(err.find("SECRET"), std::string::npos) << err;
        EXPECT_EQ(Config.LoginUser, "");
        EXPECT_EQ(Config.LoginPassword, "");
    }
    Config = TConfig{};
}

class MStructParamFiles : public testing::Test {
protected:
    // Dir is a member, so each test gets a new temporary folder, removed when the fixture is
    // destroyed.
    void SetUp() override { Config = TConfig{}; }
    void TearDown() override { Config = TConfig{}; }
    TempFolder Dir;
};

TEST_F(MStructParamFiles, LinesApplyInOrderWithNesting) {
    // The inner file's lines apply where its @ line stands, so its NEDDIR comes before the outer
    // file's.
    Dir.File("inner.txt", "LOST=3000\nNEDDIR=inner\n");
    std::string outer =
        Dir.File("outer.txt", "UDP=1000\n@" + Dir.Path + "/inner.txt\nNEDDIR=outer\n");
    ProcessParam("@" + outer);
    EXPECT_EQ(Config.UdpTimeout, 1000u);
    EXPECT_EQ(Config.LostTime, 3000u);
    EXPECT_EQ(Config.NedDirs, (std::vector<std::string>{"inner/", "outer/"}));
}

TEST_F(MStructParamFiles, FileNameEndsBeforeEqualsAndSlashPrefixWorks) {
    std::string file = Dir.File("p.txt", "SYSLOG\n");
    // With a leading '/', the file name after '@' ends at '=', and the text after it is ignored.
    ProcessParam("/@" + file + "=whatever");
    EXPECT_EQ(Config.SysLog, 1);
}

TEST_F(MStructParamFiles, CarriageReturnsAndBomAreStripped) {
    // A leading UTF-8 byte order mark and the \r at each line end are removed, so UDP is still
    // recognised on the first line.
    std::string file = Dir.File("crlf.txt", "\xEF\xBB\xBFUDP=1234\r\nHIDEEVENT\r\nECFORCE\r\n"
                                            "NEDDIR=x\r\n");
    LoadParamFile(file);
    EXPECT_EQ(Config.UdpTimeout, 1234u);
    EXPECT_EQ(Config.ShowEvents, 0);
    EXPECT_EQ(Config.EventClearForce, 1);
    EXPECT_EQ(Config.NedDirs, (std::vector<std::string>{"x/"}));
}

// The \r after the nested file name is removed before the file is opened.
TEST_F(MStructParamFiles, NestedNameWithCarriageReturnIsFound) {
    Dir.File("b.txt", "SYSLOG\r\n");
    std::string a = Dir.File("a.txt", "@" + Dir.Path + "/b.txt\r\n");
    LoadParamFile(a);
    EXPECT_EQ(Config.SysLog, 1);
}

TEST_F(MStructParamFiles, SelfReferenceIsReadOnce) {
    // The file names itself twice, once through "./"; both are recognised as the file being read
    // and skipped, so only x and y are added.
    std::string self = Dir.Path + "/self.txt";
    Dir.File("self.txt", "NEDDIR=x\n@" + self + "\n@" + Dir.Path + "/./self.txt\nNEDDIR=y\n");
    LoadParamFile(self);
    EXPECT_EQ(Config.NedDirs, (std::vector<std::string>{"x/", "y/"}));
}

// a reads b, b's @ back to a is skipped because a is still being read, and a2 follows once b is
// done.
TEST_F(MStructParamFiles, MutualReferenceEnds) {
    Dir.File("a.txt", "NEDDIR=a1\n@" + Dir.Path + "/b.txt\nNEDDIR=a2\n");
    Dir.File("b.txt", "NEDDIR=b\n@" + Dir.Path + "/a.txt\n");
    ProcessParam("@" + Dir.Path + "/a.txt");
    EXPECT_EQ(Config.NedDirs, (std::vector<std::string>{"a1/", "b/", "a2/"}));
}

// Twenty files f0 to f19 each name the next, but only MaxParamFileDepth of them are read; the last
// directory being d15 fixes that depth at 16.
TEST_F(MStructParamFiles, NestingStopsAtSixteenFiles) {
    for (int i = 0; i < 20; ++i)
        Dir.File("f" + std::to_string(i), "NEDDIR=d" + std::to_string(i) + "\n@" + Dir.Path + "/f" +
                                              std::to_string(i + 1) + "\n");
    LoadParamFile(Dir.Path + "/f0");
    ASSERT_EQ(Config.NedDirs.size(), MaxParamFileDepth);
    EXPECT_EQ(Config.NedDirs.back(), "d15/");
}

TEST_F(MStructParamFiles, NameIsTriedAsGivenThenUpperCased) {
    // Relative names are looked up from the current folder; "upper.txt" is found as UPPER.TXT once
    // the name as given is not found.
    CurrentFolderGuard cwd(Dir.Path);
    Dir.File("Mixed.txt", "UDP=111\n");
    Dir.File("UPPER.TXT", "LOST=222\n");
    ProcessParam("@Mixed.txt");
    ProcessParam("@upper.txt");
    EXPECT_EQ(Config.UdpTimeout, 111u);
    EXPECT_EQ(Config.LostTime, 222u);
}

// A missing file, a folder and a bare '@' each leave every field at its default.
TEST_F(MStructParamFiles, MissingFileOrFolderChangesNothing) {
    fs::create_directory(Dir.Path + "/folder");
    LoadParamFile(Dir.Path + "/missing.txt");
    ProcessParam("@" + Dir.Path + "/folder");
    ProcessParam("@");
    EXPECT_EQ(Fields(Config), Fields(TConfig{}));
}

TEST(MStructCommandLine, SkipsProgramNameAndKeepsOrder) {
    Config = TConfig{};
    // Later UDP values override earlier ones, while NEDDIR entries keep their command-line order.
    const char* argv[] = {"UDP=9", "UDP=10", "NEDDIR=a", "NEDDIR=b"};
    ParseCommandLine(4, argv);
    EXPECT_EQ(Config.UdpTimeout, 10u);
    EXPECT_EQ(Config.NedDirs, (std::vector<std::string>{"a/", "b/"}));
    Config = TConfig{};
}

// Start-up on an empty documents folder.
class MStructStart : public testing::Test {
protected:
    // Finalising after each test clears the globals that Start filled.
    void TearDown() override { MStructFinalize(); }

    // Puts a program name ahead of the params, as argv[0] is in a real start.
    bool Start(std::vector<std::string> params) {
        params.insert(params.begin(), "telvoran");
        std::vector<const char*> argv;
        for (const auto& p : params)
            argv.push_back(p.c_str());
        return MStructInitialize(static_cast<int>(argv.size()), argv.data());
    }

    TempFolder Docs;
    // The tests set or unset these variables under the guards.
    EnvGuard DocsEnv{"XDG_DOCUMENTS_DIR"};
    EnvGuard HomeEnv{"HOME"};
};

// DataRoot is the documents folder plus Telvoran.v3/, with Data, Data/BinEvent and Data/Events
// below it. NedDirs starts with the root's Ned folder and the program's Ned folder, ahead of any
// NEDDIR option. Only the root's Ned folder is created, not the one beside the program.
TEST_F(MStructStart, CreatesTheFolderSet) {
    setenv("XDG_DOCUMENTS_DIR", Docs.Path.c_str(), 1);
    ASSERT_TRUE(Start({"NEDDIR=/opt/ned"}));
    std::string root = Docs.Path + "/Telvoran.v3/";
    EXPECT_EQ(DataRoot, root);
    EXPECT_EQ(Paths.ExeDir, platform::ProgramDir());
    EXPECT_EQ(Paths.DataDir, root + "Data/");
    EXPECT_EQ(Paths.BinEventDir, root + "Data/BinEvent/");
    EXPECT_EQ(Paths.EventsDir, root + "Data/Events/");
    EXPECT_EQ(Config.NedDirs,
              (std::vector<std::string>{root + "Ned/", Paths.ExeDir + "Ned/", "/opt/ned/"}));
    for (const auto& dir : {root, Paths.DataDir, Paths.BinEventDir, Paths.EventsDir, root + "Ned/"})
        EXPECT_TRUE(platform::FolderExists(dir)) << dir;
    EXPECT_FALSE(platform::FolderExists(Paths.ExeDir + "Ned/"));
}

// NedPath indexes NedDirs: 0 is the root's Ned folder, 2 is the first NEDDIR option, and 3 or -1
// give an empty string.
TEST_F(MStructStart, PathRoutinesBuildOnTheFolders) {
    setenv("XDG_DOCUMENTS_DIR", Docs.Path.c_str(), 1);
    ASSERT_TRUE(Start({"NEDDIR=extra"}));
    EXPECT_EQ(DataPath("trelm.db"), Paths.DataDir + "trelm.db");
    EXPECT_EQ(EventsPath("0001 - host"), Paths.EventsDir + "0001 - host");
    EXPECT_EQ(ExePath(""), Paths.ExeDir);
    EXPECT_EQ(NedPath(0, "a.ned"), DataRoot + "Ned/a.ned");
    EXPECT_EQ(NedPath(2, "a.ned"), "extra/a.ned");
    EXPECT_EQ(NedPath(3, "a.ned"), "");
    EXPECT_EQ(NedPath(-1, "a.ned"), "");
}

// A profile moves the root to Telvoran_<profile>.v3, and the default root is not created.
TEST_F(MStructStart, ProfileSelectsItsOwnRoot) {
    setenv("XDG_DOCUMENTS_DIR", Docs.Path.c_str(), 1);
    ASSERT_TRUE(Start({"PROFILE=lab"}));
    EXPECT_EQ(DataRoot, Docs.Path + "/Telvoran_lab.v3/");
    EXPECT_EQ(Config.Profile, "lab");
    EXPECT_TRUE(platform::FolderExists(Docs.Path + "/Telvoran_lab.v3/Data/Events/"));
    EXPECT_FALSE(platform::FolderExists(Docs.Path + "/Telvoran.v3"));
}

TEST_F(MStructStart, ProfileIsMadePathSafe) {
    setenv("XDG_DOCUMENTS_DIR", Docs.Path.c_str(), 1);
    // Slashes, backslashes and control bytes in the folder name become '_', so "../a\b\x01c" gives
    // ".._a_b_c", while Config.Profile keeps the raw text.
    ASSERT_TRUE(Start({"PROFILE=../a\\b\x01"
                       "c"}));
    EXPECT_EQ(DataRoot, Docs.Path + "/Telvoran_.._a_b_c.v3/");
    EXPECT_EQ(Config.Profile, "../a\\b\x01"
                              "c");
    EXPECT_TRUE(platform::FolderExists(DataRoot));
}

// "." and ".." cannot be made into a folder name: start-up fails with a message before any folder
// is created.
TEST_F(MStructStart, DotProfilesAreRefused) {
    setenv("XDG_DOCUMENTS_DIR", Docs.Path.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Start({"PROFILE=.."}));
    EXPECT_FALSE(Start({"PROFILE=."}));
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
    EXPECT_TRUE(fs::is_empty(Docs.Path));
}

// No ECLEAR and ECLEAR=2147483647 both give the default of 21 days; other values, including -1,
// are kept.
TEST_F(MStructStart, EventKeepDaysMarkerMeansDefault) {
    setenv("XDG_DOCUMENTS_DIR", Docs.Path.c_str(), 1);
    const std::pair<std::vector<std::string>, int32_t> cases[] = {
        {{}, 21}, {{"ECLEAR=2147483647"}, 21}, {{"ECLEAR=-1"}, -1}, {{"ECLEAR=5"}, 5}};
    for (const auto& [params, days] : cases) {
        ASSERT_TRUE(Start(params));
        EXPECT_EQ(Config.EventKeepDays, days) << testing::PrintToString(params);
    }
}

// A second start begins from defaults: UDP is back to 2000, and only the two built-in Ned folders
// remain.
TEST_F(MStructStart, RestartsFromDefaults) {
    setenv("XDG_DOCUMENTS_DIR", Docs.Path.c_str(), 1);
    ASSERT_TRUE(Start({"UDP=1", "NEDDIR=a"}));
    ASSERT_TRUE(Start({}));
    EXPECT_EQ(Config.UdpTimeout, 2000u);
    EXPECT_EQ(Config.NedDirs.size(), 2u);
}

// A documents folder that does not exist is created along with its parents.
TEST_F(MStructStart, MissingDocumentsFolderIsCreated) {
    std::string docs = Docs.Path + "/home/Documents";
    setenv("XDG_DOCUMENTS_DIR", docs.c_str(), 1);
    ASSERT_TRUE(Start({}));
    EXPECT_EQ(DataRoot, docs + "/Telvoran.v3/");
    EXPECT_TRUE(platform::FolderExists(Paths.EventsDir));
}

// With neither variable set, the root is placed under the current folder.
TEST_F(MStructStart, WithoutDocumentsFolderUsesCurrentFolder) {
    unsetenv("XDG_DOCUMENTS_DIR");
    unsetenv("HOME");
    CurrentFolderGuard cwd(Docs.Path);
    ASSERT_TRUE(Start({}));
    EXPECT_EQ(DataRoot, fs::current_path().string() + "/Telvoran.v3/");
    EXPECT_TRUE(platform::FolderExists(Paths.EventsDir));
}

// A file standing where the root should be fails the start with a message about the data folder.
TEST_F(MStructStart, UnusableDataFolderFails) {
    setenv("XDG_DOCUMENTS_DIR", Docs.Path.c_str(), 1);
    Docs.File("Telvoran.v3", "a file where the root should be");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Start({}));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("data folder"), std::string::npos);
}

struct TBlockedFolderCase {
    const char* Name;
    const char* File;   // a file where a folder should be, below the documents
    const char* Folder; // the folder named, below the documents
};

void PrintTo(const TBlockedFolderCase& c, std::ostream* out) {
    *out << c.Name;
}

// Reuses MStructStart's temporary documents folder and environment guards for each blocked-folder
// case.
class MStructBlockedFolder : public MStructStart,
                             public testing::WithParamInterface<TBlockedFolderCase> {};

// The message names the folder that could not be made, with the system's
// text, not the data folder above it.
TEST_P(MStructBlockedFolder, TheStartNamesTheFolderThatFailed) {
    setenv("XDG_DOCUMENTS_DIR", Docs.Path.c_str(), 1);
    fs::create_directories(fs::path(Docs.Path + "/" + GetParam().File).parent_path());
    Docs.File(GetParam().File, "a file in the way");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Start({}));
    // The message quotes the exact folder that failed, with its trailing slash, followed by the
    // system's error text.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot create the data folder \"" +
                                                          Docs.Path + "/" + GetParam().Folder +
                                                          "\": Not a directory\n");
}

INSTANTIATE_TEST_SUITE_P(Folders, MStructBlockedFolder,
                         testing::Values(TBlockedFolderCase{"Events", "Telvoran.v3/Data/Events",
                                                            "Telvoran.v3/Data/Events/"},
                                         TBlockedFolderCase{"Data", "Telvoran.v3/Data",
                                                            "Telvoran.v3/Data/"}),
                         CaseName{});

// Finalising clears Config, the paths and DataRoot, and NedPath then finds no folder at index 0.
TEST_F(MStructStart, FinalisationReleasesEverything) {
    setenv("XDG_DOCUMENTS_DIR", Docs.Path.c_str(), 1);
    ASSERT_TRUE(Start({"UDP=1"}));
    MStructFinalize();
    EXPECT_EQ(Fields(Config), Fields(TConfig{}));
    EXPECT_EQ(Paths.DataDir, "");
    EXPECT_EQ(DataRoot, "");
    EXPECT_EQ(NedPath(0, "a"), "");
}

TEST(MStructSafePathName, ReplacesSeparatorsAndControls) {
    std::string safe;
    // The explicit length of 10 keeps the embedded NUL. '/', '\', NUL, 0x1F and 0x7F each become
    // '_', while dots, spaces and non-ASCII letters stay, and only "." and ".." are refused.
    ASSERT_TRUE(SafePathName(std::string("a/b\\c\0d\x1f"
                                         "e\x7f",
                                         10),
                             safe));
    EXPECT_EQ(safe, "a_b_c_d_e_");
    ASSERT_TRUE(SafePathName("Host 1.v2 ü", safe));
    EXPECT_EQ(safe, "Host 1.v2 ü");
    ASSERT_TRUE(SafePathName("...", safe));
    EXPECT_FALSE(SafePathName(".", safe));
    EXPECT_FALSE(SafePathName("..", safe));
}

struct PositionCase {
    uint32_t Code;
    bool Wide;
    int Shelf, Row, Slot;
    const char* Text;
};

void PrintTo(const PositionCase& c, std::ostream* os) {
    *os << c.Code << (c.Wide ? " wide" : " slim");
}

class MStructPositions : public testing::TestWithParam<PositionCase> {};

// One code is checked every way: decode, encode, both text forms, and encoding from a slot byte.
TEST_P(MStructPositions, DecodeEncodeAndText) {
    const PositionCase& c = GetParam();
    int shelf = 0, row = 0, slot = 0;
    DecodePosition(c.Code, c.Wide, shelf, row, slot);
    EXPECT_EQ(std::tie(shelf, row, slot), std::tie(c.Shelf, c.Row, c.Slot));
    EXPECT_EQ(EncodePosition(c.Shelf, c.Row, c.Slot, c.Wide), c.Code);
    EXPECT_EQ(FormatPosition(c.Shelf, c.Row, c.Slot, c.Wide), c.Text);
    EXPECT_EQ(PositionToStr(c.Code, c.Wide), c.Text);
    EXPECT_EQ(EncodePositionFromSlotByte(c.Shelf, MakeSlotByte(c.Row, c.Slot), c.Wide), c.Code);
}

// On slim racks the code is shelf*10000 + row*100 + slot, so 30412 is shelf 3 row 4 slot 12, shown
// as "304.12". On wide racks two slim rows make one wide row: odd rows keep slots 1 to 12, even
// rows shift them to 13 to 24, and slot 14 of an even row becomes 25. Slim row 4 slot 14 is thus
// 10225. A shelf of 0 still prints its digit, as in "012.01".
INSTANTIATE_TEST_SUITE_P(Table, MStructPositions,
                         testing::Values(PositionCase{30412, false, 3, 4, 12, "304.12"},
                                         PositionCase{10101, false, 1, 1, 1, "101.01"},
                                         PositionCase{40914, false, 4, 9, 14, "409.14"},
                                         PositionCase{10225, true, 1, 4, 14, "102.25"},
                                         PositionCase{10213, true, 1, 4, 1, "102.13"},
                                         PositionCase{10212, true, 1, 3, 12, "102.12"},
                                         PositionCase{10101, true, 1, 1, 1, "101.01"},
                                         PositionCase{10124, true, 1, 2, 12, "101.24"},
                                         PositionCase{20325, true, 2, 6, 14, "203.25"},
                                         PositionCase{1201, false, 0, 12, 1, "012.01"},
                                         PositionCase{121401, false, 12, 14, 1, "1214.01"}));

// Covers four shelves of 15 rows and 14 slots; every slim position must decode back to itself.
TEST(MStructPositionRoundTrip, InverseOverTheRackGeometry) {
    for (int shelf = 1; shelf <= 4; ++shelf)
        for (int row = 1; row <= 15; ++row)
            for (int slot = 1; slot <= 14; ++slot) {
                int s = 0, r = 0, sl = 0;
                DecodePosition(EncodePosition(shelf, row, slot, false), false, s, r, sl);
                EXPECT_EQ(std::tie(s, r, sl), std::tie(shelf, row, slot));
                // A wide row holds 12 + 12 + 1 slots: slot 13 does not exist
                // and slot 14 only in the second half.
                if (slot == 13 || (slot == 14 && row % 2 == 1)) continue;
                DecodePosition(EncodePosition(shelf, row, slot, true), true, s, r, sl);
                EXPECT_EQ(std::tie(s, r, sl), std::tie(shelf, row, slot)) << row << "." << slot;
            }
}

// A row of 0 or below is taken as row 1 when decoding, encoding and formatting, and MakeSlotByte
// gives it row index 0.
TEST(MStructPositionRows, RowBelowOneUsesRowOne) {
    int shelf = 0, row = 0, slot = 0;
    DecodePosition(10005, true, shelf, row, slot);
    EXPECT_EQ(std::tie(shelf, row, slot), std::make_tuple(1, 1, 5));
    DecodePosition(30012, false, shelf, row, slot);
    EXPECT_EQ(std::tie(shelf, row, slot), std::make_tuple(3, 1, 12));
    EXPECT_EQ(EncodePosition(1, 0, 5, true), 10105u);
    EXPECT_EQ(EncodePosition(1, -3, 5, false), 10105u);
    EXPECT_EQ(FormatPosition(2, 0, 3, false), "201.03");
    EXPECT_EQ(MakeSlotByte(0, 5), 0x05);
}

// The row index, row - 1, goes in the high nibble and the slot in the low: (2,5) gives 0x15 and
// (16,15) gives 0xFF, while row 17 needs index 16 and wraps to 0, giving 0x01.
TEST(MStructSlotByte, PacksRowIndexAndSlot) {
    EXPECT_EQ(MakeSlotByte(2, 5), 0x15);
    EXPECT_EQ(MakeSlotByte(16, 15), 0xFF);
    EXPECT_EQ(MakeSlotByte(17, 1), 0x01);
    int rowIndex = -1, slot = -1;
    SplitSlotByte(0x15, rowIndex, slot);
    EXPECT_EQ(std::tie(rowIndex, slot), std::make_tuple(1, 5));
    SplitSlotByte(0xF0, rowIndex, slot);
    EXPECT_EQ(std::tie(rowIndex, slot), std::make_tuple(15, 0));
    // 0x3B is row index 3, slot 11, i.e. slim row 4, giving 30411; 0x3E is slim row 4 slot 14,
    // which on a wide rack is 10225.
    EXPECT_EQ(EncodePositionFromSlotByte(3, 0x3B, false), 30411u);
    EXPECT_EQ(EncodePositionFromSlotByte(1, 0x3E, true), 10225u);
}

// The cases show the top bits of the mask choosing the result. With bit 31 the masked bits are
// gathered down to bit 0 (0x8000000A on 8 gives 2), with bit 30 as well the field is signed
// (0xC0000F00 on 0xA00 gives -6), and bit 29 reverses its bit order (0xA0000F00 on 0xA00 gives 5).
// 0x00000F00 returns the value unchanged.
TEST(MStructExtractBits, Table) {
    const std::tuple<uint32_t, int32_t, int32_t> cases[] = {
        {0x80000F00, 0x00000A00, 0xA},        {0xC0000F00, 0x00000A00, -6},
        {0x00000F00, 0x00000A00, 0x00000A00}, {0x00000000, -1, -1},
        {0x80000000, 0x12345678, 0},          {0xC0000000, -1, 0},
        {0x80000005, 0x00000007, 0x3},        {0x8000000A, 0x00000008, 0x2},
        {0xA0000F00, 0x00000A00, 0x5},        {0xE0000F00, 0x00000500, -6},
        {0x40000F00, 0x00000700, 7},          {0x9FFFFFFF, -1, 0x1FFFFFFF},
        {0xDFFFFFFF, 0x10000000, -268435456},
    };
    for (const auto& [mask, value, expected] : cases)
        EXPECT_EQ(ExtractBits(mask, value), expected) << std::hex << mask << " " << value;
}

// Invalid dates print as dashes, such as month 0 or 13, day 0, 31 April, and 29 February outside
// leap years; 2000 counts as leap, 2100 does not. The short form is YYMMDD.
TEST(MStructPackedDates, ToText) {
    const std::tuple<uint16_t, const char*, const char*> cases[] = {
        {0x1A2F, "2013-01-15", "130115"},
        {0x1A0F, "----------", "------"},                     // month 0
        {0x1A20, "----------", "------"},                     // day 0
        {(13 << 9) | (13 << 5) | 1, "----------", "------"},  // month 13
        {(13 << 9) | (2 << 5) | 29, "----------", "------"},  // 2013-02-29
        {(12 << 9) | (2 << 5) | 29, "2012-02-29", "120229"},  // leap year
        {(0 << 9) | (2 << 5) | 29, "2000-02-29", "000229"},   // 2000 is leap
        {(100 << 9) | (2 << 5) | 29, "----------", "------"}, // 2100 is not
        {(127 << 9) | (12 << 5) | 31, "2127-12-31", "271231"},
        {(13 << 9) | (4 << 5) | 31, "----------", "------"}, // April 31
        {0, "----------", "------"},
    };
    for (const auto& [date, text, shortText] : cases) {
        EXPECT_EQ(PackedDateToStr(date), text) << std::hex << date;
        EXPECT_EQ(PackedDateToShortStr(date), shortText) << std::hex << date;
    }
}

// Takes a four-digit year, two-digit month and day with '-' or '/' between them, and ignores
// anything after the date. Years outside 2000 to 2127, impossible days, short fields, non-digits
// and empty text all give 0.
TEST(MStructPackedDates, FromText) {
    const std::pair<const char*, uint16_t> cases[] = {
        {"2013-01-15", 0x1A2F},
        {"2013/01/15", 0x1A2F},
        {"2013-01-15 10:00", 0x1A2F},
        {"2000-01-01", (1 << 5) | 1},
        {"2127-12-31", (127 << 9) | (12 << 5) | 31},
        {"2128-01-01", 0},
        {"1999-12-31", 0},
        {"2013-13-01", 0},
        {"2013-00-10", 0},
        {"2013-02-29", 0},
        {"2012-02-29", (12 << 9) | (2 << 5) | 29},
        {"2013-04-31", 0},
        {"2013-01-1", 0},
        {"2013-0a-15", 0},
        {"20x3-01-15", 0},
        {"", 0},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(StrToPackedDate(text), expected) << text;
}

TEST(MStructUnixTime, ToTextWithoutZoneShift) {
    EnvGuard tz("TZ");
    // tzset makes the library read the new TZ; the results are still UTC, and the largest 32-bit
    // value gives 2106-02-07 06:28:15.
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    EXPECT_EQ(UnixToStr(0), "1970-01-01 00:00:00");
    EXPECT_EQ(UnixToStr(1167609600), "2007-01-01 00:00:00");
    EXPECT_EQ(UnixToStr(1358245815), "2013-01-15 10:30:15");
    EXPECT_EQ(UnixToStr(0xFFFFFFFF), "2106-02-07 06:28:15");
}

// Records every StatusText call with its panel and ignores progress.
class RecordingSink : public IMainFormSink {
public:
    void StatusText(uint16_t panel, std::string text) override {
        Texts.emplace_back(panel, std::move(text));
    }
    void Progress(uint16_t, int32_t) override {}
    std::vector<std::pair<uint16_t, std::string>> Texts;
};

// Posts reach the sink only while it is set; before and after that they are dropped. Panel 65535
// and empty text pass through unchanged.
TEST(MStructMainFormPosts, GoToTheSinkOnlyWhileOneIsSet) {
    PostToMainForm(3, "nobody listens");
    RecordingSink sink;
    SetMainFormSink(&sink);
    PostToMainForm(3, "Polling host");
    PostToMainForm(65535, "");
    SetMainFormSink(nullptr);
    PostToMainForm(1, "after");
    using Texts = std::vector<std::pair<uint16_t, std::string>>;
    EXPECT_EQ(sink.Texts, (Texts{{3, "Polling host"}, {65535, ""}}));
}

} // namespace

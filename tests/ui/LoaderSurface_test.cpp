/*
 * Drives TfrmLoaderSurface through whole loads and checks the status it sends with LoadFinished,
 * the labels and button it shows, which files land in the local folders, what the cache holds, and
 * whether the built surface survives. The fixture points the global Config at three fresh local
 * folders under a temp root named by process id. It hands the loader a factory that builds
 * TFakeSurface objects and keeps only weak pointers to them, and it puts Config back afterwards.
 * Remote cases start TFtpServerProcess on loopback in a named mode and aim the loader at its port.
 */
#include "LoaderSurface.h"

#include "FtpServerProcess.h"
#include "MStruct.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Upper bound for one load before Load gives up with -1. The stall test waits on it too, so it
// must outlast the one-second low-speed limit set there.
constexpr int WaitLimitMs = 20000;

// A surface stand-in: every line that starts with '[' is a section; a
// section named [BAD] fails; [THROW] throws.
class TFakeSurface : public ISurfaceLoadTarget {
public:
    // Rewinds and clears Sections, so a reused fake only reports the sections of its latest load.
    void BeginLoad(std::string content) override {
        Content = std::move(content);
        Position = 0;
        Sections.clear();
    }
    TSectionResult LoadSection(size_t& position) override {
        while (Position < Content.size()) {
            size_t end = Content.find('\n', Position);
            // end + 1 keeps the newline in the line; a last line without one runs to the end of
            // the content.
            end = end == std::string::npos ? Content.size() : end + 1;
            const std::string line = Content.substr(Position, end - Position);
            Position = end;
            position = Position;
            if (line.empty() || line[0] != '[') continue;
            // Throws before anything is recorded, so a [THROW] line never appears in Sections.
            if (line.rfind("[THROW]", 0) == 0) throw std::runtime_error("bad");
            // Keeps the text up to the first ']', dropping the newline: "[0:U-A.ned]\n" is
            // recorded as "[0:U-A.ned]".
            Sections.push_back(line.substr(0, line.find(']') + 1));
            return line.rfind("[BAD]", 0) == 0 ? TSectionResult::Failed : TSectionResult::Handled;
        }
        position = Position;
        return TSectionResult::NoSection;
    }
    void FinishLoad() override { Finished = true; }
    // Only the content is dropped; Sections, Finished and Attached stay readable after the load.
    void EndLoad() override { Content.clear(); }
    // The loader reparents this widget; the local-load test expects it under the fixture's
    // Container.
    QWidget* Widget() override { return &View; }
    void SetDevice(const std::shared_ptr<TDeviceNodeBase>&) override { Attached = true; }

    std::string Content;
    size_t Position = 0;
    std::vector<std::string> Sections;
    bool Finished = false;
    bool Attached = false;
    QWidget View;
};

// A port on which nobody listens.
uint16_t ClosedPort() {
    // Binding to port 0 lets the kernel pick a free loopback port, which is read back. The socket
    // is closed without ever listening, so a connect there is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// Binary read of the whole file; a file that cannot be opened yields an empty string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class LoaderSurfaceTest : public ::testing::Test {
protected:
    // Config is saved first because every test rewrites it. The root is wiped before use so files
    // left by an earlier run cannot be found by the search. FtpServer is cleared so that no server
    // is asked unless a test sets one.
    void SetUp() override {
        Saved = Config;
        Root = fs::temp_directory_path() / ("loader_test_" + std::to_string(::getpid()));
        fs::remove_all(Root);
        for (const char* dir : {"ned0", "ned1", "ned2", "remote"})
            fs::create_directories(Root / dir);
        Config.NedDirs = {Folder(0), Folder(1), Folder(2)};
        Config.FtpServer.clear();
        Config.FtpUser = "ned";
        Config.FtpPass = "pw";
        Config.FtpDir.clear();
        Script = Root / "ftpserver.py";
        // Each surface built is recorded as a weak pointer, so expired() later tells whether the
        // loader and the cache both let go of it.
        Loader = std::make_unique<TfrmLoaderSurface>(
            [this] {
                auto surface = std::make_shared<TFakeSurface>();
                Built.push_back(surface);
                return surface;
            },
            &Container);
    }

    // The loader is destroyed first, then the cached surfaces, and only then are Config and the
    // folders restored or removed.
    void TearDown() override {
        Loader.reset();
        Cache.Clear();
        Config = Saved;
        fs::remove_all(Root);
    }

    // The trailing slash lets tests build paths by plain concatenation, as in Folder(1) +
    // "Bad.ned".
    std::string Folder(int i) const { return (Root / ("ned" + std::to_string(i))).string() + "/"; }

    void Put(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    // A failed ASSERT here only returns from this helper; the calling test goes on.
    void UseServer(const TFtpServerProcess& server) {
        ASSERT_NE(server.Port, 0);
        Config.FtpServer = "127.0.0.1";
        Loader->FtpLimits.Port = server.Port;
    }

    // Starts the load and waits for its end; the status.
    int Load(const std::string& name) {
        // The spy exists before LoadSurface is called, so a load that ends inside the call is
        // caught. In that case the isEmpty check skips the wait.
        QSignalSpy finished(Loader.get(), &TfrmLoaderSurface::LoadFinished);
        Loader->LoadSurface(name, &Cache, nullptr);
        if (finished.isEmpty() && !finished.wait(WaitLimitMs)) return -1;
        return finished.takeFirst().at(0).toInt();
    }

    QString StatusLabel() const { return Loader->findChild<QLabel*>("nedstatus")->text(); }

    // The tests call this only after a successful load; after a failed one the lock would give
    // null.
    std::shared_ptr<TFakeSurface> Last() const { return Built.back().lock(); }

    std::vector<std::string> Ned0Files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(Folder(0)))
            names.push_back(entry.path().filename().string());
        return names;
    }

    TConfig Saved;
    fs::path Root;
    fs::path Script;
    QWidget Container;
    TSurfaceCache Cache;
    std::vector<std::weak_ptr<TFakeSurface>> Built;
    std::unique_ptr<TfrmLoaderSurface> Loader;
};

TEST_F(LoaderSurfaceTest, HasItsControls) {
    for (const char* name : {"nedname", "nedstatus"})
        EXPECT_TRUE(Loader->findChild<QLabel*>(name)) << name;
    EXPECT_TRUE(Loader->findChild<QProgressBar*>("progress"));
    auto* button = Loader->findChild<QPushButton*>("btnload");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text(), "Load");
    EXPECT_EQ(StatusLabel(), "Checking ftp possibility");
}

// Each case empties all three folders and writes files that name their own folder, then loads
// "U/A.ned", whose slash becomes '-'. An earlier folder wins. Within one folder the exact name
// beats a case-only match, yet a case-only match in folder 0 still beats an exact one in folder 1.
TEST_F(LoaderSurfaceTest, FoundLocallyInFolderOrder) {
    // No server may be asked: one that refuses would end the load otherwise.
    Config.FtpServer = "127.0.0.1";
    Loader->FtpLimits.Port = ClosedPort();
    struct Case {
        std::vector<std::pair<int, std::string>> Files; // folder, file name
        std::string From;                               // the content loaded
    } cases[] = {
        {{{2, "U-A.ned"}}, "2:U-A.ned"},
        {{{1, "U-A.ned"}, {2, "U-A.ned"}}, "1:U-A.ned"},
        {{{0, "u-a.NED"}, {1, "U-A.ned"}}, "0:u-a.NED"},
        {{{0, "u-a.ned"}, {0, "U-A.ned"}}, "0:U-A.ned"},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < 3; ++i) {
            fs::remove_all(Folder(i));
            fs::create_directories(Folder(i));
        }
        for (const auto& [folder, file] : c.Files)
            Put(Folder(folder) + file, "[" + std::to_string(folder) + ":" + file + "]\n");
        SCOPED_TRACE(c.From);
        ASSERT_EQ(Load("U/A.ned"), ssLoaded);
        EXPECT_EQ(Last()->Sections, std::vector<std::string>{"[" + c.From + "]"});
        EXPECT_TRUE(Last()->Finished);
        EXPECT_TRUE(Last()->Attached);
        // The cache lookup uses different letter case and a slash, and still yields this surface.
        EXPECT_EQ(Cache.Find("u/a.NED"), Last());
        EXPECT_EQ(Loader->findChild<QLabel*>("nedname")->text(), "U-A.ned");
        EXPECT_EQ(StatusLabel(), "Loaded success");
        EXPECT_EQ(Last()->View.parentWidget(), &Container);
        // After a successful load the loader hides itself.
        EXPECT_TRUE(Loader->isHidden());
    }
}

TEST_F(LoaderSurfaceTest, FailedLoadsFreeTheSurfaceAndKeepTheLoader) {
    // Bad.ned fails at its second section and Throws.ned throws there; both must count as
    // corrupted.
    Put(Folder(1) + "Bad.ned", "[A]\n[BAD]\n[C]\n");
    Put(Folder(1) + "Throws.ned", "[A]\n[THROW]\n");
    struct Case {
        const char* Name;
        int Status;
        const char* Text;
    } cases[] = {
        {"Bad.ned", ssCorrupted, "Corrupted file"},
        {"Throws.ned", ssCorrupted, "Corrupted file"},
        {"Absent.ned", ssNotFound, "Device file not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Load(c.Name), c.Status);
        EXPECT_EQ(StatusLabel(), c.Text);
        // The latest surface the factory built must have been freed by the loader and the cache.
        EXPECT_TRUE(Built.back().expired());
        EXPECT_FALSE(Cache.Find(c.Name));
        EXPECT_TRUE(Loader->findChild<QPushButton*>("btnload")->isEnabled());
    }
}

TEST_F(LoaderSurfaceTest, FetchedByExactNameAndFoundLocallyAfterwards) {
    // Each name holds a character that must be escaped in an FTP path. PA.ned holds other content,
    // so the Sections check shows that the exact name was fetched.
    const std::vector<std::string> names{"A#1.ned", "Q?x.ned", "P%41.ned", "Sp ace.ned"};
    fs::create_directories(Root / "remote" / "ned");
    for (const std::string& name : names)
        Put(Root / "remote" / "ned" / name, "[" + name + "]\n");
    Put(Root / "remote" / "ned" / "PA.ned", "[decoy]\n");
    Config.FtpDir = "ned";
    {
        TFtpServerProcess server(Script, Root / "remote", "normal");
        UseServer(server);
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            ASSERT_EQ(Load(name), ssLoaded);
            EXPECT_EQ(Last()->Sections, std::vector<std::string>{"[" + name + "]"});
            // Fetched files are stored in the first local folder under the requested name.
            EXPECT_EQ(ReadFile(Folder(0) + name), "[" + name + "]\n");
            EXPECT_EQ(Loader->LocalFileName, Folder(0) + name);
        }
    }
    // Once the server block has ended, only the fetched names may remain in folder 0.
    std::vector<std::string> files = Ned0Files();
    std::sort(files.begin(), files.end());
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected); // no ".part" left
    // The server is gone: the saved file serves the next load.
    EXPECT_EQ(Load("A#1.ned"), ssLoaded);
}

// A unit's name arrives in Latin-1 and is kept as UTF-8: the server is
// asked for the Latin-1 bytes, the file is stored and found again locally
// under the UTF-8 name.
TEST_F(LoaderSurfaceTest, Latin1NameFetchedAndStoredUnderItsUtf8Name) {
    const std::string utf8 = "Z\xC3\xA4hler/2-100101-12AB.ned";
    const std::string stored = "Z\xC3\xA4hler-2-100101-12AB.ned";
    Put(Root / "remote" / "Z\xE4hler-2-100101-12AB.ned", "[LATIN1]\n");
    // A remote file under the UTF-8 name holds different content, so the loaded section shows
    // which name the server was asked for.
    Put(Root / "remote" / stored, "[UTF8]\n");
    {
        TFtpServerProcess server(Script, Root / "remote", "normal");
        UseServer(server);
        ASSERT_EQ(Load(utf8), ssLoaded);
        EXPECT_EQ(Last()->Sections, std::vector<std::string>{"[LATIN1]"});
    }
    EXPECT_EQ(Ned0Files(), std::vector<std::string>{stored});
    EXPECT_EQ(ReadFile(Folder(0) + stored), "[LATIN1]\n");
    // The server was destroyed when its block ended, so this load can only succeed from the stored
    // file.
    EXPECT_EQ(Load(utf8), ssLoaded);
    EXPECT_EQ(Last()->Sections, std::vector<std::string>{"[LATIN1]"});
    EXPECT_NE(Cache.Find(utf8), nullptr);
}

TEST_F(LoaderSurfaceTest, FtpFailuresLeaveNoFile) {
    Put(Root / "remote" / "Unit.ned", std::string(1000, 'x'));
    // Both servers serve every case; each case rewrites the password, the port and the size cap.
    TFtpServerProcess normal(Script, Root / "remote", "normal");
    TFtpServerProcess torn(Script, Root / "remote", "torn");
    struct Case {
        const char* Label;
        uint16_t Port;
        const char* Password;
        const char* Name;
        uint64_t MaxSize;
        int Status;
    } cases[] = {
        {"wrong password", normal.Port, "nope", "Unit.ned", 16u << 20, ssFtpPasswordError},
        {"missing remote file", normal.Port, "pw", "Other.ned", 16u << 20, ssFtpFileNotFound},
        {"torn download", torn.Port, "pw", "Unit.ned", 16u << 20, ssFtpFileNotFound},
        {"above the size cap", normal.Port, "pw", "Unit.ned", 999, ssFtpFileNotFound},
        {"control byte in the name", normal.Port, "pw", "Un\x01it.ned", 16u << 20,
         ssFtpFileNotFound},
        {"nobody listening", ClosedPort(), "pw", "Unit.ned", 16u << 20, ssFtpServerError},
    };
    ASSERT_NE(normal.Port, 0);
    ASSERT_NE(torn.Port, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        Config.FtpServer = "127.0.0.1";
        Config.FtpPass = c.Password;
        Loader->FtpLimits.Port = c.Port;
        // A cap of 999 is one byte below the 1000-byte file. That must fail as file not found, not
        // leave a cut-off copy.
        Loader->FtpLimits.MaxSize = c.MaxSize;
        EXPECT_EQ(Load(c.Name), c.Status);
        // The label's text must match GetStatusText for the same status code.
        EXPECT_EQ(StatusLabel().toStdString(), GetStatusText(static_cast<uint8_t>(c.Status)));
        EXPECT_TRUE(Ned0Files().empty());
        EXPECT_TRUE(Built.back().expired());
    }
}

TEST_F(LoaderSurfaceTest, StalledServerTimesOutWhileTheWindowStaysResponsive) {
    Put(Root / "remote" / "Unit.ned", "[A]\n");
    TFtpServerProcess server(Script, Root / "remote", "stall");
    UseServer(server);
    // With a one-second low-speed limit, the stalling server aborts the transfer after about a
    // second instead of hanging.
    Loader->FtpLimits.LowSpeedSeconds = 1;

    int ticks = 0;
    QTimer other;
    QObject::connect(&other, &QTimer::timeout, [&] { ++ticks; });
    // This 10 ms timer counts event-loop turns while the download runs.
    other.start(10);
    QSignalSpy finished(Loader.get(), &TfrmLoaderSurface::LoadFinished);
    Loader->LoadSurface("Unit.ned", &Cache, nullptr);
    // LoadSurface has returned while the download still runs: the button is disabled and the label
    // shows the download.
    EXPECT_TRUE(Loader->Loading());
    EXPECT_FALSE(Loader->findChild<QPushButton*>("btnload")->isEnabled());
    EXPECT_EQ(StatusLabel(), "Downloading file from ftp server");
    ASSERT_TRUE(finished.wait(WaitLimitMs));

    EXPECT_EQ(finished.takeFirst().at(0).toInt(), ssFtpFileNotFound);
    // The event loop went on serving other work during the second of stall.
    EXPECT_GE(ticks, 20);
    EXPECT_TRUE(Ned0Files().empty());
    EXPECT_TRUE(Loader->findChild<QPushButton*>("btnload")->isEnabled());
}

TEST_F(LoaderSurfaceTest, ANewLoadEndsARunningDownload) {
    Put(Root / "remote" / "Unit.ned", "[A]\n");
    Put(Folder(2) + "Local.ned", "[L]\n");
    TFtpServerProcess server(Script, Root / "remote", "stall");
    UseServer(server);
    QSignalSpy finished(Loader.get(), &TfrmLoaderSurface::LoadFinished);
    // The first load stalls on the server; the second load must end it.
    Loader->LoadSurface("Unit.ned", &Cache, nullptr);
    ASSERT_TRUE(Loader->Loading());
    Loader->LoadSurface("Local.ned", &Cache, nullptr);
    // Exactly one LoadFinished, already sent without waiting, and it reports the local load; the
    // abandoned download sends none of its own.
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished.takeFirst().at(0).toInt(), ssLoaded);
    EXPECT_FALSE(Loader->Loading());
    EXPECT_EQ(Ned0Files(), std::vector<std::string>{});
}

TEST_F(LoaderSurfaceTest, LoadButtonRepeatsTheLoad) {
    // The first attempt finds nothing; the file is then put where the search looks, under its
    // slash-replaced name.
    EXPECT_EQ(Load("Later/One.ned"), ssNotFound);
    Put(Folder(1) + "Later-One.ned", "[X]\n");
    QSignalSpy finished(Loader.get(), &TfrmLoaderSurface::LoadFinished);
    // The click repeats the remembered name, and the load ends before the click returns.
    Loader->findChild<QPushButton*>("btnload")->click();
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished.takeFirst().at(0).toInt(), ssLoaded);
    EXPECT_TRUE(Cache.Find("Later/One.ned"));
}

} // namespace

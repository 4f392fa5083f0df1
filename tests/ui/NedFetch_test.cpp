#include "NedFetch.h"

#include "FtpServerProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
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
        {"", "Unit-100101-12AB.ned", "%2F/Unit-100101-12AB.ned"},
        {"ned", "A#1.ned", "ned/A%231.ned"},
        {"ned/sub/", "Q?x.ned", "ned/sub/Q%3Fx.ned"},
        {"/abs//ned", "P%41 b.ned", "%2F/abs/ned/P%2541%20b.ned"},
        {"my dir", "x\\y.ned", "my%20dir/x%5Cy.ned"},
        {"", "caf\xE9~.ned", "%2F/caf%E9~.ned"},
        // The program's names are UTF-8; the server is asked for the
        // Latin-1 bytes a unit gives, '?' outside Latin-1.
        {"", "Z\xC3\xBCrich-2.ned", "%2F/Z%FCrich-2.ned"},
        {"ned", "\xC3\x80\xC3\xBF \xE2\x82\xAC.ned", "ned/%C0%FF%20%3F.ned"},
        // The folder is the operator's own text and goes out byte for byte.
        {"Ger\xC3\xA4te/\xE9", "a.ned", "Ger%C3%A4te/%E9/a.ned"},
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

// Downloads against servers on loopback, driven step by step as the
// loader's timer drives them.
class NedDownloadTest : public ::testing::Test {
protected:
    static constexpr auto StepLimit = std::chrono::seconds(20);

    void SetUp() override {
        Root = fs::temp_directory_path() / ("neddownload_" + std::to_string(::getpid()));
        fs::remove_all(Root);
        fs::create_directories(Root / "served" / "home" / "ned");
        fs::create_directories(Root / "served" / "ned");
        fs::create_directories(Root / "local");
    }
    void TearDown() override { fs::remove_all(Root); }

    void Put(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string Local() const { return (Root / "local" / "Unit.ned").string(); }
    std::vector<std::string> LocalFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(Root / "local"))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // Runs the download to its end; between steps, tick runs (a test's own
    // server). -1 when it did not end in time.
    int Fetch(TFtpDownload& download, const TFtpRequest& request,
              const std::function<void()>& tick = {}) {
        SurfaceStatus status = download.Start(request);
        const auto limit = std::chrono::steady_clock::now() + StepLimit;
        while (status == ssDownloading) {
            if (std::chrono::steady_clock::now() > limit) return -1;
            if (tick) tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            status = download.Step();
        }
        return status;
    }

    TFtpRequest Request(uint16_t port, std::string_view dir) const {
        TFtpRequest request{"127.0.0.1", "ned", "pw", *EncodeFtpPath(dir, "Unit.ned"), Local(), {}};
        request.Limits.Port = port;
        return request;
    }

    fs::path Root;
};

// The user stands in "home" after login: an empty FtpDir asks for "/Unit.ned"
// from the server's root, a relative one starts at the login folder.
TEST_F(NedDownloadTest, EmptyOrAbsoluteFolderStartsAtTheServersRoot) {
    Put(Root / "served" / "Unit.ned", "root");
    Put(Root / "served" / "home" / "Unit.ned", "home");
    Put(Root / "served" / "ned" / "Unit.ned", "root ned");
    Put(Root / "served" / "home" / "ned" / "Unit.ned", "home ned");
    TFtpServerProcess server(Root / "ftpserver.py", Root / "served", "normal", "home");
    ASSERT_NE(server.Port, 0);
    const std::pair<const char*, const char*> cases[] = {
        {"", "root"},
        {"/", "root"},
        {"/ned", "root ned"},
        {"ned", "home ned"},
    };
    for (auto [dir, content] : cases) {
        SCOPED_TRACE(dir);
        fs::remove(Local());
        TFtpDownload download;
        ASSERT_EQ(Fetch(download, Request(server.Port, dir)), int{ssDownloaded});
        std::ifstream in(Local(), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    }
}

// A unit named in Latin-1: the server is asked for the name's Latin-1 bytes,
// not for its UTF-8 form.
TEST_F(NedDownloadTest, ServerIsAskedForTheLatin1Name) {
    const std::string latin1 = "Z\xFCrich-100101-12AB.ned";
    const std::string utf8 = "Z\xC3\xBCrich-100101-12AB.ned";
    Put(Root / "served" / latin1, "latin-1 name");
    Put(Root / "served" / utf8, "utf-8 name");
    TFtpServerProcess server(Root / "ftpserver.py", Root / "served", "normal");
    ASSERT_NE(server.Port, 0);
    TFtpRequest request = Request(server.Port, "");
    request.Path = *EncodeFtpPath("", utf8);
    TFtpDownload download;
    ASSERT_EQ(Fetch(download, request), int{ssDownloaded});
    std::ifstream in(Local(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "latin-1 name");
}

// The server refuses a user name it does not know at USER and a wrong
// password at PASS; each has its own status.
TEST_F(NedDownloadTest, RefusedUserNameAndRefusedPasswordAreToldApart) {
    Put(Root / "served" / "Unit.ned", "unit");
    TFtpServerProcess server(Root / "ftpserver.py", Root / "served", "normal");
    ASSERT_NE(server.Port, 0);
    const struct {
        const char* User;
        const char* Password;
        int Status;
        std::string_view Text;
    } cases[] = {
        {"nobody", "pw", ssFtpUserError, "Ftp username error"},
        {"nobody", "nope", ssFtpUserError, "Ftp username error"},
        {"ned", "nope", ssFtpPasswordError, "Ftp password error"},
        {"ned", "pw", ssDownloaded, "File downloaded success"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.User) + "/" + c.Password);
        fs::remove(Local());
        TFtpRequest request = Request(server.Port, "");
        request.User = c.User;
        request.Password = c.Password;
        TFtpDownload download;
        const int status = Fetch(download, request);
        EXPECT_EQ(status, c.Status);
        EXPECT_EQ(GetStatusText(static_cast<uint8_t>(status)), c.Text);
        EXPECT_EQ(fs::exists(Local()), c.Status == ssDownloaded);
        EXPECT_FALSE(fs::exists(Local() + ".part"));
    }
}

// A server name that does not resolve is an unreachable server. A label
// longer than 63 characters is refused by the resolver itself, so no query
// leaves the machine.
TEST_F(NedDownloadTest, ServerNameThatDoesNotResolveIsAServerError) {
    TFtpRequest request = Request(21, "");
    request.Server = std::string(64, 'a') + ".invalid";
    TFtpDownload download;
    const int status = Fetch(download, request);
    EXPECT_EQ(status, int{ssFtpServerError});
    EXPECT_EQ(GetStatusText(static_cast<uint8_t>(status)), std::string_view("Ftp server error"));
    EXPECT_TRUE(LocalFiles().empty());
}

// A loopback listener that takes connections and, at most, greets them.
class TMuteFtpServer {
public:
    explicit TMuteFtpServer(std::string greeting) : Greeting(std::move(greeting)) {
        Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
            ::listen(Fd, 4) != 0 || ::getsockname(Fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            return;
        Port = ntohs(sa.sin_port);
    }
    ~TMuteFtpServer() {
        for (int fd : Accepted)
            ::close(fd);
        if (Fd >= 0) ::close(Fd);
    }
    TMuteFtpServer(const TMuteFtpServer&) = delete;
    TMuteFtpServer& operator=(const TMuteFtpServer&) = delete;

    // Accepts what is waiting and sends the greeting; reads nothing.
    void Tick() {
        for (int fd; (fd = ::accept4(Fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            Accepted.push_back(fd);
            if (!Greeting.empty()) (void)!::write(fd, Greeting.data(), Greeting.size());
        }
    }

    uint16_t Port = 0;
    std::vector<int> Accepted;

private:
    std::string Greeting;
    int Fd = -1;
};

// Taking the connection is not answering: without a greeting or a login
// reply within the connect time-out the server counts as unreachable.
TEST_F(NedDownloadTest, ServerThatNeverGreetsOrLogsInIsUnreachable) {
    const std::pair<const char*, const char*> cases[] = {
        {"never greets", ""},
        {"greets, never answers the login", "220 Ready.\r\n"},
    };
    for (auto [label, greeting] : cases) {
        SCOPED_TRACE(label);
        TMuteFtpServer server(greeting);
        ASSERT_NE(server.Port, 0);
        TFtpRequest request = Request(server.Port, "");
        request.Limits.ConnectTimeoutMs = 300;
        TFtpDownload download;
        EXPECT_EQ(Fetch(download, request, [&] { server.Tick(); }), int{ssFtpServerError});
        EXPECT_EQ(server.Accepted.size(), 1u);
        EXPECT_TRUE(LocalFiles().empty());
    }
}

} // namespace

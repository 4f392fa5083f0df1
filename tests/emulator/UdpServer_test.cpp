#include "Folders.h"
#include "Settings.h"
#include "UdpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A server started against a settings file in a temporary data folder; its
// log goes to a file in the program folder.
class UdpServerStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vessik-server-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        Root = pattern;
        if (const char* old = std::getenv("XDG_DATA_HOME")) OldDataHome = old;
        setenv("XDG_DATA_HOME", Root.c_str(), 1);
        LoadSettings();
        LogName = "vessik-server-" + std::to_string(getpid()) + ".log";
    }
    void TearDown() override {
        FreeSettings();
        if (OldDataHome)
            setenv("XDG_DATA_HOME", OldDataHome->c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        fs::remove(platform::ProgramDir() + LogName);
        fs::remove_all(Root);
    }

    void WriteIni(const std::string& text) {
        std::ofstream(Settings().DataFolder + "vessik.ini")
            << "[Settings]\nLogFile=" << LogName << "\n"
            << text;
    }
    std::string Log() const {
        std::ifstream in(platform::ProgramDir() + LogName, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string Root;
    std::optional<std::string> OldDataHome;
    std::string LogName;
};

uint8_t LoginResultFor(CUdpServer& server, const std::string& user, const std::string& password) {
    std::vector<uint8_t> d{0, 1, 2, 3, 4, 0};
    d.insert(d.end(), user.begin(), user.end());
    d.push_back(0);
    d.insert(d.end(), password.begin(), password.end());
    d.push_back(0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(3000);
    from.sin_addr.s_addr = htonl(0x7F000001);
    server.HandleControl(d.data(), d.size(), from);
    RRItem* item = server.Pop();
    if (!item) return 0xFF;
    const uint8_t result = item->Data[4];
    server.TakeRequest(item);
    return result;
}

TEST_F(UdpServerStartTest, StartTakesTheSettingsFileAndKeepsPasswordsOutOfTheLog) {
    WriteIni("BaudRate=9600\nBindAddress=0.0.0.0\n"
             "[Ports]\nCOM3\nCOM5\n"
             "[Accounts]\nadmin=s3cretAdm1n\n");
    CUdpServer server;
    ASSERT_EQ(server.Start(""), 1);
    EXPECT_EQ(server.GetIniPath(), Settings().DataFolder + "vessik.ini");
    EXPECT_EQ(server.GetPortNames(), (std::vector<std::string>{"COM3", "COM5"}));
    EXPECT_EQ(server.GetBaudRate(), 9600);
    EXPECT_EQ(server.GetBindAddress().s_addr, htonl(INADDR_ANY));

    EXPECT_EQ(LoginResultFor(server, "admin", "s3cretAdm1n"), 0);
    EXPECT_EQ(LoginResultFor(server, "viewer", std::string(BuiltInAccounts[4].Password)), 0)
        << "accounts the file does not name keep their built-in password";
    EXPECT_EQ(LoginResultFor(server, "operator", "s3cretAdm1n"), 3);
    EXPECT_EQ(server.Stop(), 1);

    const std::string log = Log();
    EXPECT_TRUE(log.ends_with("\n\nLog surface closed")) << log;
    EXPECT_EQ(log.find("s3cretAdm1n"), std::string::npos);
}

TEST_F(UdpServerStartTest, DefaultBindAddressIsLoopbackAndABadOneFailsTheStart) {
    WriteIni("");
    {
        CUdpServer server;
        ASSERT_EQ(server.Start(""), 1);
        EXPECT_EQ(server.GetBindAddress().s_addr, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(server.GetBaudRate(), 57600);
        EXPECT_TRUE(server.GetPortNames().empty());
        server.Stop();
    }
    WriteIni("BindAddress=localhost\n");
    CUdpServer server;
    EXPECT_EQ(server.Start(""), 0);
    EXPECT_TRUE(Log().ends_with("\n\tBind udp port Socket error: 22")) << Log();
    EXPECT_EQ(server.Stop(), 1);
}

} // namespace

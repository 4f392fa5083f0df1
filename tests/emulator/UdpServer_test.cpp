/*
 * Drives the UDP server from two sides. UdpServerStartTest starts a real server on a leased
 * loopback address against a settings file in a temporary data home, talks to it through
 * UdpClient, and reads the log it writes into the program folder. Those tests cover logins,
 * relayed records, malformed input, descriptors, threads and a hung-up serial line. UdpRelayTest
 * calls HandleRecords, HandleControl, Push and NextAnswer by hand, with HoldingHandler objects
 * mapped to ports 2 and 7, so queuing and packing are checked without the server's thread. The
 * free helpers build and parse the datagrams both sides use.
 */
#include "EventRing.h"
#include "Folders.h"
#include "Log.h"
#include "Manager.h"
#include "Settings.h"
#include "UdpServer.h"

#include "LoopbackLease.h"
#include "UnitRack.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

sockaddr_in Address(const std::string& address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// Appends the low `bytes` bytes of value, least significant first: 0x04030201 with 4 gives 01 02
// 03 04.
void PutLE(Bytes& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Reads a little-endian 16-bit word; the caller must leave two bytes from `at` onward.
uint16_t LE16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One RRO record: header words and the frame.
Bytes Record(uint16_t word1, const Bytes& frame, int lengthField = -1) {
    Bytes record;
    // A negative lengthField writes the true length, the frame plus the four header bytes; tests
    // pass 0 or 200 to forge a record whose length word does not match what follows.
    const uint32_t length = lengthField >= 0 ? static_cast<uint32_t>(lengthField)
                                             : static_cast<uint32_t>(frame.size() + 4);
    PutLE(record, length, 2);
    PutLE(record, word1, 2);
    record.insert(record.end(), frame.begin(), frame.end());
    return record;
}

Bytes Datagram(std::initializer_list<Bytes> records) {
    // Every record datagram starts with the type byte 1; login datagrams, built below, start with
    // 0.
    Bytes datagram{1};
    for (const Bytes& record : records)
        datagram.insert(datagram.end(), record.begin(), record.end());
    return datagram;
}

Bytes ManagerFrame(uint8_t sequence, uint8_t command, const Bytes& payload) {
    // A zero byte, the sequence, the command and a one-byte payload length, then the payload.
    Bytes frame{0, sequence, command, static_cast<uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

Bytes LoginDatagram(uint32_t tag, const std::string& user, const std::string& password) {
    // Type byte 0, the four-byte tag little-endian, a zero byte, then the user and the password,
    // each ending in a zero byte; the reply echoes the tag in bytes 1 to 4.
    Bytes d{0};
    PutLE(d, tag, 4);
    d.push_back(0);
    d.insert(d.end(), user.begin(), user.end());
    d.push_back(0);
    d.insert(d.end(), password.begin(), password.end());
    d.push_back(0);
    return d;
}

struct AnswerRecord {
    uint16_t Length = 0;
    uint8_t Status = 0;
    uint16_t Word1 = 0;
    Bytes Frame;
};

std::vector<AnswerRecord> Records(const Bytes& datagram) {
    std::vector<AnswerRecord> records;
    // Starts after the leading type byte of the answer datagram.
    size_t at = 1;
    while (at + 4 <= datagram.size()) {
        AnswerRecord r;
        const uint16_t word0 = LE16(datagram, at);
        // The first word packs a 10-bit length with the status above it: 0x0404 gives length 4 and
        // status 1.
        r.Length = word0 & 0x3FF;
        r.Status = static_cast<uint8_t>(word0 >> 10);
        r.Word1 = LE16(datagram, at + 2);
        // A length under 4 or one running past the end stops the walk, so a zero length cannot
        // loop forever and a cut record is never read.
        if (r.Length < 4 || at + r.Length > datagram.size()) break;
        r.Frame.assign(datagram.begin() + static_cast<ptrdiff_t>(at + 4),
                       datagram.begin() + static_cast<ptrdiff_t>(at + r.Length));
        records.push_back(r);
        at += r.Length;
    }
    return records;
}

// A UDP client on loopback.
class UdpClient {
public:
    // Port 0 lets the system pick a free port on the given address, so each client is a distinct
    // peer to the server.
    explicit UdpClient(const std::string& address = "127.0.0.1") {
        Socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in local = Address(address, 0);
        bind(Socket, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    }
    ~UdpClient() { close(Socket); }
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    void Send(const Bytes& datagram, const std::string& server) {
        const sockaddr_in to = Address(server, CUdpServer::ServerPort);
        ASSERT_EQ(sendto(Socket, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(datagram.size()));
    }
    // Waits up to timeoutMs for one datagram; a timeout or a failed recv gives nullopt.
    std::optional<Bytes> Receive(int timeoutMs = 5000) {
        pollfd p{Socket, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return std::nullopt;
        Bytes buffer(2048);
        const ssize_t n = recv(Socket, buffer.data(), buffer.size(), 0);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<size_t>(n));
        return buffer;
    }

private:
    int Socket = -1;
};

// A server started against a settings file in a temporary data folder; its
// log goes to a file in the program folder.
class UdpServerStartTest : public ::testing::Test {
protected:
    // Here the data home is Root itself, and LoadSettings runs in SetUp so that
    // Settings().DataFolder exists before WriteIni. The process id in the log name keeps parallel
    // test processes from sharing one log file.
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
        // The log lives in the program folder, outside Root, so it is removed on its own.
        fs::remove(platform::ProgramDir() + LogName);
        fs::remove_all(Root);
    }

    // Every test that runs a server binds its own loopback address, so that
    // the tests, and copies of them, can run side by side.
    const std::string& Loopback(int n) {
        // A lease is made on first use and kept in Leases for the rest of the test, so repeated
        // calls with the same n return the same address.
        auto& lease = Leases[n];
        if (!lease) lease = std::make_unique<LoopbackLease>(n);
        return lease->Get();
    }
    // Every file opens with [Settings] and the LogFile line, so the text given may go on with more
    // [Settings] keys before opening other sections.
    void WriteIni(const std::string& text) {
        std::ofstream(Settings().DataFolder + "vessik.ini")
            << "[Settings]\nLogFile=" << LogName << "\n"
            << text;
    }
    std::string Log() const { return ReadText(platform::ProgramDir() + LogName); }

    std::string Root;
    std::optional<std::string> OldDataHome;
    std::string LogName;
    std::map<int, std::unique_ptr<LoopbackLease>> Leases;
};

// The result of a login over UDP; 0xFF when no reply came.
uint8_t LoginResultFor(const std::string& server, const std::string& user,
                       const std::string& password) {
    // Each call uses a new client, so it reads only the reply to its own login. Byte 5 of that
    // reply is the result, 0 for accepted and 3 for a wrong password in these tests.
    UdpClient client;
    client.Send(LoginDatagram(0x04030201, user, password), server);
    const auto reply = client.Receive();
    return reply && reply->size() >= 6 ? (*reply)[5] : 0xFF;
}

TEST_F(UdpServerStartTest, StartTakesTheSettingsFileAndKeepsPasswordsOutOfTheLog) {
    // Start with an empty path reads vessik.ini from the data folder. Then admin takes the file's
    // password, viewer keeps its built-in one, and operator refuses admin's password with 3.
    WriteIni("BaudRate=9600\nBindAddress=" + Loopback(151) +
             "\n"
             "[Ports]\nCOM3\nCOM5\n"
             "[Accounts]\nadmin=s3cretAdm1n\n");
    CUdpServer server;
    ASSERT_EQ(server.Start(""), 1);
    EXPECT_EQ(server.GetIniPath(), Settings().DataFolder + "vessik.ini");
    EXPECT_EQ(server.GetPortNames(), (std::vector<std::string>{"COM3", "COM5"}));
    EXPECT_EQ(server.GetBaudRate(), 9600);
    EXPECT_EQ(server.GetBindAddress().s_addr, Address(Loopback(151), 0).sin_addr.s_addr);

    EXPECT_EQ(LoginResultFor(Loopback(151), "admin", "s3cretAdm1n"), 0);
    EXPECT_EQ(LoginResultFor(Loopback(151), "viewer", std::string(BuiltInAccounts[4].Password)), 0)
        << "accounts the file does not name keep their built-in password";
    EXPECT_EQ(LoginResultFor(Loopback(151), "operator", "s3cretAdm1n"), 3);
    EXPECT_EQ(server.Stop(), 1);

    const std::string log = Log();
    // The log must end with the close line and must never hold the password.
    EXPECT_TRUE(log.ends_with("\n\nLog surface closed")) << log;
    EXPECT_EQ(log.find("s3cretAdm1n"), std::string::npos);
}

// Account values are read as UTF-8 and compared as Latin-1; one with a
// character outside Latin-1 is named in the log, its value never, and lets
// no login in.
TEST_F(UdpServerStartTest, AccountValuesOutsideLatin1AreLoggedByAccountAndLetNoLoginIn) {
    const std::string server = Loopback(165);
    WriteIni("BindAddress=" + server +
             "\n"
             "[Accounts]\noperator=z\xC5\x82oty\nviewer=k\xC3\xA4se\n");
    CUdpServer udp;
    ASSERT_EQ(udp.Start(""), 1);
    EXPECT_EQ(LoginResultFor(server, "viewer", "k\xE4se"), 0);
    // The raw file bytes, a form with the character replaced, and an empty password are all
    // refused with 3.
    for (const char* password : {"z\xC5\x82oty", "z?oty", ""}) {
        EXPECT_EQ(LoginResultFor(server, "operator", password), 3)
            << testing::PrintToString(password);
    }
    EXPECT_EQ(udp.Stop(), 1);

    const std::string log = Log();
    EXPECT_NE(log.find("\nConfig file: " + Settings().DataFolder +
                       "vessik.ini"
                       "\nAccount operator password has a character outside Latin-1. NO LOGIN"
                       "\n\nStart port handler(s)"),
              std::string::npos)
        << log;
    // viewer's value converts cleanly, so the log never mentions that account.
    EXPECT_EQ(log.find("viewer"), std::string::npos) << log;
    EXPECT_EQ(log.find("\xC5\x82"), std::string::npos) << log;
    EXPECT_EQ(log.find("z?"), std::string::npos) << log;
}

// A login carries 12 password bytes: a longer value keeps its first 12, and
// the log names its account, never the value. The length is that of the
// Latin-1 bytes, whichever encoding the file was saved in.
TEST_F(UdpServerStartTest, AccountValuesLongerThan12BytesAreLoggedByAccountAndKeepTheirFirst12) {
    const std::string server = Loopback(166);
    WriteIni("BindAddress=" + server +
             "\n"
             "[Accounts]\n"
             "admin=Adm1nPassw0rd-Tail\n"
             "_mnguser@cmng=\xE4\xE4\xE4\xE4\xE4\xE4\xE4\xE4\xE4\xE4\xE4\xE4\xE4\n"
             "viewer=k\xC3\xA4sek\xC3\xA4sek\xC3\xA4se\n"
             "operator=z\xC5\x82otyz\xC5\x82otyz\xC5\x82oty\n");
    CUdpServer udp;
    ASSERT_EQ(udp.Start(""), 1);
    // admin's 21-byte value counts only as its first 12, and the 13 Latin-1 bytes of the next
    // account likewise. viewer's 15 file bytes become 12 Latin-1 bytes, so that value is whole and
    // is never logged.
    EXPECT_EQ(LoginResultFor(server, "admin", "Adm1nPassw0r"), 0);
    EXPECT_EQ(LoginResultFor(server, "_mnguser@cmng", std::string(12, '\xE4')), 0);
    EXPECT_EQ(LoginResultFor(server, "viewer", "k\xE4sek\xE4sek\xE4se"), 0);
    EXPECT_EQ(udp.Stop(), 1);

    const std::string log = Log();
    EXPECT_NE(log.find("\nConfig file: " + Settings().DataFolder +
                       "vessik.ini"
                       "\nAccount operator password has a character outside Latin-1. NO LOGIN"
                       "\nAccount _mnguser@cmng password is longer than 12 characters; only the "
                       "first 12 count"
                       "\nAccount admin password is longer than 12 characters; only the first 12 "
                       "count"
                       "\n\nStart port handler(s)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("viewer"), std::string::npos) << log;
    EXPECT_EQ(log.find("Adm1n"), std::string::npos) << log;
    EXPECT_EQ(log.find("\xE4\xE4"), std::string::npos) << log;
}

TEST_F(UdpServerStartTest, ABadBindAddressFailsTheStartAtTheBindStep) {
    // localhost is a name, not a numeric address, so the bind fails with errno 22 and Start
    // returns 0; Stop still returns 1 and closes the socket.
    WriteIni("BindAddress=localhost\n");
    CUdpServer server;
    EXPECT_EQ(server.Start(""), 0);
    EXPECT_TRUE(Log().ends_with("\n\tCreate socket SUCCESS\n\tBind udp port Socket error: 22"))
        << Log();
    EXPECT_EQ(server.Stop(), 1);
    EXPECT_TRUE(Log().ends_with("\n\tClose socket\n\nLog surface closed")) << Log();
}

TEST_F(UdpServerStartTest, AnAddressInUseFailsTheStart) {
    WriteIni("BindAddress=" + Loopback(152) + "\n");
    // Another socket already holds the server port on this address, so the server's own bind fails
    // with EADDRINUSE.
    const int taken = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in address = Address(Loopback(152), CUdpServer::ServerPort);
    ASSERT_EQ(bind(taken, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    CUdpServer server;
    EXPECT_EQ(server.Start(""), 0);
    EXPECT_TRUE(Log().ends_with("\n\tBind udp port Socket error: " + std::to_string(EADDRINUSE)))
        << Log();
    server.Stop();
    close(taken);
}

TEST_F(UdpServerStartTest, StartAndStopWriteTheirStepsInOrder) {
    // A port path that does not exist fails its open with errno 2 and leaves the manager with no
    // line managers, yet Start still succeeds.
    WriteIni("BindAddress=" + Loopback(153) + "\n[Ports]\n/nonexistent/tty\n");
    CUdpServer server;
    ASSERT_EQ(server.Start(""), 1);
    EXPECT_EQ(server.GetPortNames(), std::vector<std::string>{"/nonexistent/tty"});
    ASSERT_NE(server.GetManager(), nullptr);
    EXPECT_TRUE(server.GetManager()->GetLineManagers().empty());
    server.Stop();
    // The device manager and the udp handler log the same thread steps, so one string serves both;
    // the stop steps are shared the same way.
    const std::string thread = "\n\tCreate queue event SUCCESS"
                               "\n\tCreate queue mutex SUCCESS"
                               "\n\tCreate quit event SUCCESS"
                               "\n\tStart thread SUCCESS";
    const std::string stop = "\n\tStop thread SUCCESS(0)"
                             "\n\tDelete quit event SUCCESS"
                             "\n\tDelete queue mutex SUCCESS"
                             "\n\tDelete queue event SUCCESS";
    // The whole log is compared, so any added, missing or reordered step fails the test. The stop
    // tears down the udp handler before the device manager, the reverse of the start.
    EXPECT_EQ(Log(), "Log surface inited"
                     "\n\n----- Start Management Server -----"
                     "\nConfig file: " +
                         Settings().DataFolder +
                         "vessik.ini"
                         "\n\nStart port handler(s)"
                         "\n\tOpen port /nonexistent/tty Error: 2"
                         "\n\nStart device manager(aka Zelk)" +
                         thread +
                         "\n"
                         "\nInit Windows Socket"
                         "\n\tCreate receive event SUCCESS"
                         "\n\tCreate send event SUCCESS"
                         "\n\tCreate socket SUCCESS"
                         "\n\tBind udp port "
                         "\n\nCreate udp handler" +
                         thread +
                         "\n\n----- Run Management Server -----"
                         "\n\n----- Stop Management Server -----"
                         "\nStop udp handler" +
                         stop + "\nStop device manager" + stop +
                         "\n\nStop port handler(s)"
                         "\n\nClean Windows Socket"
                         "\n\tDelete receive event"
                         "\n\tDelete send event"
                         "\n\tClose socket"
                         "\n\nLog surface closed");
}

TEST_F(UdpServerStartTest, ClientsLogInAndReachTheManagerOverUdp) {
    const std::string server = Loopback(154);
    WriteIni("BindAddress=" + server + "\n");
    CUdpServer udp;
    ASSERT_EQ(udp.Start(""), 1);
    UdpClient client;

    client.Send(LoginDatagram(0x44332211, "viewer", std::string(BuiltInAccounts[4].Password)),
                server);
    auto reply = client.Receive();
    ASSERT_TRUE(reply);
    // The tag 0x44332211 is echoed little-endian in bytes 1 to 4, and byte 5 is 0, the accepted
    // result.
    EXPECT_EQ(*reply, (Bytes{0, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0x08}));

    // Second word 0x2F: port 7 in the low three bits, with the other bits coming back unchanged in
    // the answer.
    client.Send(Datagram({Record(0x0028 | 7, ManagerFrame(0x70, 'O', {}))}), server);
    reply = client.Receive();
    ASSERT_TRUE(reply);
    const auto records = Records(*reply);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Status, 0);
    EXPECT_EQ(records[0].Word1, 0x0028 | 7);
    const auto& identity = udp.GetManager()->Identity();
    Bytes frame{0x70, 0, 47};
    frame.insert(frame.end(), identity.begin(), identity.end());
    EXPECT_EQ(records[0].Frame, frame);
    // 55 bytes are the type byte plus one record of 54. Its 50-byte frame leaves 47 for the
    // identity, the same number the frame's third byte carries.
    EXPECT_EQ(reply->size(), 1u + 4u + 50u);

    // The login went into the manager's ring, after the start-up event.
    const vessik::EventChunk chunk = udp.GetManager()->Ring().ReadEvents(75);
    vessik::TEventFrame event;
    ASSERT_TRUE(vessik::ParseEventFrame(chunk.Bytes.data(), chunk.Count, event));
    EXPECT_EQ(event.Code, 0x8004);

    // A frame the manager does not take comes back with status 1 and no data.
    client.Send(Datagram({Record(0x0030 | 7, {0x05, 0x70, 'O', 0})}), server);
    reply = client.Receive();
    ASSERT_TRUE(reply);
    // Type byte 1 and one bare record: word 0x0404 gives length 4 and status 1, and 0x0037 is the
    // request's own second word.
    EXPECT_EQ(*reply, (Bytes{1, 4, 4, 0x37, 0}));
    udp.Stop();
}

TEST_F(UdpServerStartTest, EightRecordsComeBackWithinTheDatagramLimit) {
    const std::string server = Loopback(155);
    WriteIni("BindAddress=" + server + "\n");
    CUdpServer udp;
    ASSERT_EQ(udp.Start(""), 1);
    // Twenty 46-byte events go into the manager's ring before the eight 'A' requests, whose
    // answers are each expected to be 4 + 3 + 255 = 262 bytes.
    for (int i = 0; i < 20; ++i) {
        const Bytes data(46, static_cast<uint8_t>(i + 1));
        udp.GetManager()->Ring().AddEvent(data.data(), 9, data.size(), false);
    }
    Bytes datagram{1};
    for (uint16_t i = 0; i < 8; ++i) {
        const Bytes record = Record(static_cast<uint16_t>((i + 1) * 8 | 7),
                                    ManagerFrame(static_cast<uint8_t>(i << 4), 'A', {0, 0, 0, 0}));
        datagram.insert(datagram.end(), record.begin(), record.end());
    }
    UdpClient client;
    client.Send(datagram, server);
    // Eight 262-byte records, 2096 bytes, cannot share one datagram, so answers are gathered
    // across datagrams until all eight arrive, each datagram checked against the limit.
    std::vector<AnswerRecord> answers;
    while (answers.size() < 8) {
        const auto reply = client.Receive();
        ASSERT_TRUE(reply) << answers.size() << " answers came";
        EXPECT_LE(reply->size(), CUdpServer::MaxAnswerDatagram);
        for (const AnswerRecord& r : Records(*reply))
            answers.push_back(r);
    }
    // Answers keep the order of the requests.
    for (uint16_t i = 0; i < 8; ++i) {
        EXPECT_EQ(answers[i].Word1, (i + 1) * 8 | 7);
        EXPECT_EQ(answers[i].Length, 4 + 3 + 255);
        EXPECT_EQ(answers[i].Frame[0], i << 4);
    }
    udp.Stop();
}

TEST_F(UdpServerStartTest, MalformedDatagramsAreLoggedAndGetNoReply) {
    const std::string server = Loopback(156);
    WriteIni("BindAddress=" + server + "\n");
    CUdpServer udp;
    ASSERT_EQ(udp.Start(""), 1);
    UdpClient client;
    const Bytes identity = ManagerFrame(0x10, 'O', {});
    // In order: an empty datagram, one of unknown type 7, one whose record claims 11 bytes when 6
    // follow, a record with length word 0, one for port 5, and one for port 3, which no [Ports]
    // line opened. Each is logged and none is answered.
    client.Send({}, server);
    client.Send({7, 1, 2, 3}, server);
    client.Send({1, 11, 0, 7, 0, 0, 0}, server);
    client.Send(Datagram({Record(0x0017, identity, 0)}), server);
    client.Send(Datagram({Record(0x0015, identity)}), server);
    client.Send(Datagram({Record(0x0013, identity)}), server);
    // Records before a broken one are relayed; the rest is dropped.
    client.Send(Datagram({Record(0x0107, identity), Record(0x0117, identity, 200),
                          Record(0x0127, identity)}),
                server);
    const auto reply = client.Receive();
    ASSERT_TRUE(reply);
    const auto records = Records(*reply);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Word1, 0x0107) << "nothing came back for the broken datagrams";
    udp.Stop();
    const std::string log = Log();
    const std::vector<std::string> lines{
        "\nReceived udp packet too small. DROP",
        "\nUnknow udp packet type. DROP",
        "\nReceived RRO packet too small. DROP",
        "\nReceived RRO packet too small. DROP",
        "\nRRO port invalid. DISCARD",
        "\nPort not associated. DISCARD",
        "\nReceived RRO packet size and udp received size mismatch. DROP",
    };
    size_t at = 0;
    for (const std::string& line : lines) {
        // Searching on from one past the last hit checks the order and lets the two identical
        // lines match separately.
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << " in order in\n" << log;
        ++at;
    }
}

TEST_F(UdpServerStartTest, StopsWhileRequestsAreInFlight) {
    fakeem::UnitRack rack; // silent: every request takes its full time
    const std::string server = Loopback(157);
    WriteIni("BindAddress=" + server + "\n[Ports]\n" + rack.Path() + "\n");
    CUdpServer udp;
    ASSERT_EQ(udp.Start(""), 1);
    UdpClient client;
    // Three datagrams of eight records each, alternating the rack's port 1 and the manager's port
    // 7, with second words unique across all 24.
    for (int d = 0; d < 3; ++d) {
        Bytes datagram{1};
        for (uint16_t i = 0; i < 8; ++i) {
            const uint16_t port = i % 2 == 0 ? 1 : 7;
            const Bytes record = Record(static_cast<uint16_t>((d * 8 + i + 1) * 8 | port),
                                        ManagerFrame(0x20, 'O', {}));
            datagram.insert(datagram.end(), record.begin(), record.end());
        }
        client.Send(datagram, server);
    }
    // Once the rack has seen a 4-byte frame, requests are held on the line when Stop is called.
    ASSERT_TRUE(rack.WaitFor([](const fakeem::Request& r) { return r.Frame.size() == 4; }, 5000));
    EXPECT_EQ(udp.Stop(), 1);
    // Stop must drop every request still held, leaving none pending.
    EXPECT_EQ(udp.PendingRequests(), 0u);
    EXPECT_TRUE(Log().ends_with("\n\tClose socket\n\nLog surface closed")) << Log();
}

// The process's open descriptors, each with whether it is closed on exec.
std::map<int, bool> Descriptors() {
    std::map<int, bool> found;
    // Each entry of /proc/self/fd is an open descriptor. The dot entries and the descriptor the
    // listing itself uses are skipped, and one that closed in between fails F_GETFD and is left
    // out.
    DIR* folder = opendir("/proc/self/fd");
    if (!folder) return found;
    while (const dirent* entry = readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == dirfd(folder)) continue;
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) found[fd] = (flags & FD_CLOEXEC) != 0;
    }
    closedir(folder);
    return found;
}

// The library lives in the monitor's process: a program the monitor starts
// must not inherit its descriptors, and none may stay behind it.
TEST_F(UdpServerStartTest, DescriptorsAreNotInheritedAndGoWithTheServer) {
    fakeem::UnitRack rack;
    const std::string server = Loopback(158);
    WriteIni("BindAddress=" + server + "\n[Ports]\n" + rack.Path() + "\n");
    // Taken before the server exists, so every descriptor new after Start belongs to it.
    const std::map<int, bool> before = Descriptors();
    {
        CUdpServer udp;
        ASSERT_EQ(udp.Start(""), 1);
        // Answered: the server's thread is in its loop with all it needs.
        EXPECT_EQ(LoginResultFor(server, "viewer", std::string(BuiltInAccounts[4].Password)), 0);
        size_t opened = 0;
        for (const auto& [fd, closedOnExec] : Descriptors()) {
            if (before.contains(fd)) continue;
            ++opened;
            std::error_code error;
            // On failure the link target names the descriptor that was left inheritable.
            EXPECT_TRUE(closedOnExec)
                << fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
        }
        EXPECT_GE(opened, 3u) << "the log file, the socket and the serial line at least";
        EXPECT_EQ(udp.Stop(), 1);
    }
    // The comparison covers the close-on-exec flags too, so the server must leave the process
    // exactly as it found it.
    EXPECT_EQ(Descriptors(), before);
}

// CPU time the whole process used, in milliseconds.
double ProcessCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// CPU time the process uses over a window of wall time: a measurement, whose
// length decides nothing by itself.
double CpuOverMs(int windowMs) {
    const double before = ProcessCpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(windowMs));
    return ProcessCpuMs() - before;
}

size_t CountOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Advancing one past each hit also counts matches that overlap.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A rack whose end of the line closes, as a pulled adapter does: the line
// rests as a silent one does instead of spinning on the hang-up, the log
// says so once, logins and port 7 go on answering, requests for the line get
// no answer, and the stop is prompt.
TEST_F(UdpServerStartTest, AHungUpLineRestsLikeASilentOneAndIsLoggedOnce) {
    // The silent line's CPU is the baseline. The hung-up window may use at most twice that plus
    // 15% of the window, 300 ms for 2000.
    constexpr int WindowMs = 2000;
    auto rack = std::make_unique<fakeem::UnitRack>(); // no units: silent
    const std::string path = rack->Path();
    const std::string server = Loopback(167);
    WriteIni("BindAddress=" + server + "\n[Ports]\n" + path + "\n");
    CUdpServer udp;
    ASSERT_EQ(udp.Start(""), 1);
    // Three requests reaching the rack show the line manager is already probing, so the baseline
    // includes its normal work.
    ASSERT_TRUE(rack->WaitForRequests(3, 5000)) << "the line manager probes the rack";
    const double silentMs = CpuOverMs(WindowMs);

    rack->HangUp();
    const double hungUpMs = CpuOverMs(WindowMs);
    EXPECT_LT(hungUpMs, 2 * silentMs + 0.15 * WindowMs)
        << "CPU over " << WindowMs << " ms: " << hungUpMs << " ms hung up, " << silentMs
        << " ms silent";

    EXPECT_EQ(LoginResultFor(server, "viewer", std::string(BuiltInAccounts[4].Password)), 0);
    UdpClient client;
    client.Send(Datagram({Record(0x0028 | 7, ManagerFrame(0x70, 'O', {}))}), server);
    auto reply = client.Receive();
    ASSERT_TRUE(reply);
    auto records = Records(*reply);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Status, 0);
    EXPECT_EQ(records[0].Word1, 0x0028 | 7);
    // Port 1 is the hung-up line, so this request comes back with status 1.
    client.Send(Datagram({Record(0x0030 | 1, ManagerFrame(0x70, 'O', {}))}), server);
    reply = client.Receive();
    ASSERT_TRUE(reply);
    records = Records(*reply);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Status, 1) << "no answer from a line that hung up";

    // Stop must finish within two seconds despite the closed line.
    const auto stopStart = std::chrono::steady_clock::now();
    EXPECT_EQ(udp.Stop(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - stopStart, std::chrono::seconds(2));
    const std::string log = Log();
    EXPECT_EQ(CountOf(log, "hung up"), 1u) << log;
    EXPECT_NE(log.find("\n\tPort " + path + " hung up"), std::string::npos) << log;
}

// Root's open ignores the terminal's exclusive flag: a device named twice
// must still be opened once, the second port failing as a device in use
// does, and the first keeping its hold.
TEST_F(UdpServerStartTest, ADeviceNamedTwiceIsOpenedOnce) {
    fakeem::UnitRack rack;
    const std::string path = rack.Path();
    const std::string server = Loopback(168);
    WriteIni("BindAddress=" + server + "\n[Ports]\n" + path + "\n" + path + "\n");
    CUdpServer udp;
    ASSERT_EQ(udp.Start(""), 1);
    EXPECT_EQ(udp.GetPortNames(), (std::vector<std::string>{path, path}));
    ASSERT_NE(udp.GetManager(), nullptr);
    const auto& managers = udp.GetManager()->GetLineManagers();
    ASSERT_EQ(managers.size(), 1u);
    // The only line manager is keyed 1, the first port; the second naming of the same path gets
    // none.
    EXPECT_EQ(managers.begin()->first, 1);
    int exclusive = -1;
    // TIOCGEXCL reads the exclusive flag through the rack's slave end.
    EXPECT_EQ(ioctl(rack.SlaveFd(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1) << "the failed second open left the first one's hold";
    EXPECT_EQ(udp.Stop(), 1);
    EXPECT_NE(Log().find("\n\tOpen port " + path + " SUCCESS\n\t\tCreate queue event"),
              std::string::npos)
        << Log();
    // The second open reports EBUSY, and the log goes straight on to the device manager's start.
    EXPECT_NE(Log().find("\n\tOpen port " + path + " Error: " + std::to_string(EBUSY) +
                         "\n\nStart device manager"),
              std::string::npos)
        << Log();
}

// A FIFO named as the log file, with nobody reading it, would hold the start
// in its open for good; a watchdog ends such a hang by reading the FIFO.
TEST_F(UdpServerStartTest, AFifoAsTheLogFileDoesNotHoldTheStart) {
    const std::string server = Loopback(169);
    WriteIni("BindAddress=" + server + "\n");
    const std::string fifo = platform::ProgramDir() + LogName;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    CUdpServer udp;
    std::promise<int> started;
    std::future<int> result = started.get_future();
    // Start runs on its own thread, so a hang inside it can be timed out instead of holding the
    // test.
    std::thread start([&] { started.set_value(udp.Start("")); });
    const bool prompt = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Kept open until the server is gone, so that nothing it writes meets a
    // FIFO without a reader.
    int reader = -1;
    // A non-blocking reader releases a writer blocked in its open, so the join below cannot hang;
    // the failure is then reported by the check after it.
    if (!prompt) reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    start.join();
    EXPECT_TRUE(prompt) << "the start waited for a reader of the log";
    EXPECT_EQ(result.get(), 1);
    EXPECT_EQ(LoginResultFor(server, "viewer", std::string(BuiltInAccounts[4].Password)), 0);
    EXPECT_EQ(udp.Stop(), 1);
    if (reader >= 0) close(reader);
    // The server writes into the FIFO and does not replace it with a regular file.
    EXPECT_TRUE(fs::is_fifo(fifo));
}

size_t ThreadCount() {
    size_t n = 0;
    // Each entry of /proc/self/task is one thread of the process.
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

// The serial line's and the line manager's threads end with the server's.
TEST_F(UdpServerStartTest, StopLeavesNoThreadBehind) {
    fakeem::UnitRack rack;
    const std::string server = Loopback(159);
    WriteIni("BindAddress=" + server + "\n[Ports]\n" + rack.Path() + "\n");
    const size_t before = ThreadCount();
    CUdpServer udp;
    ASSERT_EQ(udp.Start(""), 1);
    ASSERT_NE(udp.GetManager(), nullptr);
    ASSERT_EQ(udp.GetManager()->GetLineManagers().size(), 1u);
    // Four new threads while running, all of them gone after Stop.
    EXPECT_EQ(ThreadCount(), before + 4)
        << "the server, the element manager, the line manager and the serial line";
    EXPECT_EQ(udp.Stop(), 1);
    EXPECT_EQ(ThreadCount(), before);
}

// ---- The relay and the packing, driven by hand without the thread.

// A port handler that keeps what it is given until the test answers it.
class HoldingHandler : public CPortHandler {
public:
    // One queue for the relay to fill. Start and Stop do nothing, so no thread or device is
    // involved.
    HoldingHandler() { AddQueue(1); }
    int Start(std::string) override { return 1; }
    int Stop() override { return 1; }
    // Answers the next held item with count data bytes and a status.
    RRItem* Answer(size_t count, uint8_t status = 0, uint8_t fill = 0x5A) {
        // Takes items in the order the relay queued them; with none held it returns null.
        RRItem* item = Pop();
        if (!item) return nullptr;
        std::memset(item->Data, fill, count);
        item->Count = static_cast<uint32_t>(count);
        item->Status = status;
        return item;
    }
};

class RelayServer : public CUdpServer {
public:
    using CUdpServer::PortMap;
    // Logger is set from outside, so the relay writes into the test's own log file.
    void UseLog(LogSurface* log) { Logger = log; }
};

class UdpRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vessik-relay-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        Folder = pattern;
        // The log file sits in the test's temporary folder and is read back through LogText.
        LogFile = std::make_unique<LogSurface>(0, "relay.log", Folder);
        Server.UseLog(LogFile.get());
        // Only ports 2 and 7 are mapped; records for any other port find no handler.
        Server.PortMap[2] = &Line;
        Server.PortMap[7] = &Manager;
    }
    void TearDown() override {
        // The server drops its logger before the LogSurface is destroyed, so it never holds a
        // pointer to a freed log.
        Server.UseLog(nullptr);
        LogFile.reset();
        fs::remove_all(Folder);
    }
    void Send(const Bytes& datagram, const sockaddr_in& from) {
        // Calls the record path directly, as the thread would after a receive.
        Server.HandleRecords(datagram.data(), datagram.size(), from);
    }
    // Hands an answered item back to the server, its reply target; 1 means the server took it.
    void Back(RRItem* item) { ASSERT_EQ(Server.Push(item, 0), 1); }
    std::string LogText() const { return ReadText(Folder + "/relay.log"); }

    std::string Folder;
    std::unique_ptr<LogSurface> LogFile;
    HoldingHandler Line;
    HoldingHandler Manager;
    RelayServer Server;
    // A and AOtherPort share an address and differ only in port, which alone must keep two clients
    // apart.
    const sockaddr_in A = Address("127.0.0.8", 4000);
    const sockaddr_in AOtherPort = Address("127.0.0.8", 4001);
};

struct TimeoutCase {
    const char* What;
    uint8_t Port;
    Bytes Frame;
    // The timeout the relay must put on the item for this frame.
    uint16_t Timeout;
    friend void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.What; }
};

class UdpTimeoutTest : public UdpRelayTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(UdpTimeoutTest, FollowsTheCommand) {
    const TimeoutCase& c = GetParam();
    // Second word 0x40 with the port in the low three bits; on port 2 the timeout follows the
    // frame's command.
    Send(Datagram({Record(static_cast<uint16_t>(0x40 | c.Port), c.Frame)}), A);
    HoldingHandler& handler = c.Port == 7 ? Manager : Line;
    RRItem* item = handler.Pop();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Timeout, c.Timeout);
    EXPECT_EQ(Bytes(item->Data, item->Data + item->Count), c.Frame) << "relayed unchanged";
    EXPECT_EQ(item->ReplyTo, &Server);
}

// 'O', 'P', command 0x40 and 't' take 100, 'D' and 's' take 2500, and any other command 160. A
// routed frame is judged by the command after its route, one ending before a command takes 2500,
// and the manager's port takes 2500 whatever the command.
INSTANTIATE_TEST_SUITE_P(
    Table, UdpTimeoutTest,
    ::testing::Values(TimeoutCase{"read_info", 2, {0x21, 0x30, 'O', 0}, 100},
                      TimeoutCase{"poll", 2, {0x21, 0x30, 'P', 0}, 100},
                      TimeoutCase{"command_0x40", 2, {0x21, 0x30, 0x40, 0}, 100},
                      TimeoutCase{"set_time", 2, {0x21, 0x30, 't', 0}, 100},
                      TimeoutCase{"download", 2, {0x21, 0x30, 'D', 0}, 2500},
                      TimeoutCase{"set", 2, {0x21, 0x30, 's', 0}, 2500},
                      TimeoutCase{"other", 2, {0x21, 0x30, 'x', 0}, 160},
                      TimeoutCase{"routed", 2, {0x21, 0x39, 0x2E, 0x30, 'P', 0}, 100},
                      TimeoutCase{"routed_other", 2, {0x21, 0x38, 0x2E, 0x30, 'Q', 0}, 160},
                      TimeoutCase{"ends_before_command", 2, {0x21, 0x38, 0x2E}, 2500},
                      TimeoutCase{"manager_port", 7, {0x00, 0x30, 'O', 0}, 2500}),
    [](const auto& info) { return std::string(info.param.What); });

TEST_F(UdpRelayTest, AnswersArePackedPerClientWithin1400Bytes) {
    // Six records of 4 + 296 = 300 bytes each: 1 + 4 × 300 = 1201 fits under 1400, while a fifth
    // record would make 1501.
    Send(Datagram({Record(0x0102, {0x21, 0x30, 'O', 0}), Record(0x0112, {0x21, 0x30, 'O', 0}),
                   Record(0x0122, {0x21, 0x30, 'O', 0}), Record(0x0132, {0x21, 0x30, 'O', 0}),
                   Record(0x0142, {0x21, 0x30, 'O', 0}), Record(0x0152, {0x21, 0x30, 'O', 0})}),
         A);
    // The sixth answer carries status 3, to show the status travels with its own record.
    for (int i = 0; i < 6; ++i)
        Back(Line.Answer(296, i == 5 ? 3 : 0));

    Bytes datagram;
    sockaddr_in to{};
    ASSERT_TRUE(Server.NextAnswer(datagram, to));
    EXPECT_EQ(to.sin_port, A.sin_port);
    EXPECT_EQ(datagram.size(), 1u + 4u * 300u) << "a fifth record would pass 1400 bytes";
    auto records = Records(datagram);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].Word1, 0x0102);
    EXPECT_EQ(records[3].Word1, 0x0132);
    EXPECT_EQ(records[3].Length, 300);

    ASSERT_TRUE(Server.NextAnswer(datagram, to));
    records = Records(datagram);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].Word1, 0x0152);
    EXPECT_EQ(records[1].Status, 3);
    // After both datagrams nothing is queued and every request has been answered.
    EXPECT_FALSE(Server.NextAnswer(datagram, to));
    EXPECT_EQ(Server.PendingRequests(), 0u);
}

TEST_F(UdpRelayTest, ClientsAreKeptApartByAddressAndPort) {
    const Bytes frame{0x21, 0x30, 'O', 0};
    Send(Datagram({Record(0x0102, frame)}), A);
    Send(Datagram({Record(0x0112, frame)}), AOtherPort);
    Send(Datagram({Record(0x0122, frame)}), A);
    const Bytes login = LoginDatagram(9, "admin", "wrong");
    // The control reply is queued at once, before any line answer comes back, so it is sent first.
    Server.HandleControl(login.data(), login.size(), A); // queued between the answers
    for (int i = 0; i < 3; ++i)
        Back(Line.Answer(10));

    Bytes datagram;
    sockaddr_in to{};
    std::vector<std::pair<uint16_t, size_t>> sent;
    while (Server.NextAnswer(datagram, to))
        sent.emplace_back(ntohs(to.sin_port), datagram[0] == 0 ? 0 : Records(datagram).size());
    const std::vector<std::pair<uint16_t, size_t>> expected{
        {4000, 0}, {4000, 1}, {4001, 1}, {4000, 1}};
    EXPECT_EQ(sent, expected);
}

TEST_F(UdpRelayTest, EachPortHoldsAt256ItemsAndTheRestIsDiscarded) {
    const Bytes record = Record(0x0102, {0x21, 0x30, 'O', 0});
    // 32 datagrams of eight records fill port 2's queue with exactly 256 items, and nothing is
    // discarded yet.
    for (int i = 0; i < 32; ++i) {
        Bytes datagram{1};
        for (int k = 0; k < 8; ++k)
            datagram.insert(datagram.end(), record.begin(), record.end());
        Send(datagram, A);
    }
    EXPECT_EQ(LogText().find("DISCARD"), std::string::npos);
    // The 257th record for port 2 is discarded and logged, while the record for port 7 still goes
    // to the manager.
    Send(Datagram({record, Record(0x0107, {0x00, 0x30, 'O', 0})}), A);
    std::string log = LogText();
    EXPECT_NE(log.find("\nPort queue full. DISCARD"), std::string::npos);
    EXPECT_EQ(log.find("DISCARD", log.find("DISCARD") + 1), std::string::npos) << "only once";
    EXPECT_EQ(Server.PendingRequests(), 257u) << "the manager's port is not held up";

    // One answer sent frees one place, so the next port 2 record is taken and the count is back at
    // 257.
    Back(Line.Answer(5));
    Bytes datagram;
    sockaddr_in to{};
    ASSERT_TRUE(Server.NextAnswer(datagram, to));
    Send(Datagram({record}), A);
    EXPECT_EQ(Server.PendingRequests(), 257u) << "a place came free";
}

} // namespace

namespace {

// Control replies are capped like relayed records: a flood of logins cannot
// grow the queue, and a place comes free when a reply is sent.
TEST_F(UdpRelayTest, ControlRepliesAreCappedAndTheRestIsDiscarded) {
    const Bytes login = LoginDatagram(9, "admin", "wrong");
    for (size_t i = 0; i < CUdpServer::MaxQueuedReplies; ++i)
        Server.HandleControl(login.data(), login.size(), A);
    EXPECT_EQ(LogText().find("DISCARD"), std::string::npos);
    Server.HandleControl(login.data(), login.size(), A);
    const std::string log = LogText();
    EXPECT_NE(log.find("\nReply queue full. DISCARD"), std::string::npos);
    // Every reply not yet sent counts as pending, so the count stays at the cap.
    EXPECT_EQ(Server.PendingRequests(), CUdpServer::MaxQueuedReplies);

    Bytes datagram;
    sockaddr_in to{};
    ASSERT_TRUE(Server.NextAnswer(datagram, to));
    Server.HandleControl(login.data(), login.size(), A);
    EXPECT_EQ(Server.PendingRequests(), CUdpServer::MaxQueuedReplies) << "a place came free";
}

TEST_F(UdpRelayTest, RecordAboveThreeHundredBytesIsDiscarded) {
    Bytes frame{0x21, 0x30, 'O', 0};
    // 297 frame bytes plus the 4-byte header make 301, one over the 300-byte limit.
    frame.resize(297, 0x11); // record length 301
    Send(Datagram({Record(0x0102, frame), Record(0x0112, {0x21, 0x30, 'O', 0})}), A);
    EXPECT_NE(LogText().find("\nRR packet larger then buffer size. DISCARD"), std::string::npos);
    EXPECT_EQ(Server.PendingRequests(), 1u) << "the next record is relayed";
}

// A server whose packing of answers fails once.
class FailingPackServer : public CUdpServer {
public:
    FailingPackServer() {
        // Failures counts down, so only the first packing throws and every later one passes.
        PackingHook = [this] {
            if (Failures-- > 0) throw std::runtime_error("packing failed");
        };
    }
    int Failures = 1;
};

// A failure inside the thread loses the answer in hand, not the server.
TEST_F(UdpServerStartTest, AFailureWhilePackingAnswersDoesNotEndTheServer) {
    const std::string server = Loopback(158);
    WriteIni("BindAddress=" + server + "\n");
    FailingPackServer udp;
    ASSERT_EQ(udp.Start(""), 1);
    UdpClient client;
    client.Send(LoginDatagram(1, "admin", "wrong"), server);
    // The first login's reply is lost to the thrown error; a 300 ms wait shows that none comes.
    EXPECT_FALSE(client.Receive(300)) << "the answer in hand is lost";
    EXPECT_EQ(LoginResultFor(server, "admin", "wrong"), 3) << "wrong password: the server answers";
    udp.Stop();
    // The thread catches the failure, logs its message and goes on serving.
    EXPECT_NE(Log().find("\nUDP handler failure: packing failed"), std::string::npos);
}

// A datagram longer than the receive buffer arrives cut and is not taken.
TEST_F(UdpServerStartTest, DatagramOverTheReceiveBufferIsNotTaken) {
    const std::string server = Loopback(159);
    WriteIni("BindAddress=" + server + "\n");
    CUdpServer udp;
    ASSERT_EQ(udp.Start(""), 1);
    UdpClient client;
    Bytes big = Datagram({Record(0x0107, ManagerFrame(0x10, 'O', {}))});
    // One byte over ReceiveBufferSize arrives cut, is logged with socket error 90 and gets no
    // answer.
    big.resize(CUdpServer::ReceiveBufferSize + 1, 0);
    client.Send(big, server);
    EXPECT_FALSE(client.Receive(300));
    Bytes fits = Datagram({Record(0x0117, ManagerFrame(0x20, 'O', {}))});
    // A datagram of exactly ReceiveBufferSize is taken, and its record is answered despite the
    // zero bytes after it.
    fits.resize(CUdpServer::ReceiveBufferSize, 0);
    client.Send(fits, server);
    const auto reply = client.Receive();
    ASSERT_TRUE(reply);
    ASSERT_FALSE(Records(*reply).empty());
    EXPECT_EQ(Records(*reply)[0].Word1, 0x0117);
    udp.Stop();
    EXPECT_NE(Log().find("\nUDP receive completion failed. Socket error: 90"), std::string::npos);
}

} // namespace

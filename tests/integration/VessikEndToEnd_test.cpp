// The monitor's engine against the real emulation library: a host at
// 127.0.0.1 makes the engine load libvessik.so and start it; the library
// serves 127.0.0.1:7777 and polls a rack of two units on a pseudo-terminal
// named in its settings file. The engine logs in, scans, reads the units,
// downloads the library's event ring into its event files, writes the
// inventory files, logs out and stops the library at the end.

#include "CaseName.h"
#include "MStruct.h"
#include "Modules.h"
#include "SQLiteAccess.h"
#include "ScriptedUnit.h"
#include "TempHome.h"
#include "TreeViewPort.h"
#include "UnitRack.h"
#include "datatree.h"
#include "hoster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <ostream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

namespace {

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Frame {
    uint16_t Position = 0;
    uint16_t Code = 0;
    std::string Identity;
    Bytes Data;
};

// Frames back to back, as in the event files and the ring.
std::vector<Frame> WalkFrames(const Bytes& bytes, size_t* invalid = nullptr) {
    std::vector<Frame> frames;
    const uint8_t* b = bytes.data();
    size_t p = 0;
    while (p + 29 <= bytes.size() && b[p] >= 29 && p + b[p] <= bytes.size()) {
        const size_t n = b[p];
        if (fakeem::ModbusCrc(b + p, n - 2) != fakeem::Le16(b + p + n - 2)) {
            if (invalid) ++*invalid;
            p += n;
            continue;
        }
        Frame f;
        f.Position = fakeem::Le16(b + p + 9);
        f.Code = fakeem::Le16(b + p + 25);
        f.Identity.assign(reinterpret_cast<const char*>(b + p + 11),
                          strnlen(reinterpret_cast<const char*>(b + p + 11), 12));
        f.Data.assign(b + p + 27, b + p + n - 2);
        frames.push_back(f);
        p += n;
    }
    return frames;
}

std::vector<Frame> ReadEventFolder(const fs::path& folder, size_t& invalid) {
    std::vector<Frame> frames;
    if (!fs::exists(folder)) return frames;
    for (const auto& file : fs::recursive_directory_iterator(folder)) {
        if (!file.is_regular_file()) continue;
        const std::string text = ReadText(file.path());
        const auto more = WalkFrames(Bytes(text.begin(), text.end()), &invalid);
        frames.insert(frames.end(), more.begin(), more.end());
    }
    return frames;
}

bool Has(const std::vector<Frame>& frames, uint16_t position, uint16_t code) {
    return std::any_of(frames.begin(), frames.end(), [&](const Frame& f) {
        return f.Position == position && (f.Code & 0x7FFF) == code;
    });
}

// Zero-suppressed data back to plain bytes.
Bytes Expand(const Bytes& packed) {
    Bytes plain;
    for (size_t in = 0; in < packed.size();) {
        const uint8_t bitmap = packed[in++];
        for (int bit = 0; bit < 8 && in < packed.size(); ++bit)
            plain.push_back((bitmap & (1u << bit)) ? packed[in++] : 0);
    }
    return plain;
}

// The library's whole ring, read over UDP with 'A' requests to port 7.
Bytes ReadLibraryRing() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7777);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Bytes ring;
    uint32_t pointer = 0;
    for (int reads = 0; reads < 1000; ++reads) {
        Bytes request{1, 12, 0, 0x08 | 7, 0, 0, 0x10, 'A', 4};
        fakeem::PutLe32(request, pointer);
        sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) break;
        uint8_t reply[1600];
        const ssize_t n = recv(fd, reply, sizeof reply, 0);
        // Type, record header, answer frame header, answer header.
        if (n < 1 + 4 + 3 + 12 || reply[7] + 8 != n) break;
        const uint8_t* answer = reply + 8;
        const uint32_t end = fakeem::Le32(answer + 4);
        if (end == fakeem::Le32(answer + 8)) break;
        ring.insert(ring.end(), answer + 12, static_cast<const uint8_t*>(reply) + n);
        pointer = end;
    }
    close(fd);
    return ring;
}

class VessikEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        Temp.emplace("vessik_e2e_");
        Root = Temp->Root();
        LogName = "vessik_e2e_" + std::to_string(::getpid()) + ".log";
        LogPath = fs::canonical("/proc/self/exe").parent_path() / LogName;
    }
    // Whatever a test started is stopped here, also after a failed assertion:
    // threads left running would outlive the objects they use.
    void TearDown() override {
        StopHostPolling();
        Modules.Stop();
        Rack.reset();
        Temp.reset();
        fs::remove(LogPath);
    }

    // The library's settings file, in the folder it reads when it loads;
    // further sections as the file's own bytes.
    void WriteVessikIni(const std::string& port, const std::string& more = "") {
        const fs::path data =
            Root / "data" / "Quenterra" / "Trelm - Rerevar Ezadaz" / "v4" / "Data";
        fs::create_directories(data);
        std::ofstream(data / "vessik.ini", std::ios::binary)
            << "[Settings]\nLogFile=" << LogName << "\n[Ports]\n"
            << port << "\n"
            << more;
    }

    // Starts the engine with the options given, stores the host "Local" at
    // 127.0.0.1 and polls it through the library in bin.
    void PollLocalHost(const char* bin, std::vector<const char*> argv,
                       std::shared_ptr<THostNode>& host) {
        Modules = EngineModules(static_cast<int>(argv.size()), argv.data());
        ASSERT_TRUE(Modules.Start());
        SetVessikFolder(bin);
        std::string error;
        ASSERT_TRUE(SqlExec(
            "INSERT INTO host(name, address, hgroup) VALUES('Local', '127.0.0.1', 0)", error))
            << error;
        ASSERT_TRUE(
            StartHostPolling(MakeHeadlessTreeView(), Config.LoginUser, Config.LoginPassword));
        ASSERT_NE(EmulationBinding.VessikLibrary, nullptr) << "the local host loads the library";
        for (const auto& child : DataTree->Root()->Children())
            host = std::dynamic_pointer_cast<THostNode>(child);
        ASSERT_TRUE(host);
    }

    std::optional<TempHome> Temp;

    fs::path Root;
    std::string LogName;
    fs::path LogPath;
    TModuleSequence Modules;
    // Polled by the library until the modules stop.
    std::optional<fakeem::UnitRack> Rack;
};

fakeem::Unit RackUnit(uint8_t address, const std::string& name, uint16_t status) {
    fakeem::Unit unit;
    unit.Reports = address;
    unit.Name = name;
    unit.Status = status;
    unit.TimeOffset = 1000;
    const auto record =
        fakeem::MakeInventoryRecord(0, "I-" + name, 0x1A21, "HW-" + name, 4000u + address, 0x0BCD);
    unit.Inventory.push_back(record);
    return unit;
}

TEST_F(VessikEndToEndTest, TheMonitorPollsTheLibraryAndItsRack) {
    const char* bin = std::getenv("TELVORAN_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    ASSERT_TRUE(fs::exists(fs::path(bin) / VessikLibraryName));
    fakeem::UnitRack& rack = Rack.emplace();
    rack.AddUnit(0x01, RackUnit(0x01, "RACKCTL", 3));
    rack.AddUnit(0x0E, RackUnit(0x0E, "LINEUNIT", 3));
    WriteVessikIni(rack.Path());

    std::shared_ptr<THostNode> host;
    ASSERT_NO_FATAL_FAILURE(
        PollLocalHost(bin, {"telvoran", "LOGIN=admin:admin", "UDP=1000", "LOST=10000"}, host));
    const fs::path dataDir = Paths.DataDir;
    const fs::path eventsDir = Paths.EventsDir;

    size_t invalid = 0;
    std::vector<Frame> frames;
    std::string waiting;
    auto settled = [&] {
        waiting = "login";
        if (host->LoginResult.load() != 0) return false;
        for (uint8_t slot : {0x01, 0x0E}) {
            waiting = "unit " + std::to_string(slot);
            auto dev = host->FindDevice(1, slot);
            if (!dev || dev->InventoryStale.load() || dev->NeedIdentity.load()) return false;
        }
        waiting = "event files";
        invalid = 0;
        frames = ReadEventFolder(eventsDir / "0001 - Local", invalid);
        if (!Has(frames, 0x070E, 0) || !Has(frames, 0x070E, 4)) return false;
        if (!Has(frames, 0x0101, 2) || !Has(frames, 0x010E, 2)) return false;
        waiting = "inventory";
        const std::string inventory = ReadText(dataDir / "inventory.txt");
        return inventory.find("I-LINEUNIT") != std::string::npos &&
               inventory.find("Zelk-LOCAL") != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!settled() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(settled()) << "waiting for " << waiting << "\n"
                           << ReadText(dataDir / "inventory.txt");

    EXPECT_EQ(invalid, 0u);
    EXPECT_EQ(host->FindDevice(1, 0x01)->Name(), "RACKCTL");
    EXPECT_EQ(host->FindDevice(1, 0x0E)->Name(), "LINEUNIT");
    EXPECT_EQ(host->FindDevice(7, 0)->Name(), "Zelk-LOCAL");
    for (const Frame& f : frames) {
        if (f.Position == 0x010E && f.Code == 2) {
            EXPECT_EQ(f.Identity, "LINEUNIT");
        }
        if (f.Position == 0x070E && f.Code == 0) {
            EXPECT_EQ(f.Identity, "Zelk-LOCAL");
        }
    }
    const std::string inventory = ReadText(dataDir / "inventory.txt");
    EXPECT_THAT(inventory, HasSubstr("Local(127.0.0.1)"));
    EXPECT_THAT(inventory, HasSubstr("I-RACKCTL"));

    // The stop logs the host out; the library files the logout in its ring.
    StopHostPolling();
    bool loggedOut = false;
    for (const Frame& f : WalkFrames(ReadLibraryRing())) {
        if ((f.Code & 0x7FFF) != 4) continue;
        const Bytes data = f.Code & 0x8000 ? Expand(f.Data) : f.Data;
        if (data.size() > 30 && std::string(data.begin(), data.begin() + 5) == "admin" &&
            data[30] == 1)
            loggedOut = true;
    }
    EXPECT_TRUE(loggedOut);

    Modules.Stop();
    EXPECT_EQ(EmulationBinding.VessikLibrary, nullptr);
    const std::string log = ReadText(LogPath);
    EXPECT_THAT(log, HasSubstr("\nDev found[r] 01"));
    EXPECT_THAT(log, HasSubstr("\n\n----- Stop Management Server -----"));
    EXPECT_TRUE(log.ends_with("\n\nLog surface closed")) << log;
    EXPECT_THAT(log, ::testing::Not(HasSubstr("DROP")));

    // The library let go of its address.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(7777);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    close(fd);
}

// How vessik.ini was saved, and the login the monitor makes against it.
struct IniLoginCase {
    const char* Name;
    std::string Accounts; // the [Accounts] section as the file's bytes
    const char* Login;    // LOGIN= as given on the command line (UTF-8)
    uint32_t Rights;
};

void PrintTo(const IniLoginCase& c, std::ostream* os) {
    *os << c.Name;
}

class VessikIniLoginTest : public VessikEndToEndTest,
                           public ::testing::WithParamInterface<IniLoginCase> {};

// The monitor sends the credentials' Latin-1 bytes in fields of 20 and 12
// bytes; the library reads its accounts as UTF-8 or, failing that, as
// Latin-1, so the same login gets in whichever way the file was saved, and a
// twelve-character password with an umlaut fits whole.
TEST_P(VessikIniLoginTest, AnUmlautPasswordLogsInWhicheverWayTheIniWasSaved) {
    const IniLoginCase& c = GetParam();
    const char* bin = std::getenv("TELVORAN_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    ASSERT_TRUE(fs::exists(fs::path(bin) / VessikLibraryName));
    WriteVessikIni("", c.Accounts);

    std::shared_ptr<THostNode> host;
    ASSERT_NO_FATAL_FAILURE(PollLocalHost(bin, {"telvoran", c.Login, "UDP=1000"}, host));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (host->LoginResult.load() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(host->LoginResult.load(), 0) << "note: " << host->StatusNote();
    EXPECT_EQ(host->Rights.load(), c.Rights);

    StopHostPolling();
    Modules.Stop();
    const std::string log = ReadText(LogPath);
    EXPECT_THAT(log, ::testing::Not(HasSubstr("DROP")));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("NO LOGIN")));
}

const std::string Latin1Accounts = "[Accounts]\noperator=k\xE4se\nviewer=k\xE4sekuchen12\n";
const std::string Utf8Accounts = "[Accounts]\noperator=k\xC3\xA4se\nviewer=k\xC3\xA4sekuchen12\n";

INSTANTIATE_TEST_SUITE_P(
    Encodings, VessikIniLoginTest,
    ::testing::Values(
        IniLoginCase{"Latin1Operator", Latin1Accounts, "LOGIN=operator:k\xC3\xA4se", 0x48000000},
        IniLoginCase{"Latin1TwelveCharacters", Latin1Accounts, "LOGIN=viewer:k\xC3\xA4sekuchen12",
                     0x08000000},
        IniLoginCase{"Utf8Operator", Utf8Accounts, "LOGIN=operator:k\xC3\xA4se", 0x48000000},
        IniLoginCase{"Utf8TwelveCharacters", Utf8Accounts, "LOGIN=viewer:k\xC3\xA4sekuchen12",
                     0x08000000}),
    CaseName{});

} // namespace

/*
 * Exercises the host-polling engine THoster against scripted element managers, with TScriptedPeer
 * standing in for the carrier and a ManualClock giving exact time. The peer answers each request
 * record the poller posts from a fakeem::Site script, or holds it until the test releases it. Each
 * test adds host rows and nodes, drives the poller pass by pass through Passes, PassUntil, RunIdle
 * and RunScan, and then checks node states, the posted records, stored event files and database
 * rows. Together the tests follow a session through login, init, the running phase's scans,
 * event-ring downloads, inventory and memory reads, and logout on stop or release. A few tests use
 * the real UDP connection, the global stop of host polling, or the SQLite connection that the
 * tree's save shares. SetUp points HOME and the XDG folders at a per-test temporary root, and
 * TearDown lets every logout finish before the poller, the tree and the database go.
 */
#include "CaseName.h"
#include "hoster.h"

#include "DebugOut.h"
#include "DeviceEvent.h"
#include "EventFileMaker.h"
#include "FakeElementManager.h"
#include "Format.h"
#include "HostStopRig.h"
#include "LoopbackLease.h"
#include "MStruct.h"
#include "SQLiteAccess.h"
#include "conUDP.h"
#include "connection.h"
#include "datatree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

uint32_t Net(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// The element managers as the polling thread sees them: records posted to
// it are answered from the sites' scripts at once, or held until the test
// releases them. A site that stays silent times the record out.
class TScriptedPeer {
public:
    std::map<uint32_t, std::shared_ptr<fakeem::Site>> Sites; // by address, network order
    // Records kept unanswered until Release.
    std::function<bool(const TRequestRecord&)> HoldIf;
    // Records picked out by HoldIf, in posting order. Their Event is not set until Release, so the
    // poller still sees them in flight.
    std::vector<TRequestRecord*> Held;
    // Every record posted, as it was when posted.
    std::vector<TRequestRecord> Posted;
    // A result forced on a record instead of the site's answer.
    std::function<std::optional<uint8_t>(const TRequestRecord&)> Override;
    // Changes a reply as a faulty peer would send it.
    std::function<void(TRequestRecord&)> Tamper;

    // Builds the carrier function given to THoster. Each record in a batch must arrive with Posted
    // at 1, is copied into Posted as it stood, and is then either held or answered at once.
    // Returning true accepts the whole batch.
    TRequestPoster Poster() {
        return [this](std::span<void* const> items) {
            for (void* item : items) {
                auto* record = static_cast<TRequestRecord*>(item);
                EXPECT_EQ(record->Posted, 1);
                Posted.push_back(*record);
                if (HoldIf && HoldIf(*record))
                    Held.push_back(record);
                else
                    Complete(*record);
            }
            return true;
        };
    }

    // Answers every held record in the order it was held. Held is moved out and cleared first, so
    // the member is left as a valid empty list. TearDown calls this between stop passes so that no
    // logout waits behind a held batch.
    void Release() {
        auto held = std::move(Held);
        Held.clear();
        for (TRequestRecord* record : held)
            Complete(*record);
    }

    // Counts posted records of one kind whose key matches: a control record's key is its first
    // data byte and an RR record's key is its command. An address of 0 matches every host, so
    // Count(RequestKindControl, 1) counts the logouts to all hosts.
    size_t Count(uint8_t kind, uint8_t opOrCmd, uint32_t address = 0) const {
        size_t n = 0;
        for (const TRequestRecord& r : Posted) {
            if (r.Kind != kind || (address && r.Address != address)) continue;
            const uint8_t key = kind == RequestKindControl ? r.Control.Data[0] : r.RR.Cmd;
            if (key == opOrCmd) ++n;
        }
        return n;
    }
    // RR requests to one unit; for 'O' only those asking page 0.
    size_t CountTo(uint8_t cmd, uint8_t port, uint8_t addr) const {
        size_t n = 0;
        for (const TRequestRecord& r : Posted)
            if (r.Kind == RequestKindRR && r.RR.Cmd == cmd && r.Port == port && r.RR.Addr == addr &&
                (cmd != 'O' || r.RR.Data[0] == 0))
                ++n;
        return n;
    }
    // A login and a logout are control records whose first data byte is 0 and 1; the login body
    // checked in the login test begins with that zero byte.
    size_t Logins(uint32_t address = 0) const { return Count(RequestKindControl, 0, address); }
    size_t Logouts(uint32_t address = 0) const { return Count(RequestKindControl, 1, address); }

private:
    // The result must be filled in before the event is set, because setting the event is what
    // hands the record back to the poller. Tamper only changes replies that succeeded, so a forced
    // time-out is never altered.
    void Complete(TRequestRecord& r) {
        r.Result = Answer(r);
        if (Tamper && r.Result == rrOk) Tamper(r);
        r.Event->Set();
    }

    // Override wins over everything. An address without a site times out. A control record is
    // answered by the site's control script and an RR record by its RR script, and the reply bytes
    // are copied into the record's reply fields.
    uint8_t Answer(TRequestRecord& r) {
        if (Override)
            if (auto forced = Override(r)) return *forced;
        auto it = Sites.find(r.Address);
        if (it == Sites.end()) return rrTimeout;
        fakeem::Site& site = *it->second;
        if (r.Kind == RequestKindControl) {
            auto reply = site.Control(r.Control.Data.data(), r.Control.Len);
            if (!reply) return rrTimeout;
            r.Control.RLen = static_cast<uint8_t>(reply->size());
            std::copy(reply->begin(), reply->end(), r.Control.RData.begin());
            return rrOk;
        }
        auto answer = site.RR(r.Port, r.RR.Addr, r.RR.Cmd, r.RR.Data.data(), r.RR.Len);
        if (!answer) return rrTimeout;
        // Site status 63 becomes a manager error. Any other nonzero status is shifted up by 6 into
        // the result codes, so status 1 gives 7, and the reply fields are left untouched.
        if (answer->Status == 63) return rrManagerError;
        if (answer->Status != 0) return static_cast<uint8_t>(answer->Status + 6);
        // Only a status-0 answer fills the reply: the nibble, the echoed command, and the data
        // length and bytes.
        r.RR.RStatus = answer->Nibble;
        r.RR.RCmd = r.RR.Cmd;
        r.RR.RLen = static_cast<uint8_t>(answer->Data.size());
        std::copy(answer->Data.begin(), answer->Data.end(), r.RR.RData.begin());
        return rrOk;
    }
};

// The codes of every event frame stored for a host.
std::vector<uint16_t> StoredEventCodes(int32_t hostId) {
    std::vector<uint16_t> codes;
    if (!fs::exists(Paths.EventsDir)) return codes;
    // Host folders are picked by the zero-padded id at the start of the name, e.g. host 7 gives
    // the prefix "0007 - ".
    const std::string prefix = platform::Format("%.4d - ", {hostId});
    for (const auto& folder : fs::directory_iterator(Paths.EventsDir)) {
        if (folder.path().filename().string().rfind(prefix, 0) != 0) continue;
        for (const auto& file : fs::directory_iterator(folder.path())) {
            std::ifstream in(file.path(), std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
            // Walks each file frame by frame, taking the first byte of each frame as its length.
            // The walk stops when fewer than 29 bytes are left or a length byte is below 29, which
            // also keeps a zero length from looping for ever. The code is the little-endian word
            // at offset 25.
            for (size_t p = 0; p + 29 <= bytes.size() && bytes[p] >= 29; p += bytes[p])
                codes.push_back(fakeem::Le16(&bytes[p + 25]));
        }
    }
    return codes;
}

// The file is read in binary so that CRLF line ends stay as written, which the inventory-file
// checks depend on.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Fixture owning one poller, one tree and one scripted peer per test. The tests drive the poller
// with RunPass from the test thread, so every check runs after a whole pass.
class HosterTest : public ::testing::Test {
protected:
    // Gives each test a fresh folder named by process id and test name. The home and XDG variables
    // are set before MStructInitialize so that data, documents and configuration land in that
    // folder. The poller is built before the tree, because the tree's host callback hands each
    // started host to that poller.
    void SetUp() override {
        // A parameterised test's name holds a '/': one folder level, removed whole.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        Root =
            fs::temp_directory_path() / ("hoster_test_" + std::to_string(::getpid()) + "_" + name);
        // Removes whatever an earlier run with the same process id and test name left behind.
        fs::remove_all(Root);
        fs::create_directories(Root / "docs");
        setenv("HOME", Root.c_str(), 1);
        setenv("XDG_DOCUMENTS_DIR", (Root / "docs").c_str(), 1);
        setenv("XDG_DATA_HOME", (Root / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (Root / "config").c_str(), 1);
        const char* argv[] = {"hoster_test"};
        ASSERT_TRUE(MStructInitialize(1, argv));
        ASSERT_TRUE(SQLiteAccessInitialize());
        // A 2000 ms reply time-out and a 10000 ms lost time, the values the tests' clock steps are
        // chosen around: advancing 10001 ms passes LostTime, and advancing 10000 ms does not.
        Config.UdpTimeout = 2000;
        Config.LostTime = 10000;
        Events = std::make_shared<TDeviceEvent>("EventWorker", 3600000);
        Poller = std::make_shared<THoster>(Clock, Peer.Poster(), Events);
        // No pause between passes, so RunPass returns as soon as its work is done.
        Poller->SetPassPauseMs(0);
        Tree = std::make_unique<TDataTree>(
            nullptr, "admin", "secret",
            [this](const std::shared_ptr<THostNode>& host) { Poller->AddHost(host); }, Clock);
        Poller->StartPolling(Tree.get());
        // Preparing the inventory files does not write them; the inventory test checks that they
        // appear only after a pass.
        Poller->PrepareInventoryFiles();
    }

    // Stops the way a shutdown does. After SignalStop a pass returns true once every host has
    // logged out. The poller is dropped before the tree whose host nodes own its records, and the
    // database is closed before the folder is removed.
    void TearDown() override {
        Poller->SignalStop();
        // Held records are released between passes so that a logout queued behind a held batch can
        // go out. The loop is capped at 1000 passes.
        for (int i = 0; i < 1000 && !Poller->RunPass(); ++i)
            Peer.Release();
        Poller->Destroy();
        Poller.reset();
        Tree.reset();
        Events->Destroy();
        Events.reset();
        SQLiteAccessFinalize();
        MStructFinalize();
        fs::remove_all(Root);
    }

    // A host row and node at the address, handed to the polling thread.
    std::shared_ptr<THostNode> AddHost(const std::string& name, const char* address,
                                       std::shared_ptr<fakeem::Site> site) {
        // Inserts the row first so the node gets its database id, then sets the credentials the
        // login will send. Starting the node makes the tree's callback give it to the poller. A
        // null site leaves the address unanswered, so every request to it times out.
        std::string error;
        const int64_t id = SqlInsert("INSERT INTO host(name, address, hgroup) VALUES(?, ?, 0)",
                                     {name, address}, error);
        EXPECT_GT(id, 0) << error;
        std::shared_ptr<THostNode> host = Tree->AddHost(Tree->Root().get());
        host->Id = static_cast<int32_t>(id);
        host->SetName(name);
        host->SetAddress(address);
        host->SetUserName("admin");
        host->SetPassword("secret");
        EXPECT_TRUE(Tree->StartHost(host.get()));
        if (site) Peer.Sites[Net(address)] = std::move(site);
        return host;
    }

    // The poller's per-host session state, cast from the node's opaque pointer.
    THosterData& Data(const THostNode& host) {
        return static_cast<THosterData&>(*host.HosterData());
    }

    void Passes(int n) {
        for (int i = 0; i < n; ++i)
            Poller->RunPass();
    }

    // Passes until the condition holds; false after limit passes.
    template <typename F> bool PassUntil(F condition, int limit = 200) {
        // The condition is checked before each pass and once more after the last, so at most limit
        // passes run.
        for (int i = 0; i < limit; ++i) {
            if (condition()) return true;
            Poller->RunPass();
        }
        return condition();
    }

    // Running, a scan processed, every unit step done and nothing in flight.
    bool Idle(const THostNode& host) {
        const THosterData& data = static_cast<const THosterData&>(*host.HosterData());
        // SubState rsQuery with the first request not posted means the last scan's unit steps are
        // finished and nothing is out.
        return data.State == ssRunning && data.LastScan && data.SubState == rsQuery &&
               !data.Requests.empty() && !data.Requests[0]->Record.Posted;
    }

    void RunIdle(const std::shared_ptr<THostNode>& host) {
        ASSERT_TRUE(PassUntil([&] { return Idle(*host); }, 2000));
    }

    // One more scan and whatever it starts.
    void RunScan(const std::shared_ptr<THostNode>& host) {
        // Needs an earlier scan. Advancing one millisecond past ScanPeriodMs makes the next scan
        // due. The wait ends only when the recorded scan time has changed and the host is idle
        // again, so the old idle state does not count.
        ASSERT_TRUE(Data(*host).LastScan);
        const uint64_t previous = *Data(*host).LastScan;
        Clock.Advance(ScanPeriodMs + 1);
        ASSERT_TRUE(PassUntil([&] { return Idle(*host) && *Data(*host).LastScan != previous; }));
    }

    // A scan is due: the next passes send it and take its batch.
    void RunScanOnce(const std::shared_ptr<THostNode>& host) {
        (void)host;
        // Unlike RunScan it does not wait for idle, so it also returns when tampered answers keep
        // the host from settling.
        Clock.Advance(ScanPeriodMs + 1);
        Passes(2);
    }

    std::shared_ptr<TDeviceNode> Device(const std::shared_ptr<THostNode>& host, int shelf,
                                        uint8_t slot) {
        return host->FindDevice(shelf, slot);
    }

    fs::path Root;
    // Manual clock starting at 1000000 ms. The tests move it with Advance and SetUnixSeconds, so
    // every time-out can be hit to the millisecond.
    platform::ManualClock Clock{1000000};
    TScriptedPeer Peer;
    std::shared_ptr<TDeviceEvent> Events;
    std::shared_ptr<THoster> Poller;
    std::unique_ptr<TDataTree> Tree;
};

std::shared_ptr<fakeem::Site> NewSite(uint32_t ringSize = fakeem::Site::DefaultRingSize) {
    return std::make_shared<fakeem::Site>(ringSize);
}

// Record i gets serial 1000 + i, so a unit's records stay distinct. With records = 0 the unit has
// no inventory, and a test fills it itself.
fakeem::Unit NamedUnit(const std::string& name, int records = 1) {
    fakeem::Unit unit;
    unit.Name = name;
    // The first record is the unit's main board (kind 0).
    for (int i = 0; i < records; ++i)
        unit.Inventory.push_back(fakeem::MakeInventoryRecord(i == 0 ? 0 : 1, name, 0x1A21,
                                                             "HW-" + name, 1000 + i, 0x0BCD));
    return unit;
}

// ---------------------------------------------------------------------------
// Login

TEST_F(HosterTest, SilentHostIsAskedEveryFiveSecondsAndShownDisconnected) {
    // A silent site never answers, so the login times out and the host stays in login, shown
    // disconnected.
    auto site = NewSite();
    site->Silent = true;
    auto host = AddHost("North", "127.0.0.21", site);
    Passes(3);
    EXPECT_EQ(Peer.Logins(), 1u);
    EXPECT_EQ(host->StatusNote(), "Login");
    EXPECT_EQ(host->State(), StateDisconnected);

    // A new try is due only when more than 5000 ms have passed since the last one.
    Clock.Advance(5000);
    Passes(3);
    EXPECT_EQ(Peer.Logins(), 1u) << "at exactly 5000 ms no new try";
    Clock.Advance(1);
    Passes(3);
    EXPECT_EQ(Peer.Logins(), 2u);
    // A long gap gives one more try, not one try for every 5000 ms missed.
    Clock.Advance(60000);
    Passes(3);
    EXPECT_EQ(Peer.Logins(), 3u);
    EXPECT_EQ(Data(*host).State, ssLogin);

    // Queued events must be written out before the event files are read.
    Events->WriteQueuedEvents();
    EXPECT_TRUE(StoredEventCodes(host->Id).empty()) << "no local events for a silent host";
}

TEST_F(HosterTest, LoginGrantedStoresRightsFilesLoginEventAndMovesToInit) {
    auto site = NewSite();
    // The rights word is passed through as a plain number.
    site->Rights = 0x48000000;
    auto host = AddHost("North", "127.0.0.21", site);
    Passes(3);
    EXPECT_EQ(Data(*host).State, ssInit);
    EXPECT_EQ(host->LoginResult.load(), 0);
    EXPECT_EQ(host->Rights.load(), 0x48000000u);
    EXPECT_EQ(site->LastUser, "admin");
    // The first posted record is the login.
    const TRequestRecord& login = Peer.Posted.at(0);
    EXPECT_EQ(login.Kind, RequestKindControl);
    EXPECT_EQ(login.Port, 7);
    EXPECT_EQ(ntohs(login.PortBE), 7777);
    EXPECT_EQ(login.Address, Net("127.0.0.21"));
    const std::string body(reinterpret_cast<const char*>(login.Control.Data.data()),
                           login.Control.Len);
    // A zero byte, then user and password, each ended by a zero: 1 + 5 + 1 + 6 + 1 = 14 bytes.
    EXPECT_EQ(body, std::string("\0admin\0secret\0", 14));

    Events->WriteQueuedEvents();
    EXPECT_THAT(StoredEventCodes(host->Id), ::testing::ElementsAre(EventCodeLogin));
}

// The element manager compares the Latin-1 bytes of the credentials in
// fixed fields (20 and 12 bytes): a 12-character password with an umlaut
// must arrive as 12 bytes, not as its 13 UTF-8 bytes.
TEST_F(HosterTest, CredentialsReachTheElementManagerAsLatin1Bytes) {
    auto site = NewSite();
    // The site expects Latin-1 bytes, while the node is given UTF-8 engine text.
    site->User = "B\xF6rje";
    site->Password = "k\xE4sekuchen12";
    auto host = AddHost("North", "127.0.0.21", site);
    host->SetUserName("B\xC3\xB6rje");
    host->SetPassword("k\xC3\xA4sekuchen12");
    Passes(3);
    EXPECT_EQ(host->LoginResult.load(), 0);
    EXPECT_EQ(Data(*host).State, ssInit);
    EXPECT_EQ(site->LastUser, "B\xF6rje");
    const TRequestRecord& login = Peer.Posted.at(0);
    const std::string body(reinterpret_cast<const char*>(login.Control.Data.data()),
                           login.Control.Len);
    // One byte per character: 1 + 5 + 1 + 12 + 1 = 20 bytes.
    EXPECT_EQ(body, std::string("\0B\xF6rje\0k\xE4sekuchen12\0", 20));
    EXPECT_EQ(host->UserName(), "B\xC3\xB6rje") << "the node keeps engine text";
}

// Credentials that cannot go out as they are (a character outside Latin-1,
// or more than the body holds) send nothing, and the line that says so
// does not carry the password.
TEST_F(HosterTest, CredentialsThatCannotBeSentSendNoLogin) {
    struct Case {
        std::string User;
        std::string Password;
    };
    // A user with a character outside Latin-1, a password with one, and a 200-byte user with a
    // 53-byte password that the body cannot hold.
    const Case cases[] = {
        {"\xC5\x81ukasz", "SECRET"},
        {"admin", "SECRET\xE2\x82\xAC"},
        {std::string(200, 'u'), "SECRET" + std::string(47, 'p')},
    };
    std::mutex lock;
    std::vector<std::string> lines;
    // Ends the capture on every way out of the test, an assertion's early return included. It is
    // declared after lines, so the capture stops before the vector it writes to is destroyed.
    struct TCaptureEnd {
        ~TCaptureEnd() { platform::SetDebugCapture({}); }
    } captureEnd;
    // Debug lines may come from another thread, so they are gathered under the lock.
    platform::SetDebugCapture([&](const std::string& line) {
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(line);
    });
    std::vector<std::shared_ptr<THostNode>> hosts;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string address = "127.0.0." + std::to_string(31 + i);
        auto host = AddHost("Host " + std::to_string(i), address.c_str(), NewSite());
        host->SetUserName(cases[i].User);
        host->SetPassword(cases[i].Password);
        hosts.push_back(host);
    }
    Passes(3);
    // Even past the retry gap nothing goes out, and LoginResult stays 1.
    Clock.Advance(60000);
    Passes(3);
    EXPECT_EQ(Peer.Logins(), 0u);
    for (const auto& host : hosts) {
        EXPECT_EQ(host->LoginResult.load(), 1) << host->Name();
        EXPECT_EQ(Data(*host).State, ssLogin) << host->Name();
    }
    size_t said = 0;
    // Held until the end so that no late line changes the vector while it is read.
    std::lock_guard<std::mutex> guard(lock);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
        if (line.find("not sent") != std::string::npos) ++said;
    }
    EXPECT_EQ(said, std::size(cases));
}

// A forced login result and the node state that the test expects it to show.
struct TRefusal {
    uint8_t Result;
    uint8_t NodeState;
};

class LoginRefusalTest : public HosterTest, public ::testing::WithParamInterface<TRefusal> {};

TEST_P(LoginRefusalTest, RefusedLoginIsNotRetriedUntilReloginRequest) {
    auto site = NewSite();
    site->ForcedLoginResult = GetParam().Result;
    auto host = AddHost("North", "127.0.0.22", site);
    Passes(3);
    EXPECT_EQ(host->LoginResult.load(), GetParam().Result);
    EXPECT_EQ(host->State(), GetParam().NodeState);
    // A whole day later there is still only the one login.
    Clock.Advance(24 * 3600 * 1000);
    Passes(5);
    EXPECT_EQ(Peer.Logins(), 1u) << "one request, then silence";

    // With the refusal lifted, only the relogin request starts a new session. The poller logs out
    // first, then logs in at once, and clears the request.
    site->ForcedLoginResult.reset();
    host->SetPassword("secret");
    host->ReloginRequest = 1;
    ASSERT_TRUE(PassUntil([&] { return Data(*host).State == ssInit; }));
    EXPECT_EQ(Peer.Logouts(), 1u);
    EXPECT_EQ(Peer.Logins(), 2u) << "logged in again at once after the logout";
    EXPECT_EQ(host->ReloginRequest.load(), 0);
}

// Results 2, 3 and 5 each show node state 6.
INSTANTIATE_TEST_SUITE_P(Results, LoginRefusalTest,
                         ::testing::Values(TRefusal{2, 6}, TRefusal{3, 6}, TRefusal{5, 6}));

TEST_F(HosterTest, AccountHeldElsewhereShowsWhereFromAndRetries) {
    auto site = NewSite();
    site->ForcedLoginResult = 4;
    site->Holder = std::array<uint8_t, 6>{10, 0, 0, 5, 0x1F, 0x90};
    auto host = AddHost("North", "127.0.0.23", site);
    Passes(3);
    EXPECT_EQ(host->LoginResult.load(), 4);
    EXPECT_EQ(host->UserFrom(), "10.0.0.5:8080");
    EXPECT_EQ(host->State(), StateAuthFailure);

    site->Holder.reset();
    // Unlike a refusal, result 4 is retried, after more than 5000 ms, the same gap as for a silent
    // host.
    Clock.Advance(5001);
    Passes(2);
    EXPECT_EQ(Peer.Logins(), 2u);
    EXPECT_EQ(host->UserFrom(), "0.0.0.0:0") << "missing holder bytes read as zero";
}

// ---------------------------------------------------------------------------
// Init

TEST_F(HosterTest, InitReadsIdentityClockAndRingInformation) {
    // UTC+1 with daylight time: in July the bias sent is two hours.
    eventfiles::ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // 1719835200 Unix seconds falls in July, so daylight time applies.
    const int64_t july2024 = 1719835200;
    Clock.SetUnixSeconds(july2024);
    auto site = NewSite();
    site->StoreFrame(fakeem::MakeEventFrame(1700000000, 0x070E, 0, {}));
    auto host = AddHost("North", "127.0.0.24", site);
    ASSERT_TRUE(PassUntil([&] { return Data(*host).State == ssRunning; }));

    std::vector<TRequestRecord> init;
    // The first three RR records are the init batch.
    for (const TRequestRecord& r : Peer.Posted)
        if (r.Kind == RequestKindRR && init.size() < 3) init.push_back(r);
    ASSERT_EQ(init.size(), 3u);
    EXPECT_EQ(init[0].RR.Cmd, 'O');
    EXPECT_EQ(init[0].RR.Len, 1);
    EXPECT_EQ(init[0].RR.Data[0], 0);
    EXPECT_EQ(init[1].RR.Cmd, 't');
    EXPECT_EQ(init[1].RR.Len, 8);
    // 't' carries the wall time and then the signed zone bias in seconds, each as a little-endian
    // 32-bit value; 7200 s is the two hours.
    EXPECT_EQ(fakeem::Le32(init[1].RR.Data.data()), july2024) << "the clock's wall time";
    EXPECT_EQ(static_cast<int32_t>(fakeem::Le32(init[1].RR.Data.data() + 4)), 7200);
    EXPECT_EQ(init[2].RR.Cmd, 'O');
    EXPECT_EQ(init[2].RR.Data[0], 1);
    for (const TRequestRecord& r : init) {
        EXPECT_EQ(r.Port, 7);
        EXPECT_EQ(r.RR.Addr, 0);
        EXPECT_EQ(r.Timeout, 2000u);
    }
    EXPECT_EQ(site->SetTimes, 1);

    auto em = Device(host, 7, 14);
    ASSERT_TRUE(em);
    EXPECT_EQ(em->GetSlot(), 14u);
    EXPECT_EQ(em->Name(), "Zelk-TEST");
    EXPECT_EQ(em->FwDate.load(), 0x1A21);
    EXPECT_EQ(em->FwChk.load(), 0x4321);
    EXPECT_EQ(em->State(), StateNormal);
    EXPECT_GT(em->Id.load(), 0) << "saved to the database";
    auto inventory = em->Inventory();
    ASSERT_EQ(inventory.size(), 1u);
    EXPECT_EQ(inventory[0].FwName, "Zelk-TEST");
    EXPECT_EQ(inventory[0].HwName, "fake manager");
    EXPECT_EQ(inventory[0].SerNo, 77u);
    EXPECT_EQ(host->RingSize.load(), fakeem::Site::DefaultRingSize);
    EXPECT_EQ(host->TimeOffset.load(), 1u);
    EXPECT_EQ(host->UtcClock.load(), 1u);
    // Init ends before the first scan, so LastScan is still empty.
    EXPECT_FALSE(Data(*host).LastScan);
}

TEST_F(HosterTest, SecondInitAfterLostKeepsOneElementManagerRecord) {
    auto site = NewSite();
    auto host = AddHost("North", "127.0.0.24", site);
    RunIdle(host);
    {
        // With a manager error on the next query the session is lost and logs in again. After the
        // second init the element manager still has a single inventory record, not a copy.
        std::lock_guard<std::mutex> guard(site->Lock);
        site->ManagerError = true;
    }
    Clock.Advance(ScanPeriodMs + 1);
    ASSERT_TRUE(PassUntil([&] { return Data(*host).State == ssLogin; }));
    site->ManagerError = false;
    ASSERT_TRUE(PassUntil([&] { return Data(*host).State == ssRunning; }));
    EXPECT_EQ(Device(host, 7, 14)->InventoryCount(), 1u);
}

TEST_F(HosterTest, InitThatOnlyTimesOutIsLostAfterLostTime) {
    auto site = NewSite();
    auto host = AddHost("North", "127.0.0.25", site);
    Passes(3);
    ASSERT_EQ(Data(*host).State, ssInit);
    // From here RR requests get no answer.
    site->MuteRR = true;
    Passes(6);
    // Lost time counts from the login reply: after 10000 ms the host is not yet lost, and one more
    // millisecond makes it lost.
    Clock.Advance(10000);
    Passes(6);
    EXPECT_EQ(Data(*host).State, ssInit) << "not yet: exactly LostTime after the login reply";
    Clock.Advance(1);
    ASSERT_TRUE(PassUntil([&] { return Data(*host).State == ssLogin; }, 3));
    const size_t logins = Peer.Logins();
    Passes(1);
    // After a loss the next login does not wait for the 5000 ms retry gap.
    EXPECT_EQ(Peer.Logins(), logins + 1) << "the next login is due at once";
    Events->WriteQueuedEvents();
    EXPECT_THAT(StoredEventCodes(host->Id), ::testing::Contains(EventCodeLost));
}

TEST_F(HosterTest, MixedBatchRenewsLastReplyAndIsSentAgain) {
    auto site = NewSite();
    auto host = AddHost("North", "127.0.0.26", site);
    Passes(3);
    ASSERT_EQ(Data(*host).State, ssInit);
    // Only 't' times out; the rest of the init batch is answered.
    Peer.Override = [](const TRequestRecord& r) -> std::optional<uint8_t> {
        if (r.Kind == RequestKindRR && r.RR.Cmd == 't') return rrTimeout;
        return std::nullopt;
    };
    // 9000 + 9000 ms is more than LostTime, yet the host stays in init, because each partly
    // answered batch renews LastReply.
    Clock.Advance(9000);
    Passes(2);
    EXPECT_EQ(Data(*host).LastReply, Clock.NowMs());
    EXPECT_EQ(Data(*host).State, ssInit);
    const size_t before = Peer.Count(RequestKindRR, 't');
    Clock.Advance(9000);
    Passes(2);
    EXPECT_EQ(Peer.Count(RequestKindRR, 't'), before + 1) << "the batch goes out again";
    EXPECT_EQ(Data(*host).State, ssInit) << "answers keep the host from being lost";
    Peer.Override = nullptr;
    Passes(2);
    EXPECT_EQ(Data(*host).State, ssRunning);
}

TEST_F(HosterTest, ManagerErrorEndsTheSessionAtOnce) {
    auto site = NewSite();
    auto host = AddHost("North", "127.0.0.27", site);
    RunIdle(host);
    ASSERT_EQ(host->LoginResult.load(), 0);
    site->ManagerError = true;
    // A manager error ends the session at once instead of waiting for LostTime.
    Clock.Advance(1001);
    Passes(2);
    EXPECT_EQ(Data(*host).State, ssLogin);
    EXPECT_EQ(host->LoginResult.load(), 1) << "a lost session no longer shows as logged in";
    EXPECT_EQ(host->State(), StateDisconnected);
    Events->WriteQueuedEvents();
    EXPECT_THAT(StoredEventCodes(host->Id), ::testing::Contains(EventCodeLost));
}

// ---------------------------------------------------------------------------
// Stop, release, re-login

TEST_F(HosterTest, StopLogsOutHostsInEveryStateOnceAfterTheirBatches) {
    auto c = AddHost("C", "127.0.0.33", NewSite());
    RunIdle(c);
    auto b = AddHost("B", "127.0.0.32", NewSite());
    auto silent = NewSite();
    silent->Silent = true;
    auto a = AddHost("A", "127.0.0.31", silent);
    const uint32_t addressA = Net("127.0.0.31"), addressB = Net("127.0.0.32");
    const uint32_t addressC = Net("127.0.0.33");
    // a's login, b's init batch and c's next query stay in flight.
    Peer.HoldIf = [&](const TRequestRecord& r) {
        return r.Address == addressA || r.Address == addressC ||
               (r.Address == addressB && r.Kind == RequestKindRR);
    };
    Clock.Advance(ScanPeriodMs + 1);
    Passes(4);
    ASSERT_EQ(Data(*a).State, ssLogin);
    ASSERT_EQ(Data(*b).State, ssInit);
    ASSERT_EQ(Data(*c).State, ssRunning);
    // One login for a, the three init records for b, and the nine records of c's query batch.
    ASSERT_EQ(Peer.Held.size(), 1u + 3u + 9u);

    // After the stop signal no logout goes out while a host still has records in flight.
    Poller->SignalStop();
    Passes(3);
    EXPECT_EQ(Peer.Logouts(), 0u) << "each waits for its pending batch";
    Peer.HoldIf = nullptr;
    Peer.Release();
    bool ended = false;
    // Each host logs out once its batch is back, and the pass that has every host logged out and
    // removed returns true.
    for (int i = 0; i < 10 && !ended; ++i)
        ended = Poller->RunPass();
    EXPECT_TRUE(ended);
    EXPECT_EQ(Poller->HostCount(), 0u);
    for (uint32_t address : {addressA, addressB, addressC})
        EXPECT_EQ(Peer.Logouts(address), 1u);
    for (const auto& host : {a, b, c}) {
        // The poller has given back its lock on each node.
        EXPECT_EQ(host->LockCount(), 0);
        EXPECT_EQ(host->State(), StateDisconnected);
        EXPECT_EQ(host->LoginResult.load(), 1) << "logged out";
        EXPECT_EQ(host->StatusNote(), "Logout");
    }
}

TEST_F(HosterTest, ReleasedHostLogsOutAndLeavesTheList) {
    auto host = AddHost("North", "127.0.0.34", NewSite());
    RunIdle(host);
    EXPECT_EQ(host->LockCount(), 1);
    // Free releases the node; the poller logs it out and drops it, and gives up its lock only
    // then.
    host->Free();
    ASSERT_TRUE(PassUntil([&] { return Poller->HostCount() == 0; }, 20));
    EXPECT_EQ(Peer.Logouts(), 1u);
    EXPECT_EQ(host->LockCount(), 0);
    Passes(5);
    EXPECT_EQ(Peer.Logouts(), 1u);
}

TEST_F(HosterTest, AddingAHostTwiceKeepsOneSession) {
    auto host = AddHost("North", "127.0.0.35", NewSite());
    auto data = host->HosterData();
    // A second AddHost of the same node returns the existing session data and takes no second
    // lock.
    EXPECT_EQ(Poller->AddHost(host), data);
    EXPECT_EQ(Poller->HostCount(), 1u);
    EXPECT_EQ(host->LockCount(), 1);
}

// A polling thread that fails while a request is in flight has not logged
// its hosts out: the owner must keep the tree, whose host nodes own the
// record that the carrier still holds.
TEST_F(HosterTest, ThreadThatFailsWithARequestInFlightDoesNotCountAsEnded) {
    std::vector<TRequestRecord*> inFlight;
    platform::Event posted{true, false};
    // A carrier that takes the batch, signals the test and then throws, so the records stay out
    // with nothing to answer them.
    auto failing = [&](std::span<void* const> items) -> bool {
        for (void* item : items)
            inFlight.push_back(static_cast<TRequestRecord*>(item));
        posted.Set();
        throw std::runtime_error("carrier refused the batch");
    };
    Poller->Destroy();
    Poller = TThreadBase::New<THoster>(Clock, failing, Events);
    // No site is registered, so nothing would answer anyway.
    auto host = AddHost("North", "127.0.0.36", nullptr);
    Poller->StartPolling(Tree.get());
    // Waits up to 30 s of real time for the failing carrier to be handed the login batch.
    ASSERT_TRUE(posted.Wait(30000));
    Poller->Stop();
    ASSERT_EQ(inFlight.size(), 1u);
    EXPECT_EQ(inFlight[0]->Posted, 1);
    EXPECT_FALSE(Poller->Ended()) << "the login record is still the carrier's";
    // Only after the check are the records handed back, so that TearDown can end.
    for (TRequestRecord* record : inFlight)
        record->Event->Set();
}

// A thread left running after a forced stop goes on over the connection it
// was created with while the connection module clears its global.
TEST_F(HosterTest, RequestsTravelOverTheConnectionTheHosterWasCreatedWith) {
    ASSERT_TRUE(ConUdpInitialize());
    ASSERT_TRUE(ConnectionInitialize(Config.UdpTimeout));
    LoopbackLease lease(81);
    fakeem::Server server;
    auto site = server.AddSite(lease);
    server.Start();
    Poller->Destroy();
    // An empty poster makes the poller send through the connection module; it is created while the
    // global Connection is set.
    Poller = std::make_shared<THoster>(Clock, TRequestPoster{}, Events);
    Poller->SetPassPauseMs(1);
    Poller->StartPolling(Tree.get());
    // The global is taken away after the poller was made, so the requests can only travel over the
    // connection the poller already has.
    std::shared_ptr<TConnection> carrier = std::move(Connection);
    auto host = AddHost("North", lease.Get().c_str(), nullptr);

    // Replies come over real UDP, so real time bounds both loops.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Data(*host).State == ssLogin && std::chrono::steady_clock::now() < deadline)
        Poller->RunPass();
    EXPECT_EQ(Data(*host).State, ssInit);
    EXPECT_EQ(host->LoginResult.load(), 0);

    Poller->SignalStop();
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline)
        ended = Poller->RunPass();
    EXPECT_TRUE(ended);
    {
        std::lock_guard<std::mutex> guard(site->Lock);
        EXPECT_EQ(site->Logouts, 1);
    }
    // Put back so that ConnectionFinalize finds it.
    Connection = std::move(carrier);
    ConnectionFinalize();
    ConUdpFinalize();
    server.Stop();
}

// ---------------------------------------------------------------------------
// Running phase: scan

TEST_F(HosterTest, ScanFindsUnitsOnTwoShelvesAndIdentifiesThem) {
    auto site = NewSite();
    site->AddUnit(1, 0x01, NamedUnit("ALPHA"));
    site->AddUnit(1, 0x0E, NamedUnit("BRAVO"));
    site->AddUnit(1, 0x11, NamedUnit("CHARLIE", 2));
    site->AddUnit(2, 0x81, NamedUnit("DELTA"));
    site->AddUnit(2, 0xFE, NamedUnit("ECHO"));
    auto host = AddHost("North", "127.0.0.41", site);
    RunIdle(host);

    std::vector<std::shared_ptr<TDeviceNode>> devices;
    host->GetDevices(devices);
    EXPECT_EQ(devices.size(), 5u);
    const std::map<std::pair<int, uint8_t>, std::string> expected{{{1, 0x01}, "ALPHA"},
                                                                  {{1, 0x0E}, "BRAVO"},
                                                                  {{1, 0x11}, "CHARLIE"},
                                                                  {{2, 0x81}, "DELTA"},
                                                                  {{2, 0xFE}, "ECHO"}};
    for (const auto& [place, name] : expected) {
        auto dev = Device(host, place.first, place.second);
        ASSERT_TRUE(dev) << name;
        EXPECT_EQ(dev->Name(), name);
        EXPECT_EQ(dev->NeedIdentity.load(), 0);
        EXPECT_EQ(dev->InventoryStale.load(), 0);
        EXPECT_EQ(dev->ConfigLength.load(), 64);
        EXPECT_EQ(dev->ConfigAddress.load(), 0x2000u);
        EXPECT_EQ(dev->ConfigSize.load(), 128u);
        EXPECT_EQ(dev->MaxRun.load(), 200);
        EXPECT_GT(dev->Id.load(), 0);
    }
    EXPECT_EQ(Device(host, 1, 0x11)->InventoryCount(), 2u);
    Passes(1);
    EXPECT_EQ(host->InventoryChanged.load(), 0) << "written and cleared by the pass";

    // Identity and inventory requests carry 200 ms more per record index.
    std::vector<uint32_t> timeouts;
    // Port-7 'O' requests go to the element manager itself and are left out.
    for (const TRequestRecord& r : Peer.Posted)
        if (r.Kind == RequestKindRR && r.RR.Cmd == 'O' && r.Port != 7)
            timeouts.push_back(r.Timeout);
    ASSERT_GE(timeouts.size(), 8u);
    // For example, the fourth such request, index 3, has 2000 + 600 = 2600 ms.
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(timeouts[i], 2000u + 200u * i);
}

TEST_F(HosterTest, ScanMarksLostUnitsAndIdentifiesThemAgainWhenBack) {
    auto site = NewSite();
    site->AddUnit(1, 0x01, NamedUnit("ALPHA"));
    site->AddUnit(2, 0x02, NamedUnit("BRAVO"));
    auto host = AddHost("North", "127.0.0.42", site);
    RunIdle(host);
    auto bravo = Device(host, 2, 0x02);
    ASSERT_TRUE(bravo);
    RunScan(host);
    EXPECT_EQ(bravo->State(), StateNormal);

    // Kept so the unit can be put back unchanged.
    fakeem::Unit saved = site->Units.at({2, 0x02});
    site->Units.erase({2, 0x02});
    RunScan(host);
    EXPECT_EQ(bravo->State(), StateDisconnected) << "not in the scan: lost";
    EXPECT_EQ(bravo->NeedIdentity.load(), 1);
    EXPECT_EQ(host->State(), StateDisconnected);
    EXPECT_EQ(Device(host, 1, 0x01)->State(), StateNormal);

    site->Units[{2, 0x02}] = saved;
    const size_t identities = Peer.CountTo('O', 2, 0x02);
    RunScan(host);
    EXPECT_EQ(Peer.CountTo('O', 2, 0x02), identities + 1) << "identified again";
    EXPECT_EQ(bravo->Name(), "BRAVO");
    EXPECT_EQ(bravo->NeedIdentity.load(), 0);
    RunScan(host);
    EXPECT_EQ(bravo->State(), StateNormal);
    EXPECT_EQ(host->State(), StateNormal);
}

TEST_F(HosterTest, ChangedGenerationRereadsTheInventory) {
    auto site = NewSite();
    site->AddUnit(1, 0x01, NamedUnit("ALPHA"));
    auto host = AddHost("North", "127.0.0.43", site);
    RunIdle(host);
    // 'E' requests read inventory pages.
    const size_t inventories = Peer.Count(RequestKindRR, 'E');
    RunScan(host);
    EXPECT_EQ(Peer.Count(RequestKindRR, 'E'), inventories) << "unchanged: nothing read";

    // A changed status word plus one more record: the next scan reads the inventory again.
    site->Units.at({1, 0x01}).Status = 0x0103;
    site->Units.at({1, 0x01}).Inventory.push_back(
        fakeem::MakeInventoryRecord(1, "ALPHA-2", 0x1A21, "HW", 9, 1));
    RunScan(host);
    EXPECT_GT(Peer.Count(RequestKindRR, 'E'), inventories);
    EXPECT_EQ(Device(host, 1, 0x01)->InventoryCount(), 2u);
    EXPECT_EQ(Device(host, 1, 0x01)->Status.load() & 0x0F00, 0x0100);
}

TEST_F(HosterTest, ScanStatusSetsUnitState) {
    auto site = NewSite();
    site->AddUnit(1, 0x01, NamedUnit("ALPHA"));
    auto host = AddHost("North", "127.0.0.44", site);
    RunIdle(host);
    site->Units.at({1, 0x01}).Status = 0x0000; // severity 0: alarm
    RunScan(host);
    EXPECT_EQ(Device(host, 1, 0x01)->State(), StateAlarm);
    EXPECT_EQ(host->State(), StateAlarm);
}

// ---------------------------------------------------------------------------
// Running phase: events

std::vector<fakeem::Bytes> FillRing(fakeem::Site& site, int count, uint16_t position) {
    // Appends count frames for one position. Frame i has i % 17 data bytes of value i, time
    // 1700000000 + i and code 100 + i % 50. The frames therefore differ in length, and every unit
    // code is at least 100, which the tests use to count them apart from the host's own codes such
    // as login.
    std::vector<fakeem::Bytes> frames;
    for (int i = 0; i < count; ++i) {
        fakeem::Bytes data(static_cast<size_t>(i % 17), static_cast<uint8_t>(i));
        frames.push_back(fakeem::MakeEventFrame(1700000000 + i, position,
                                                static_cast<uint16_t>(100 + i % 50), data));
        site.StoreFrame(frames.back());
    }
    return frames;
}

TEST_F(HosterTest, RingIsDownloadedChunkByChunkIntoEventFiles) {
    auto site = NewSite();
    site->AddUnit(1, 0x01, NamedUnit("ALPHA"));
    const auto frames = FillRing(*site, 300, 0x0101);
    auto host = AddHost("North", "127.0.0.51", site);
    ASSERT_TRUE(PassUntil([&] { return Data(*host).State == ssRunning; }));

    bool sawNote = false, sawRootNote = false;
    // The clock moves 1000 ms at each check, so scans come due while the backlog is read. The wait
    // ends when reading is back to once per scan.
    ASSERT_TRUE(PassUntil(
        [&] {
            sawNote = sawNote || host->StatusNote().rfind("Event(", 0) == 0;
            sawRootNote = sawRootNote || Tree->Root()->StatusNote().rfind("Event time: ", 0) == 0;
            Clock.Advance(1000);
            return Data(*host).EventReadsPerRound == EventReadsDrained;
        },
        400));
    EXPECT_TRUE(sawNote) << "catch-up note while the backlog is read";
    EXPECT_TRUE(sawRootNote);
    EXPECT_EQ(host->EventPtr.load(), site->WritePointerValue());
    EXPECT_EQ(host->EventWritePtr.load(), 0u);
    Passes(1);
    // Once the ring is drained, a further pass clears both catch-up notes.
    EXPECT_EQ(host->StatusNote().rfind("Event(", 0), std::string::npos);
    EXPECT_EQ(Tree->Root()->StatusNote(), "");

    Events->WriteQueuedEvents();
    const auto codes = StoredEventCodes(host->Id);
    size_t unitEvents = 0;
    for (uint16_t code : codes)
        if (code >= 100) ++unitEvents;
    EXPECT_EQ(unitEvents, frames.size()) << "every frame, also those split across reads";
}

TEST_F(HosterTest, DrainedRingIsReadOncePerScanUntilAFullChunkArrives) {
    auto site = NewSite();
    auto host = AddHost("North", "127.0.0.52", site);
    RunIdle(host);
    ASSERT_EQ(Data(*host).EventReadsPerRound, EventReadsDrained);
    const size_t reads = site->EventReads.size();
    // While drained, the ring is read only with a scan: ten passes read nothing, and a due scan
    // reads once.
    Passes(10);
    EXPECT_EQ(site->EventReads.size(), reads) << "nothing between scans";
    Clock.Advance(1001);
    Passes(2);
    EXPECT_EQ(site->EventReads.size(), reads + 1);

    // 100 frames fill more than a chunk, so the next read comes back full and the poller keeps
    // reading without waiting for scans.
    FillRing(*site, 100, 0x0101);
    Clock.Advance(1001);
    Passes(2);
    EXPECT_EQ(Data(*host).EventReadsPerRound, EventReadsBacklog) << "a full chunk: burst mode";
    const size_t before = site->EventReads.size();
    Passes(2);
    EXPECT_EQ(site->EventReads.size(), before + 10) << "read without waiting for the scan";
}

TEST_F(HosterTest, PointerFollowsTheRingAcrossItsEnd) {
    auto site = NewSite(2000);
    auto host = AddHost("North", "127.0.0.53", site);
    RunIdle(host);
    FillRing(*site, 30, 0x0101);
    RunScan(host);
    ASSERT_TRUE(PassUntil([&] { return host->EventPtr.load() == site->WritePointerValue(); }));
    // A pointer's top byte is its lap and its low 24 bits are the offset; 30 more frames carry the
    // write pointer into lap 1.
    ASSERT_EQ(site->WritePointerValue() >> 24, 0u);
    FillRing(*site, 30, 0x0101);
    ASSERT_EQ(site->WritePointerValue() >> 24, 1u) << "the ring wrapped";
    RunScan(host);
    ASSERT_TRUE(PassUntil([&] { return host->EventPtr.load() == site->WritePointerValue(); }));
    bool crossed = false;
    for (uint32_t p : site->EventReads)
        crossed = crossed || (p >> 24) == 1;
    EXPECT_TRUE(crossed);
    Events->WriteQueuedEvents();
    size_t unitEvents = 0;
    for (uint16_t code : StoredEventCodes(host->Id))
        if (code >= 100) ++unitEvents;
    EXPECT_EQ(unitEvents, 60u) << "frames across the ring's end are whole";
}

TEST_F(HosterTest, RootShowsTheLongestCatchUpTimeAboveOneSecond) {
    auto host = AddHost("North", "127.0.0.54", NewSite());
    RunIdle(host);
    // TimeLeft is in ms. 1001 ms shows as one second, exactly 1000 ms shows nothing, and 3723000
    // ms = 3723 s = 1 h 2 min 3 s.
    const struct {
        uint32_t TimeLeft;
        const char* Note;
    } cases[] = {{1001, "Event time: 00:00:01"}, {1000, ""}, {3723000, "Event time: 01:02:03"}};
    for (const auto& c : cases) {
        host->TimeLeft = c.TimeLeft;
        Passes(1);
        EXPECT_EQ(Tree->Root()->StatusNote(), c.Note) << c.TimeLeft;
    }
}

// Frames overwritten before they were read: the answer starts at the oldest
// byte left instead of at the asked pointer. Its bytes are not used, and the
// download goes on from its end.
TEST_F(HosterTest, ARingThatOverranTheReaderIsReadOnFromTheAnswersEnd) {
    constexpr uint32_t ringSize = 2000;
    auto site = NewSite(ringSize);
    auto host = AddHost("North", "127.0.0.55", site);
    RunIdle(host);
    ASSERT_EQ(host->EventPtr.load(), 0u);
    const auto frames = FillRing(*site, 70, 0x0101);
    const uint32_t written = site->WritePointerValue();
    ASSERT_EQ(written >> 24, 1u) << "more than a whole ring since the last read";
    // The oldest byte still in the ring is the write pointer's offset in lap 1.
    const uint32_t oldest = written & 0xFFFFFF;
    ASSERT_GT(oldest, 0u);

    RunScan(host);
    // The poller asked from its pointer 0, and the site answered from the oldest byte instead.
    ASSERT_EQ(site->EventReads.back(), 0u);
    EXPECT_EQ(host->EventPtr.load(), oldest + EventChunkSize);
    EXPECT_EQ(Data(*host).EventBufCount, 0u) << "the answer's bytes are not used";
    const size_t skipped = site->EventReads.size();

    RunScan(host);
    ASSERT_GT(site->EventReads.size(), skipped);
    EXPECT_EQ(site->EventReads[skipped], oldest + EventChunkSize);
    ASSERT_TRUE(PassUntil([&] { return host->EventPtr.load() == written; }));

    // Every frame that begins after the skipped chunk is filed whole.
    size_t offset = 0, expected = 0;
    // Counts the frames whose running offset from the first frame is at or past oldest +
    // EventChunkSize.
    for (const auto& frame : frames) {
        if (offset >= oldest + EventChunkSize) ++expected;
        offset += frame.size();
    }
    Events->WriteQueuedEvents();
    size_t unitEvents = 0;
    for (uint16_t code : StoredEventCodes(host->Id))
        if (code >= 100) ++unitEvents;
    EXPECT_EQ(unitEvents, expected);
}

// An event answer whose reply frame's length byte is smaller than the bytes
// that follow it carries fewer ring bytes than End - Start. Taking it would
// move the pointer past bytes that never arrived; it is no answer at all.
TEST_F(HosterTest, EventAnswerShorterThanItsRangeMovesNoPointer) {
    auto site = NewSite();
    auto host = AddHost("North", "127.0.0.56", site);
    RunIdle(host);
    const auto frames = FillRing(*site, 40, 0x0101);
    // The reply frame 30 00 20: a 12-byte header and 20 of the 243 bytes.
    Peer.Tamper = [](TRequestRecord& r) {
        // Only a full-chunk answer is cut: 0x20 = 32, the 12-byte header plus 20 ring bytes.
        if (r.RR.Cmd == 'A' && r.RR.RLen == 12 + EventChunkSize) r.RR.RLen = 0x20;
    };
    RunScanOnce(host);
    Passes(4);
    EXPECT_EQ(host->EventPtr.load(), 0u) << "no byte past the pointer was received";
    EXPECT_EQ(Data(*host).EventBufCount, 0u);

    // With untampered answers the download goes on from pointer 0 and every frame arrives.
    Peer.Tamper = nullptr;
    RunScan(host);
    ASSERT_TRUE(PassUntil([&] { return host->EventPtr.load() == site->WritePointerValue(); }));
    Events->WriteQueuedEvents();
    size_t unitEvents = 0;
    for (uint16_t code : StoredEventCodes(host->Id))
        if (code >= 100) ++unitEvents;
    EXPECT_EQ(unitEvents, frames.size()) << "no frame skipped";
}

// A peer that answers, but only with malformed answers, is as good as
// silent: after LostTime the host is lost and logs in again, instead of
// sending the same batch for ever with no message.
struct MalformedCase {
    const char* Name;
    uint8_t Command;
    uint8_t Length; // the reply's data length as the peer cuts it
};
class MalformedAnswerTest : public HosterTest,
                            public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedAnswerTest, KeepsNoHostAlive) {
    const MalformedCase c = GetParam();
    auto site = NewSite();
    site->AddUnit(1, 0x01, NamedUnit("ALPHA"));
    auto host = AddHost("North", "127.0.0.57", site);
    RunIdle(host);
    FillRing(*site, 5, 0x0101);
    // Every answer to the chosen command gets the cut length; answers to other commands stay
    // intact.
    Peer.Tamper = [c](TRequestRecord& r) {
        if (r.RR.Cmd == c.Command) r.RR.RLen = c.Length;
    };
    const size_t logins = Peer.Logins();
    // The clock moves 1001 ms every other pass, so 40 passes give 20020 ms, twice LostTime.
    for (int i = 0; i < 40 && Data(*host).State == ssRunning; ++i) {
        if (i % 2 == 0) Clock.Advance(1001);
        Passes(1);
    }
    EXPECT_EQ(Data(*host).State, ssLogin) << "lost after LostTime";
    Passes(2);
    EXPECT_GT(Peer.Logins(), logins);
    Events->WriteQueuedEvents();
    EXPECT_THAT(StoredEventCodes(host->Id), ::testing::Contains(EventCodeLost));
}

// The three cuts: a 100-byte scan answer, an event answer below its 12-byte header, and an event
// answer whose length byte keeps only 20 ring bytes.
INSTANTIATE_TEST_SUITE_P(Answers, MalformedAnswerTest,
                         ::testing::Values(MalformedCase{"ShortScanHalf", 'N', 100},
                                           MalformedCase{"EventAnswerUnderItsHeader", 'A', 11},
                                           MalformedCase{"EventAnswerCutByItsLengthByte", 'A',
                                                         12 + 20}),
                         CaseName{});

// The pointer that the event worker saves is that of the first byte not yet
// in a frame on its way to disk: a frame cut by the ring's write pointer is
// downloaded again whole after a restart.
TEST_F(HosterTest, SavedPointerStopsAtAFrameNotYetWhole) {
    auto site = NewSite();
    auto host = AddHost("North", "127.0.0.58", site);
    RunIdle(host);
    FillRing(*site, 3, 0x0101);
    // The ring's write pointer after three whole frames.
    const uint32_t whole = site->WritePointerValue();
    FillRing(*site, 1, 0x0101);
    // Only ten bytes of the fourth frame are written.
    site->SetWritePointer(whole + 10); // the fourth frame is only begun
    RunScan(host);
    ASSERT_EQ(host->EventPtr.load(), whole + 10);
    // Those ten bytes wait in the buffer, which starts at the cut frame's first byte.
    EXPECT_EQ(Data(*host).EventBufCount, 10u);
    EXPECT_EQ(Data(*host).EventBufPtr, whole);
    Events->WriteQueuedEvents();
    std::string error;
    sqlite3_stmt* stmt = nullptr;
    // The saved pointer is the start of the cut frame, not the read pointer.
    ASSERT_TRUE(SqlPrepare(stmt, "SELECT eventptr FROM host WHERE id=?", {host->Id.load()}, error));
    ASSERT_TRUE(SqlStep(stmt, error));
    EXPECT_EQ(static_cast<uint32_t>(SqlColumnInt(stmt, 0)), whole);
    SqlFinalize(stmt);
}

// The offset wraps at the ring size into the next lap: 1990 + 10 in a 2000-byte ring is offset 0
// of lap 2. After lap 0xFF the lap goes to 0x80, not 0, so 1990 + 15 gives offset 5 in lap 0x80.
// Adding 0 changes nothing.
TEST(HosterPointer, AdvanceWrapsOffsetAndLap) {
    const uint32_t ring = 2000;
    EXPECT_EQ(THoster::AdvanceEventPtr(0x01000000 | 1990, 10, ring), 0x02000000u);
    EXPECT_EQ(THoster::AdvanceEventPtr(0xFF000000 | 1990, 15, ring), 0x80000005u);
    EXPECT_EQ(THoster::AdvanceEventPtr(0x00000010, 0, ring), 0x00000010u);
}

// The next chunk starts 243 (0xF3) bytes on: 0 gives 0xF3; ring - 243 gives offset 0 of the next
// lap; ring - 100 gives offset 143 of the next lap; lap 0xFF goes on to lap 0x80; ring - 1 in lap
// 0x80 gives 242 in lap 0x81.
TEST(HosterPointer, NextChunkWrapsOffsetAndLap) {
    const uint32_t ring = 0x200000;
    struct {
        uint32_t from, to;
    } cases[] = {
        {0x00000000, 0x000000F3},
        {0x03000000 | (ring - 243), 0x04000000},
        {0x03000000 | (ring - 100), 0x04000000 | 143},
        {0xFF000000 | (ring - 243), 0x80000000},
        {0x80000000 | (ring - 1), 0x81000000 | 242},
    };
    for (const auto& c : cases)
        EXPECT_EQ(THoster::NextEventPtr(c.from, ring), c.to) << std::hex << c.from;
}

// ---------------------------------------------------------------------------
// Running phase: inventory, memory reads, give-up

TEST_F(HosterTest, InventoryPagesAreReadUntilAnAnswerEndsThem) {
    auto site = NewSite();
    site->AddUnit(1, 0x01, NamedUnit("ALPHA", 3));
    fakeem::Unit uncounted = NamedUnit("BRAVO", 1);
    // Its last argument, false, makes a record without bit 31.
    uncounted.Inventory.push_back(fakeem::MakeInventoryRecord(1, "skip", 1, "x", 1, 1, false));
    site->AddUnit(1, 0x02, uncounted);
    auto host = AddHost("North", "127.0.0.61", site);
    RunIdle(host);
    std::vector<int> pages;
    // Page numbers asked of unit 0x01. Four pages are asked for three records, and the fourth
    // page's answer ends the list.
    for (const TRequestRecord& r : Peer.Posted)
        if (r.Kind == RequestKindRR && r.RR.Cmd == 'E' && r.RR.Addr == 0x01)
            pages.push_back(r.RR.Data[0]);
    EXPECT_EQ(pages, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(Device(host, 1, 0x01)->InventoryCount(), 3u);
    EXPECT_EQ(Device(host, 1, 0x02)->InventoryCount(), 1u) << "records without bit 31 skipped";
}

// An answer that is a whole number of records is the last page, and its
// last record, which no byte follows, is not read.
TEST_F(HosterTest, AnAnswerOfTwoWholeRecordsGivesOneRecordAndEndsTheInventory) {
    auto site = NewSite();
    fakeem::Unit unit = NamedUnit("ALPHA", 0);
    fakeem::Bytes twoRecords;
    for (const char* name : {"FIRST", "SECOND"}) {
        const auto record = fakeem::MakeInventoryRecord(1, name, 1, "HW", 1, 1);
        twoRecords.insert(twoRecords.end(), record.begin(), record.end());
    }
    // Each record is 76 bytes, so the first page is exactly two whole records.
    ASSERT_EQ(twoRecords.size(), 152u);
    const auto third = fakeem::MakeInventoryRecord(1, "THIRD", 1, "HW", 1, 1);
    fakeem::Bytes morePage(third.begin(), third.end());
    // A second page the unit could give, which the poller never asks for.
    morePage.push_back(0xFF);
    unit.InventoryAnswers = {twoRecords, morePage};
    site->AddUnit(1, 0x01, unit);
    auto host = AddHost("North", "127.0.0.67", site);
    RunIdle(host);

    std::vector<int> pages;
    for (const TRequestRecord& r : Peer.Posted)
        if (r.Kind == RequestKindRR && r.RR.Cmd == 'E' && r.RR.Addr == 0x01)
            pages.push_back(r.RR.Data[0]);
    EXPECT_EQ(pages, (std::vector<int>{0})) << "no further page";
    auto dev = Device(host, 1, 0x01);
    ASSERT_TRUE(dev);
    const auto inventory = dev->Inventory();
    ASSERT_EQ(inventory.size(), 1u);
    EXPECT_EQ(inventory[0].FwName, "FIRST");
    EXPECT_EQ(dev->InventoryStale.load(), 0);
}

TEST_F(HosterTest, InventoryStopsAt255Records) {
    auto site = NewSite();
    fakeem::Unit big = NamedUnit("BIG", 0);
    // 300 records, more than the 255 the poller keeps.
    for (int i = 0; i < 300; ++i)
        big.Inventory.push_back(fakeem::MakeInventoryRecord(1, "R", 1, "H", i, 1));
    site->AddUnit(1, 0x01, big);
    auto host = AddHost("North", "127.0.0.62", site);
    ASSERT_TRUE(PassUntil([&] { return Data(*host).State == ssRunning; }));
    // Waits until the inventory is complete and the session is back at its query.
    ASSERT_TRUE(PassUntil(
        [&] {
            auto dev = Device(host, 1, 0x01);
            return dev && dev->InventoryStale.load() == 0 && Data(*host).SubState == rsQuery;
        },
        2000));
    EXPECT_EQ(Device(host, 1, 0x01)->InventoryCount(), 255u);
}

struct TMemoryCase {
    // The byte that the unit's memory read answers with; none gives no usable answer.
    std::optional<uint8_t> Byte;
    uint8_t EuKind;
};

class MemoryReadTest : public HosterTest, public ::testing::WithParamInterface<TMemoryCase> {};

TEST_P(MemoryReadTest, VariantByteGivesTheKind) {
    auto site = NewSite();
    fakeem::Unit eu = NamedUnit("Kalvo EU", 0);
    eu.FwDate = 5507;
    eu.FwChk = 31124;
    eu.Inventory.push_back(fakeem::MakeInventoryRecord(1, "kalvo eu-main", 1, "HW", 1, 1));
    eu.MemoryByte = GetParam().Byte;
    site->AddUnit(1, 0x01, eu);
    auto host = AddHost("North", "127.0.0.63", site);
    RunIdle(host);
    auto dev = Device(host, 1, 0x01);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->EuKind.load(), GetParam().EuKind);
    ASSERT_GE(Peer.Count(RequestKindRR, 'L'), 1u);
    // Each 'L' request is six bytes: the little-endian 32-bit value 0x30004D74, then 0 and 1.
    for (const TRequestRecord& r : Peer.Posted)
        if (r.Kind == RequestKindRR && r.RR.Cmd == 'L') {
            EXPECT_EQ(r.RR.Len, 6);
            EXPECT_EQ(fakeem::Le32(r.RR.Data.data()), 0x30004D74u);
            EXPECT_EQ(r.RR.Data[4], 0);
            EXPECT_EQ(r.RR.Data[5], 1);
        }
}

INSTANTIATE_TEST_SUITE_P(Bytes, MemoryReadTest,
                         // Two bytes are no answer: given up after three tries, the
                         // kind stays unknown for the next scan to read again.
                         ::testing::Values(TMemoryCase{0x02, 4}, TMemoryCase{0x01, 3},
                                           TMemoryCase{std::nullopt, 0}));

// A failing step's name, the change that breaks the unit, and the command that step sends.
struct TFailingUnit {
    const char* Name;
    std::function<void(fakeem::Unit&)> Break;
    char Command;
};

class GiveUpTest : public HosterTest, public ::testing::WithParamInterface<TFailingUnit> {};

TEST_P(GiveUpTest, UnitThatKeepsFailingIsLeftUntilTheNextScan) {
    auto site = NewSite();
    fakeem::Unit bad = NamedUnit("Kalvo EU", 0);
    bad.FwDate = 5507;
    bad.FwChk = 31124;
    bad.Inventory.push_back(fakeem::MakeInventoryRecord(1, "Kalvo EU", 1, "HW", 1, 1));
    GetParam().Break(bad);
    site->AddUnit(1, 0x01, bad);
    site->AddUnit(1, 0x02, NamedUnit("GOOD"));
    auto host = AddHost("North", "127.0.0.64", site);
    const uint8_t command = static_cast<uint8_t>(GetParam().Command);
    RunIdle(host); // the session goes on past the failing unit
    EXPECT_EQ(Peer.CountTo(command, 1, 0x01), 3u) << "three tries";
    EXPECT_EQ(Device(host, 1, 0x02)->Name(), "GOOD");

    // Events still come while the unit fails, and the next scan lists the
    // unit again.
    FillRing(*site, 5, 0x0102);
    RunScan(host);
    EXPECT_EQ(host->EventPtr.load(), site->WritePointerValue());
    // The next scan tries three more times: 3 + 3 = 6.
    EXPECT_EQ(Peer.CountTo(command, 1, 0x01), 6u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, GiveUpTest,
    ::testing::Values(TFailingUnit{"Identity", [](fakeem::Unit& u) { u.FailIdentity = true; }, 'O'},
                      TFailingUnit{"Inventory",
                                   [](fakeem::Unit& u) { u.InventoryNoProgress = true; }, 'E'},
                      TFailingUnit{"Memory", [](fakeem::Unit& u) { u.FailMemory = true; }, 'L'}),
    CaseName{});

TEST_F(HosterTest, NewDevicesStepDetectsALostHost) {
    auto site = NewSite();
    site->AddUnit(1, 0x01, NamedUnit("ALPHA"));
    auto host = AddHost("North", "127.0.0.65", site);
    // Caught in the new-devices step. From here every unit request (port other than 7) times out.
    ASSERT_TRUE(PassUntil([&] { return Data(*host).SubState == rsNewDevices; }));
    Peer.Override = [](const TRequestRecord& r) -> std::optional<uint8_t> {
        if (r.Kind == RequestKindRR && r.Port != 7) return rrTimeout;
        return std::nullopt;
    };
    // 10001 ms passes LostTime, so the session is lost inside the step.
    Clock.Advance(10001);
    ASSERT_TRUE(PassUntil([&] { return Data(*host).State != ssRunning; }, 10));
    EXPECT_EQ(Data(*host).State, ssLogin);
}

TEST_F(HosterTest, InventoryFilesAreRewrittenAfterAChangedPass) {
    auto site = NewSite();
    site->AddUnit(1, 0x01, NamedUnit("ALPHA"));
    auto host = AddHost("North", "127.0.0.66", site);
    // Adding a host writes no inventory file; a pass after a change does.
    EXPECT_FALSE(fs::exists(DataPath(InventoryFileName)));
    RunIdle(host);
    Passes(1);
    const std::string inventory = ReadText(DataPath(InventoryFileName));
    EXPECT_THAT(inventory, StartsWith("LocationName(Ip)"));
    EXPECT_THAT(inventory, HasSubstr(std::string(118, '-') + "\r\n"));
    EXPECT_THAT(inventory, HasSubstr("North(127.0.0.66)"));
    EXPECT_THAT(inventory, HasSubstr("ALPHA"));
    // Pads to the width with spaces and never cuts.
    auto pad = [](std::string text, size_t width) {
        text.resize(std::max(text.size(), width), ' ');
        return text;
    };
    // The rack file's header has fixed-width columns ended by CRLF, followed by a line of 81
    // dashes.
    EXPECT_THAT(ReadText(DataPath(RackInventoryFileName)),
                StartsWith(pad("Exchange", 23) + "," + pad("MDFID", 13) + "," +
                           pad("Shelf Type", 15) + "," + pad("Slot#", 10) + ",Fitted\r\n" +
                           std::string(81, '-') + "\r\n"));
}

// ---------------------------------------------------------------------------
// The stop of host polling

std::string DeviceStatuses() {
    // The status of each device row in id order, joined by ';', so one element manager with status
    // 0 gives "0;". A failed prepare gives an empty string.
    std::string statuses;
    std::string error;
    sqlite3_stmt* stmt = nullptr;
    if (SqlPrepare(stmt, "SELECT status FROM device ORDER BY id", error))
        while (SqlStep(stmt, error))
            statuses += std::to_string(SqlColumnInt(stmt, 0)) + ";";
    SqlFinalize(stmt);
    return statuses;
}

// A tree that a polling thread may still use stays, but its nodes still
// write their states (the element manager's status came after its row).
TEST_F(HosterTest, AKeptTreeStillSavesItsNodes) {
    auto host = AddHost("North", "127.0.0.67", NewSite());
    RunIdle(host);
    ASSERT_EQ(DeviceStatuses(), "0;") << "the row was written before the status came";

    TDataTree* kept = Tree.get();
    // Released without deleting from the database. Tree is emptied, but the object stays for the
    // poller, and its nodes still write their states.
    ReleaseDataTree(Tree, false);
    EXPECT_EQ(Tree, nullptr);
    EXPECT_EQ(DeviceStatuses(), "3;");

    // The nodes count as released: the session logs out and lets the host go.
    Poller->SignalStop();
    ASSERT_TRUE(PassUntil([&] { return Poller->HostCount() == 0; }, 50));
    EXPECT_EQ(Peer.Logouts(), 1u);
    // Freed by hand only after the poller has let the host go.
    delete kept;
}

// A group whose save runs the test's gate first, inside the tree's save.
class TGatedGroup : public TGroupNode {
public:
    using TGroupNode::TGroupNode;
    // Runs once, on the group's first release, which happens inside the tree's save.
    std::function<void()> Gate;
    void Release(bool deleteFromDb) override {
        if (!Released() && Gate) Gate();
        TGroupNode::Release(deleteFromDb);
    }
};

// Number of event rows, or -1 when the query fails.
int EventRows() {
    std::string error;
    sqlite3_stmt* stmt = nullptr;
    int rows = -1;
    if (SqlPrepare(stmt, "SELECT count(*) FROM events", error) && SqlStep(stmt, error))
        rows = SqlColumnInt(stmt, 0);
    SqlFinalize(stmt);
    return rows;
}

// Makes the next commit of the connection fail, so it rolls back.
int FailFirstCommit(void* commits) {
    // SQLite rolls back a commit whose hook returns nonzero. The first call returns 1 and later
    // calls return 0, while commits counts every call.
    return (*static_cast<int*>(commits))++ == 0;
}

// A tree saves its nodes in one transaction on the shared connection (the
// kept tree's save after a polling thread failed, and the tree's own end).
// Another thread's statement, here a clear's DELETE, waits for the save's
// end: it cannot run inside the transaction and be rolled back with it
// after its caller was told it succeeded (the save's commit fails here).
TEST_F(HosterTest, AnotherThreadsStatementWaitsForTheTreeSave) {
    auto host = AddHost("North", "127.0.0.67", NewSite());
    RunIdle(host);
    TDataTree* kept = Tree.get();
    std::unique_ptr<TDataTree> own;
    // Once for the kept tree released by the test, and once for a tree of the test's own that is
    // destroyed.
    for (bool keptTree : {true, false}) {
        SCOPED_TRACE(keptTree ? "the kept tree's save" : "the tree's end");
        std::string error;
        // A row for the other thread's DELETE to remove.
        ASSERT_TRUE(SqlExec("INSERT INTO events(host, position, code, edate, data, fu) "
                            "VALUES(1, 10303, 5, 1200000000, x'00', 0)",
                            error))
            << error;
        if (!keptTree)
            own = std::make_unique<TDataTree>(nullptr, "admin", "secret", nullptr, Clock);
        TDataTree& tree = keptTree ? *Tree : *own;
        auto gate = TNodeBase::New<TGatedGroup>(tree.Root()->Tree());
        ASSERT_TRUE(tree.Root()->AddChild(gate));

        bool entered = false, cleared = false;
        std::thread clear;
        auto deleteRows = [&] {
            std::string clearError;
            cleared =
                SqlExec("DELETE FROM events WHERE host=? AND position=?", {1, 10303}, clearError);
        };
        gate->Gate = [&] {
            // Inside the save: another thread that finds the connection free
            // runs its DELETE at once, inside the transaction; else it waits.
            std::thread([&] {
                // sqlite3_mutex_try takes the connection mutex only when no thread holds it. The
                // join keeps the gate, and so the save, waiting for that try.
                sqlite3_mutex* mutex = sqlite3_db_mutex(DbHandle);
                entered = sqlite3_mutex_try(mutex) == SQLITE_OK;
                if (!entered) return;
                deleteRows();
                sqlite3_mutex_leave(mutex);
            }).join();
            // The connection is busy with the save, so a second thread runs the DELETE, blocking
            // until the save has ended.
            if (!entered) clear = std::thread(deleteRows);
        };
        int commits = 0;
        // The hook makes the save's commit fail, so the transaction rolls back.
        sqlite3_commit_hook(DbHandle, FailFirstCommit, &commits);
        if (keptTree)
            ReleaseDataTree(Tree, false);
        else
            own.reset();
        if (clear.joinable()) clear.join();
        sqlite3_commit_hook(DbHandle, nullptr, nullptr);

        EXPECT_FALSE(entered) << "the connection was free inside the save's transaction";
        EXPECT_TRUE(cleared);
        EXPECT_EQ(EventRows(), 0) << "the DELETE was rolled back with the save";
        EXPECT_GE(commits, 2) << "the save's commit and the DELETE's";
    }

    Poller->SignalStop();
    ASSERT_TRUE(PassUntil([&] { return Poller->HostCount() == 0; }, 50));
    delete kept;
}

// Host polling stops however long the hosts take: a host that fell silent
// with a request waiting and hosts that never answered all log out together,
// so the stop takes about two reply time-outs, and the tree is freed, so the
// nodes save their states. The stop limit of the workers is set short here:
// a stop that kept to it would give up on the polling thread.
TEST(HostPollingStop, WaitsForEveryLogoutTogetherAndSavesTheTree) {
    // A 1500 ms reply time-out and four hosts that never answer.
    constexpr uint32_t TimeoutMs = 1500;
    constexpr int SilentHosts = 4;
    THostStopRig rig(91, TimeoutMs, SilentHosts);
    ASSERT_TRUE(rig.StartPolling());
    ASSERT_TRUE(rig.SiteRunning());
    ASSERT_TRUE(rig.SilenceWithARequestWaiting());
    // A 50 ms stop limit for the workers: a stop that kept to it would give up on the polling
    // thread.
    Hoster->SetStopLimitMs(50);

    const auto start = std::chrono::steady_clock::now();
    StopHostPolling();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();

    EXPECT_EQ(Hoster, nullptr);
    EXPECT_EQ(rig.StoredStatuses(), "3;") << "the tree was kept unsaved";
    // The logouts time out: the stop cannot end before one time-out.
    EXPECT_GE(took, TimeoutMs);
    // One logout after another would take a time-out per host.
    EXPECT_LT(took, 3 * TimeoutMs) << "took " << took << " ms";
}

} // namespace

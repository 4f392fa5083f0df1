// The whole engine, as the program runs it without a window, against a
// scripted element manager on loopback: modules started in order, the tree
// loaded from the database, hosts polled, and everything stopped again. The
// results are checked from outside: database rows, event files, inventory
// files, the tree's states and the logout at stop.

#include "DeviceEvent.h"
#include "EventFileMessages.h"
#include "FakeElementManager.h"
#include "LoopbackLease.h"
#include "MStruct.h"
#include "MessageSink.h"
#include "Modules.h"
#include "SQLiteAccess.h"
#include "StoredPointer.h"
#include "TempHome.h"
#include "TreeViewPort.h"
#include "datatree.h"
#include "hoster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sqlite3.h>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Rows(const std::string& dbPath, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << dbPath;
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i) row += "|";
                const unsigned char* text = sqlite3_column_text(stmt, i);
                row += text ? reinterpret_cast<const char*>(text) : "NULL";
            }
            rows.push_back(row);
        }
    } else {
        ADD_FAILURE() << sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

fakeem::Unit MakeUnit(const std::string& name, uint16_t status,
                      const std::vector<std::string>& records) {
    fakeem::Unit unit;
    unit.Name = name;
    unit.Status = status;
    for (size_t i = 0; i < records.size(); ++i)
        unit.Inventory.push_back(
            fakeem::MakeInventoryRecord(i == 0 ? 0 : 1, records[i], 0x1A21, "HW-" + name,
                                        5000 + static_cast<uint32_t>(i), 0x0BCD));
    return unit;
}

struct TStoredFrames {
    size_t Valid = 0;
    size_t Invalid = 0;
    std::map<uint16_t, size_t> Codes;
};

TStoredFrames ReadEventFolder(const fs::path& folder) {
    TStoredFrames frames;
    if (!fs::exists(folder)) return frames;
    for (const auto& file : fs::directory_iterator(folder)) {
        const std::string bytes = ReadText(file.path());
        const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
        size_t p = 0;
        while (p + 29 <= bytes.size() && b[p] >= 29 && p + b[p] <= bytes.size()) {
            const size_t n = b[p];
            if (fakeem::ModbusCrc(b + p, n - 2) == fakeem::Le16(b + p + n - 2))
                ++frames.Valid;
            else
                ++frames.Invalid;
            ++frames.Codes[fakeem::Le16(b + p + 25)];
            p += n;
        }
    }
    return frames;
}

class EnginePollingTest : public ::testing::Test {
protected:
    void SetUp() override {
        Temp.emplace("engine_polling_");
        Root = Temp->Root();
    }
    // Whatever the test started is stopped here, also after a failed
    // assertion: threads left running would outlive the objects they use.
    void TearDown() override {
        StopHostPolling();
        Modules.Stop();
        Server.Stop();
        Temp.reset();
    }

    std::optional<TempHome> Temp;

    fs::path Root;
    LoopbackLease NorthLease{71};
    LoopbackLease QuietLease{72};
    fakeem::Server Server;
    TModuleSequence Modules;
};

TEST_F(EnginePollingTest, PollsUnitsEventsAndInventoryAndLogsOutAtStop) {
    // The element manager: units on shelves 1 and 3, a ring of 300 events.
    fakeem::Server& server = Server;
    auto north = server.AddSite(NorthLease);
    auto silent = server.AddSite(QuietLease);
    silent->Silent = true;
    north->AddUnit(1, 0x01, MakeUnit("Ostrel 9", 3, {"Ostrel main", "Vimbar A", "Vimbar B"}));
    fakeem::Unit eu = MakeUnit("Kalvo EU", 3, {"Kalvo EU-1", "RU one", "RU two", "NTU x"});
    eu.FwDate = 5507;
    eu.FwChk = 31124;
    eu.MemoryByte = 0x01;
    north->AddUnit(1, 0x02, eu);
    north->AddUnit(3, 0x81, MakeUnit("LINE-X", 0x0001, {"LINE-X"}));
    north->AddUnit(3, 0x13, MakeUnit("LINE-Y", 3, {"LINE-Y"}));
    const uint16_t positions[] = {0x0101, 0x0102, 0x0381, 0x0313, 0x070E};
    size_t offset = 0;
    bool split = false;
    for (int i = 0; i < 300; ++i) {
        fakeem::Bytes data(static_cast<size_t>(i % 23), static_cast<uint8_t>(i + 1));
        auto frame = fakeem::MakeEventFrame(1700000000 + i, positions[i % 5],
                                            static_cast<uint16_t>(100 + i % 40), data);
        split = split || (offset / 243 != (offset + frame.size() - 1) / 243);
        offset += frame.size();
        north->StoreFrame(frame);
    }
    ASSERT_TRUE(split) << "some frame lies across two reads";
    server.Start();

    // The program's start: modules, hosts in the database, polling.
    const char* argv[] = {"telvoran", "LOGIN=admin:secret", "UDP=500", "LOST=3000"};
    Modules = EngineModules(4, argv);
    ASSERT_TRUE(Modules.Start());
    std::string error;
    const std::string insert = "INSERT INTO host(name, address, hgroup) VALUES(?, ?, 0)";
    ASSERT_GT(SqlInsert(insert, {"North", NorthLease.Get()}, error), 0) << error;
    ASSERT_GT(SqlInsert(insert, {"Quiet", QuietLease.Get()}, error), 0) << error;
    const std::string dbPath = DataPath("trelm.db");
    const fs::path dataDir = Paths.DataDir;
    const fs::path eventsDir = Paths.EventsDir;
    ASSERT_TRUE(StartHostPolling(MakeHeadlessTreeView(), Config.LoginUser, Config.LoginPassword));

    std::shared_ptr<THostNode> northNode, quietNode;
    for (const auto& child : DataTree->Root()->Children()) {
        auto host = std::dynamic_pointer_cast<THostNode>(child);
        ASSERT_TRUE(host);
        (host->Name() == "North" ? northNode : quietNode) = host;
    }
    ASSERT_TRUE(northNode && quietNode);

    auto unit = [&](int shelf, uint8_t slot) { return northNode->FindDevice(shelf, slot); };
    auto settled = [&] {
        std::lock_guard<std::mutex> guard(north->Lock);
        if (northNode->EventPtr.load() != north->WritePointerValue()) return false;
        for (auto [shelf, slot] : {std::pair{1, 0x01}, {1, 0x02}, {3, 0x81}, {3, 0x13}}) {
            auto dev = unit(shelf, static_cast<uint8_t>(slot));
            if (!dev || dev->InventoryStale.load() || dev->NeedIdentity.load()) return false;
        }
        if (unit(1, 0x02)->EuKind.load() != 3) return false;
        // Identified units take their scan status from the scan after.
        if (unit(3, 0x81)->State() != 2) return false;
        if (quietNode->State() != StateDisconnected) return false;
        return ReadText(dataDir / "btinventory.txt").find("EU 4x1") != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!settled() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(settled());

    // The tree's states: the worst unit state shows on the host, a silent
    // host is disconnected, the root shows the worst of all.
    EXPECT_EQ(unit(1, 0x01)->State(), StateNormal);
    EXPECT_EQ(unit(3, 0x81)->State(), 2);
    EXPECT_EQ(northNode->State(), 2);
    EXPECT_EQ(northNode->LoginResult.load(), 0);
    EXPECT_EQ(quietNode->State(), StateDisconnected);
    EXPECT_EQ(quietNode->StatusNote(), "Login");
    EXPECT_EQ(DataTree->Root()->State(), StateDisconnected);
    EXPECT_EQ(unit(1, 0x01)->Name(), "Ostrel 9");
    EXPECT_EQ(northNode->FindDevice(7, 0)->Name(), "Zelk-TEST");
    const uint32_t finalPointer = northNode->EventPtr.load();

    StopHostPolling();
    {
        std::lock_guard<std::mutex> guard(north->Lock);
        EXPECT_EQ(north->Logouts, 1) << "one logout at stop";
        EXPECT_FALSE(north->LoggedIn);
        EXPECT_GE(north->Logins, 1);
    }
    Modules.Stop();
    server.Stop();

    // Database: one row per unit and the element manager, with its type.
    EXPECT_THAT(Rows(dbPath, "SELECT d.position, t.fwname, t.fwdate, t.fwchksum FROM device AS d, "
                             "devtype AS t WHERE d.devtype = t.id AND d.host = 1 "
                             "ORDER BY d.position"),
                ::testing::ElementsAre("10101|Ostrel 9|6689|4660", "10102|Kalvo EU|5507|31124",
                                       "30203|LINE-Y|6689|4660", "30901|LINE-X|6689|4660",
                                       "70114|Zelk-TEST|6689|17185"));
    EXPECT_THAT(Rows(dbPath, "SELECT eventptr FROM host WHERE id = 1"),
                ::testing::ElementsAre(std::to_string(static_cast<int32_t>(finalPointer))));
    EXPECT_TRUE(Rows(dbPath, "SELECT id FROM device WHERE host = 2").empty());

    // Event files: every ring frame, whole, plus the program's login event.
    const TStoredFrames frames = ReadEventFolder(eventsDir / "0001 - North");
    EXPECT_EQ(frames.Invalid, 0u);
    size_t unitFrames = 0;
    for (const auto& [code, count] : frames.Codes)
        if (code >= 100) unitFrames += count;
    EXPECT_EQ(unitFrames, 300u);
    EXPECT_GE(frames.Codes.count(EventCodeLogin), 1u);

    // Inventory files.
    const std::string inventory = ReadText(dataDir / "inventory.txt");
    EXPECT_THAT(inventory, HasSubstr("North(" + NorthLease.Get() + ")"));
    for (const char* name :
         {"Ostrel main", "Vimbar B", "Kalvo EU-1", "NTU x", "LINE-X", "LINE-Y", "Zelk-TEST"})
        EXPECT_THAT(inventory, HasSubstr(name));
    EXPECT_THAT(inventory, ::testing::Not(HasSubstr("Quiet")));
    const std::string rack = ReadText(dataDir / "btinventory.txt");
    EXPECT_THAT(rack, HasSubstr("Zelk"));
    EXPECT_THAT(rack, HasSubstr("Ostrel 2Vimbar"));
    EXPECT_THAT(rack, HasSubstr("EU 4x1 2RU 1NTU"));
    EXPECT_THAT(rack, HasSubstr("SLIMSHELF#01"));
}

// Times of the frames of every file of a host's folder, file by file in
// file order.
std::map<std::string, std::vector<uint32_t>> StoredTimes(const fs::path& folder) {
    std::map<std::string, std::vector<uint32_t>> times;
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(folder, ec)) {
        if (!file.is_regular_file()) continue;
        const std::string bytes = ReadText(file.path());
        const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
        std::vector<uint32_t>& list = times[file.path().filename().string()];
        for (size_t p = 0; p + 29 <= bytes.size() && b[p] >= 29 && p + b[p] <= bytes.size();
             p += b[p])
            if (fakeem::Le16(b + p + 25) >= 100) list.push_back(fakeem::Le32(b + p + 1));
    }
    return times;
}

size_t FrameCount(const std::map<std::string, std::vector<uint32_t>>& times) {
    size_t n = 0;
    for (const auto& [name, list] : times)
        n += list.size();
    return n;
}

template <typename F> bool WaitFor(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A unit's event file that cannot be created (a folder of its name stands
// in the way) keeps its frames waiting; once they reach the limit, no event
// read goes out for that host, so its events stay in the ring and its stored
// pointer before them, while its scans and another host's events go on.
// When the file can be written, every frame lands once, in order, the
// downloads go on by themselves, and the failure and its end are said once.
TEST_F(EnginePollingTest, RefusedEventFileHoldsItsHostsEventsInTheRing) {
    constexpr size_t Frames = 200; // in the ring at the start, as many again later
    constexpr size_t Limit = 1000;
    auto north = Server.AddSite(NorthLease);
    auto south = Server.AddSite(QuietLease);
    // Frames from..to, North's on two units, South's on one.
    auto store = [&](size_t from, size_t to) {
        std::scoped_lock guard(north->Lock, south->Lock);
        for (size_t i = from; i < to; ++i) {
            fakeem::Bytes data(i % 17, static_cast<uint8_t>(i));
            const uint32_t time = 1700000000 + static_cast<uint32_t>(i);
            const uint16_t code = static_cast<uint16_t>(100 + i % 40);
            north->StoreFrame(fakeem::MakeEventFrame(time, i % 2 ? 0x0102 : 0x0101, code, data));
            south->StoreFrame(fakeem::MakeEventFrame(time, 0x0101, code, data));
        }
    };
    store(0, Frames);
    const uint32_t firstFrameEnd = 29;
    Server.Start();
    TEventFileMessages messages;
    SetMessageSink(&messages);
    struct TSinkReset {
        ~TSinkReset() { SetMessageSink(nullptr); }
    } sinkReset;

    const char* argv[] = {"telvoran", "LOGIN=admin:secret", "UDP=500", "LOST=3000"};
    Modules = EngineModules(4, argv);
    ASSERT_TRUE(Modules.Start());
    std::string error;
    const std::string insert = "INSERT INTO host(name, address, hgroup) VALUES(?, ?, 0)";
    ASSERT_EQ(SqlInsert(insert, {"North", NorthLease.Get()}, error), 1) << error;
    ASSERT_EQ(SqlInsert(insert, {"South", QuietLease.Get()}, error), 2) << error;
    const std::string dbPath = DataPath("trelm.db");
    const fs::path northDir = fs::path(Paths.EventsDir) / "0001 - North";
    const fs::path southDir = fs::path(Paths.EventsDir) / "0002 - South";
    const fs::path obstacle = northDir / "101.01.dat";
    ASSERT_TRUE(fs::create_directories(obstacle));
    std::shared_ptr<TDeviceEvent> events = EventWorker;
    ASSERT_TRUE(events);
    events->SetWaitingLimit(Limit);
    ASSERT_TRUE(StartHostPolling(MakeHeadlessTreeView(), Config.LoginUser, Config.LoginPassword));
    std::shared_ptr<THostNode> northNode;
    for (const auto& child : DataTree->Root()->Children())
        if (child->Name() == "North") northNode = std::dynamic_pointer_cast<THostNode>(child);
    ASSERT_TRUE(northNode);

    // The other host's events all reach their file while North is held.
    ASSERT_TRUE(WaitFor([&] { return events->HoldsBack(1); })) << "North is never held back";
    ASSERT_TRUE(WaitFor([&] { return FrameCount(StoredTimes(southDir)) == Frames; }));
    EXPECT_FALSE(events->HoldsBack(2));

    // Once a read batch that was on its way is answered, North's scans go on
    // and no event read goes out: new frames stay in its ring, while South
    // downloads its own; what waits in memory does not grow.
    auto scans = [&] {
        std::lock_guard<std::mutex> guard(north->Lock);
        return north->ScanTimes.size();
    };
    auto reads = [&] {
        std::lock_guard<std::mutex> guard(north->Lock);
        return north->EventReads.size();
    };
    const size_t scansBefore = scans();
    ASSERT_TRUE(WaitFor([&] { return scans() >= scansBefore + 2; }));
    const size_t readsHeld = reads();
    const size_t waitingHeld = events->WaitingBytes();
    const uint32_t pointerHeld = northNode->EventPtr.load();
    store(Frames, 2 * Frames);
    ASSERT_TRUE(WaitFor([&] { return FrameCount(StoredTimes(southDir)) == 2 * Frames; }));
    const size_t scansNow = scans();
    ASSERT_TRUE(WaitFor([&] { return scans() >= scansNow + 3; }));
    EXPECT_EQ(reads(), readsHeld) << "event reads went out for a held host";
    EXPECT_TRUE(events->HoldsBack(1));
    EXPECT_EQ(northNode->EventPtr.load(), pointerHeld);
    EXPECT_EQ(events->WaitingBytes(), waitingHeld);
    EXPECT_GE(waitingHeld, Limit);
    const std::optional<uint32_t> held = StoredEventPointer(dbPath, 1);
    ASSERT_TRUE(held);
    EXPECT_LT(*held & 0xFFFFFF, firstFrameEnd) << "stored past frames not on disk";
    EXPECT_EQ(StoredTimes(northDir).count("101.01.dat"), 0u);
    std::vector<std::string> said = messages.Taken();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(obstacle.string()), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("Is a directory"), std::string::npos) << said[0];

    // The folder goes: every frame reaches the disk once, the pointer follows.
    fs::remove(obstacle);
    uint32_t ringEnd = 0;
    {
        std::lock_guard<std::mutex> guard(north->Lock);
        ringEnd = north->WritePointerValue();
    }
    ASSERT_TRUE(WaitFor([&] {
        return FrameCount(StoredTimes(northDir)) >= 2 * Frames &&
               StoredEventPointer(dbPath, 1) == std::optional<uint32_t>(ringEnd);
    })) << "stored "
        << StoredEventPointer(dbPath, 1).value_or(0) << ", ring end " << ringEnd;
    EXPECT_EQ(northNode->EventPtr.load(), ringEnd);
    EXPECT_FALSE(events->HoldsBack(1));
    const auto times = StoredTimes(northDir);
    EXPECT_EQ(FrameCount(times), 2 * Frames) << "no frame twice";
    std::set<uint32_t> unique;
    for (const auto& [name, list] : times) {
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end())) << name << " out of order";
        unique.insert(list.begin(), list.end());
    }
    EXPECT_EQ(unique.size(), 2 * Frames) << "every ring frame is on disk";
    ASSERT_EQ(times.count("101.01.dat"), 1u);
    EXPECT_EQ(times.at("101.01.dat").size(), Frames);
    ASSERT_TRUE(WaitFor([&] { return messages.Taken().size() >= 2; }));
    said = messages.Taken();
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[1], "Event files are written again: every frame that waited is on disk.");
}

} // namespace

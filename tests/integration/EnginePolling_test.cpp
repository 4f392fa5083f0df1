// The whole engine, as the program runs it without a window, against a
// scripted element manager on loopback: modules started in order, the tree
// loaded from the database, hosts polled, and everything stopped again. The
// results are checked from outside: database rows, event files, inventory
// files, the tree's states and the logout at stop.

#include "DeviceEvent.h"
#include "FakeElementManager.h"
#include "LoopbackLease.h"
#include "MStruct.h"
#include "Modules.h"
#include "SQLiteAccess.h"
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
#include <optional>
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

} // namespace

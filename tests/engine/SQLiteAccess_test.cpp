/*
 * Tests the SQLite access layer: schema creation and upgrade on open, statement helpers that bind
 * values and pass on SQLite's error text, busy waiting, host export to a separate file, and the
 * weekly purge of old events. SQLiteAccessTest points the XDG and HOME variables at a fresh temp
 * folder and forces UTC, then starts the configuration module. It replaces the purge clock, the
 * old-event-file deleter and debug output with recorders, and TearDown restores each of them.
 * TRawDb is a separate connection used to seed or inspect the file apart from DbHandle. Derived
 * fixtures open first, hold a rival connection, seed hosts or write the profile bookkeeping file.
 */
#include "CaseName.h"
#include "SQLiteAccess.h"

#include "Clock.h"
#include "DebugOut.h"
#include "EnvGuard.h"
#include "FileBytes.h"
#include "MStruct.h"
#include "MessageSink.h"
#include "ProfileFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Seconds per day, used to turn keep-days into a cut-off.
constexpr int64_t Day = 86400;

// 2024-03-15 12:34:56 UTC.
constexpr int64_t March15 = 1710506096;

// Converts a UTC calendar time to Unix seconds with timegm, which ignores TZ. tm takes years since
// 1900 and a zero-based month, so UnixOf(2025, 1, 2, 8) is 08:00 UTC on 2 January 2025.
int64_t UnixOf(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<int64_t>(timegm(&t));
}

// A raw connection of the test's own, beside the module's DbHandle.
class TRawDb {
public:
    explicit TRawDb(const std::string& path) {
        // A failed open is recorded as a test failure instead of throwing, so the object is still
        // built and its destructor runs.
        EXPECT_EQ(sqlite3_open(path.c_str(), &Db), SQLITE_OK) << path;
    }
    ~TRawDb() { sqlite3_close(Db); }
    TRawDb(const TRawDb&) = delete;
    TRawDb& operator=(const TRawDb&) = delete;

    // Runs the SQL and turns an error into a test failure that carries the statement and SQLite's
    // message. The message buffer is freed on both paths.
    bool Exec(const std::string& sql) {
        char* message = nullptr;
        int rc = sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, &message);
        if (rc != SQLITE_OK) ADD_FAILURE() << sql << ": " << (message ? message : "");
        sqlite3_free(message);
        return rc == SQLITE_OK;
    }

    // Every row of a query, its columns joined by "|" (NULL shows as "NULL").
    std::vector<std::string> Rows(const std::string& sql) {
        std::vector<std::string> rows;
        sqlite3_stmt* stmt = nullptr;
        // A statement that does not prepare adds a failure and yields no rows.
        if (sqlite3_prepare_v2(Db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(Db);
            return rows;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i > 0) row += "|";
                const unsigned char* text = sqlite3_column_text(stmt, i);
                // sqlite3_column_text returns null for SQL NULL, which is shown as "NULL", so a
                // NULL can be told apart from an empty text.
                row += text ? reinterpret_cast<const char*>(text) : "NULL";
            }
            rows.push_back(row);
        }
        sqlite3_finalize(stmt);
        return rows;
    }

    std::vector<std::string> Columns(const std::string& table) {
        std::vector<std::string> names;
        for (const std::string& row : Rows("SELECT name FROM pragma_table_info('" + table + "')"))
            names.push_back(row);
        return names;
    }

    // One line per sqlite_master row, sorted by name. Two snapshots match only if no table or
    // index and none of their SQL changed.
    std::string Schema() {
        std::string all;
        for (const std::string& row :
             Rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"))
            all += row + "\n";
        return all;
    }

    sqlite3* Db = nullptr;
};

class SQLiteAccessTest : public ::testing::Test {
protected:
    // The environment is set before StartConfig so the data folders it derives fall under Root.
    // tzset makes the TZ=UTC change visible to local-time formatting.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "SQLiteAccess_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        Root = pattern;
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"}) {
            fs::create_directories(Root / name);
            Env.push_back(std::make_unique<EnvGuard>(name, (Root / name).string()));
        }
        fs::create_directories(Root / "docs");
        Env.push_back(std::make_unique<EnvGuard>("XDG_DOCUMENTS_DIR", (Root / "docs").string()));
        Env.push_back(std::make_unique<EnvGuard>("TZ", "UTC"));
        tzset();
        StartConfig({});
        // Purges read the test clock, and cut-offs go to Deleted instead of touching files.
        SetPurgeClock(Clock);
        SetDeleteOldEventFiles([this](int64_t cutOff) { Deleted.push_back(cutOff); });
        platform::SetDebugCapture([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(DebugLock);
            DebugLines.push_back(line);
        });
    }

    // Closes the database before finalizing the configuration that names its path, and puts back
    // the default busy timeout, system clock, deleter and debug sink. Env is cleared last, then
    // tzset reloads the restored TZ.
    void TearDown() override {
        CloseDatabase();
        SetSqlBusyTimeout(SqlBusyTimeoutMs);
        SetPurgeClock(platform::SystemClock());
        SetDeleteOldEventFiles({});
        platform::SetDebugCapture({});
        MStructFinalize();
        std::error_code ec;
        fs::remove_all(Root, ec);
        Env.clear();
        tzset();
    }

    // Restarts the configuration module with "telvoran" plus params as argv. The c_str pointers
    // stay valid because params outlives the call.
    void StartConfig(std::vector<std::string> params) {
        MStructFinalize();
        std::vector<const char*> argv{"telvoran"};
        for (const std::string& p : params)
            argv.push_back(p.c_str());
        ASSERT_TRUE(MStructInitialize(static_cast<int>(argv.size()), argv.data()));
    }

    // Runs fn and returns what it wrote to the console.
    template <typename Fn> std::string Console(Fn fn) {
        ::testing::internal::CaptureStdout();
        fn();
        return ::testing::internal::GetCapturedStdout();
    }

    // OpenDatabase with its console output swallowed; purge is passed through.
    bool OpenQuietly(bool purge = false) {
        bool ok = false;
        Console([&] { ok = OpenDatabase(purge); });
        return ok;
    }

    // Substring search over the captured debug lines, under the same mutex the capture callback
    // takes.
    bool DebugSaid(const std::string& text) {
        std::lock_guard<std::mutex> lock(DebugLock);
        for (const std::string& line : DebugLines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    std::string DbPath() { return DataPath("trelm.db"); }

    fs::path Root;
    std::vector<std::unique_ptr<EnvGuard>> Env;
    // Purges see March15 as the current time until a test moves the clock.
    platform::ManualClock Clock{1000, March15};
    // Each cut-off handed to the old-event-file deleter, in call order.
    std::vector<int64_t> Deleted;
    std::mutex DebugLock;
    std::vector<std::string> DebugLines;
};

// ---------------------------------------------------------------------------
// Schema

TEST_F(SQLiteAccessTest, NewDatabaseGetsEveryTableColumnAndIndex) {
    std::string console;
    bool opened = false;
    // Even a brand-new file prints the events modification and reindex lines and sets AddFu to 1.
    console = Console([&] { opened = OpenDatabase(false); });
    ASSERT_TRUE(opened);
    ASSERT_NE(DbHandle, nullptr);
    EXPECT_EQ(console, "Modifying events table...\nReindex events table...\n");
    EXPECT_EQ(Config.AddFu, 1);

    TRawDb db(DbPath());
    EXPECT_THAT(db.Rows("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                        "'sqlite_%' ORDER BY name"),
                ElementsAre("device", "devtype", "events", "hgroup", "host", "settings"));
    EXPECT_THAT(db.Rows("SELECT name FROM sqlite_master WHERE type='index'"),
                ElementsAre("events_hostpos"));
    EXPECT_THAT(db.Columns("host"), ElementsAre("id", "eventptr", "name", "address", "hgroup",
                                                "expanded", "note", "widerack", "mdfid"));
    EXPECT_THAT(db.Columns("events"),
                ElementsAre("id", "host", "position", "code", "edate", "data", "fu"));
    EXPECT_EQ(db.Columns("settings").back(), "trelmbox_visible");
    // Journal mode "delete" shows the file was not switched to WAL, which would persist for other
    // connections.
    EXPECT_THAT(db.Rows("PRAGMA journal_mode"), ElementsAre("delete"));
    EXPECT_THAT(db.Rows("PRAGMA encoding"), ElementsAre("UTF-8"));
}

TEST_F(SQLiteAccessTest, SecondOpenChangesNothing) {
    ASSERT_TRUE(OpenQuietly());
    CloseDatabase();
    EXPECT_EQ(DbHandle, nullptr);
    std::string before = TRawDb(DbPath()).Schema();

    // AddFu is cleared first so the check below shows that an up-to-date file does not set it
    // again.
    Config.AddFu = 0;
    bool opened = false;
    std::string console = Console([&] { opened = OpenDatabase(false); });
    ASSERT_TRUE(opened);
    EXPECT_EQ(console, "");
    EXPECT_EQ(Config.AddFu, 0);
    EXPECT_EQ(TRawDb(DbPath()).Schema(), before);
}

// The oldest layout: events keyed by a device id, host and settings tables
// from before their later columns.
void BuildOldDatabase(TRawDb& db) {
    // Events keyed by device, with an edate index; host without widerack and mdfid; settings with
    // one column. Events 10 and 11 point at devices 1 and 2 on host 5, event 12 at device −1 and
    // event 13 at the missing device 99.
    db.Exec("CREATE TABLE [host] ([id] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,[eventptr] "
            "INTEGER NULL,[name] VARCHAR(20) NULL,[address] VARCHAR(50) NULL,[hgroup] INTEGER "
            "NULL,[expanded] INTEGER NULL,[note] TEXT NULL)");
    db.Exec("INSERT INTO host(id, name) VALUES(5, 'h5')");
    db.Exec("CREATE TABLE [device] ([id] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,[host] "
            "INTEGER NULL,[devtype] INTEGER NULL,[position] INTEGER NULL,[status] INTEGER "
            "NULL,[serno] INTEGER NULL,[cfgtype] INTEGER NULL,[cfgchanged] INTEGER NULL,[cfgchk] "
            "INTEGER NULL,[config] BLOB NULL,[eventdate] INTEGER NULL,[eventcrc] INTEGER DEFAULT "
            "0)");
    db.Exec("INSERT INTO device(id, host, position) VALUES(1, 5, 10203), (2, 5, 20101)");
    db.Exec("CREATE TABLE [events] ([id] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,[device] "
            "INTEGER NULL,[code] INTEGER NULL,[edate] INTEGER NULL,[data] BLOB NULL)");
    db.Exec("CREATE INDEX events_edate ON events(edate)");
    db.Exec("INSERT INTO events(id, device, code, edate, data) VALUES"
            "(10, 1, 100, 1000, x'0102'), (11, 2, 101, 1001, x''), (12, -1, 102, 1002, NULL), "
            "(13, 99, 103, 1003, x'FF')");
    db.Exec("CREATE TABLE [settings] ([id] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,"
            "[main_wnd_max] INTEGER NULL)");
    db.Exec("INSERT INTO settings(id, main_wnd_max) VALUES(1, 1)");
}

TEST_F(SQLiteAccessTest, OldEventsTableIsConvertedReindexedAndVacuumed) {
    {
        TRawDb db(DbPath());
        BuildOldDatabase(db);
    }
    bool opened = false;
    std::string console = Console([&] { opened = OpenDatabase(false); });
    ASSERT_TRUE(opened);
    // Upgrading the old layout prints two modification passes, a reindex and a vacuum ("Cleaning
    // database"), and sets AddFu.
    EXPECT_EQ(console, "Modifying events table...\nModifying events table...\n"
                       "Reindex events table...\nCleaning database...\n");
    EXPECT_EQ(Config.AddFu, 1);

    TRawDb db(DbPath());
    EXPECT_THAT(db.Columns("events"),
                ElementsAre("id", "host", "position", "code", "edate", "data", "fu"));
    // Negative device ids are dropped; an unknown device keeps its event
    // without a host.
    EXPECT_THAT(db.Rows("SELECT id, host, position, code, edate, hex(data), fu FROM events "
                        "ORDER BY id"),
                ElementsAre("10|5|10203|100|1000|0102|NULL", "11|5|20101|101|1001||NULL",
                            "13|NULL|NULL|103|1003|FF|NULL"));
    // The old events_edate index is gone, only events_hostpos remains, and no events_new table is
    // left behind.
    EXPECT_THAT(db.Rows("SELECT name FROM sqlite_master WHERE type='index'"),
                ElementsAre("events_hostpos"));
    EXPECT_THAT(db.Rows("SELECT name FROM sqlite_master WHERE name='events_new'"),
                ::testing::IsEmpty());
    // The older tables gain their later columns with their defaults.
    EXPECT_THAT(db.Rows("SELECT id, name, widerack, mdfid FROM host"), ElementsAre("5|h5|0|NULL"));
    EXPECT_THAT(db.Rows("SELECT id, main_wnd_max, trelmbox_visible FROM settings"),
                ElementsAre("1|1|1"));
}

TEST_F(SQLiteAccessTest, FailedConversionLeavesOldEventsUntouched) {
    {
        TRawDb db(DbPath());
        BuildOldDatabase(db);
        // A trigger in the way makes the host update fail.
        db.Exec("CREATE TRIGGER no_update BEFORE UPDATE ON events BEGIN SELECT RAISE(ABORT, "
                "'blocked'); END");
    }
    ::testing::internal::CaptureStderr();
    // The failed update is rolled back, so events keeps device and has gained only fu. Without
    // host and position the index fails and the open returns false with DbHandle null.
    EXPECT_FALSE(OpenQuietly());
    std::string messages = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(DbHandle, nullptr);
    EXPECT_TRUE(DebugSaid("Events table not converted"));
    // Without host and position the index cannot be built: start-up ends.
    EXPECT_THAT(messages, HasSubstr("Cannot create events_hostpos index"));

    TRawDb db(DbPath());
    EXPECT_THAT(db.Columns("events"), ElementsAre("id", "device", "code", "edate", "data", "fu"));
    EXPECT_THAT(db.Rows("SELECT id, device FROM events ORDER BY id"),
                ElementsAre("10|1", "11|2", "12|-1", "13|99"));
}

// Once every event has its host and position, a copy that fails keeps them:
// the table is usable, start-up goes on and the next start tries again.
TEST_F(SQLiteAccessTest, FailedCopyKeepsHostAndPositionAndStartUpGoesOn) {
    {
        TRawDb db(DbPath());
        BuildOldDatabase(db);
        // A view in the way makes the copy into the new table fail.
        db.Exec("CREATE VIEW events_new AS SELECT 1 AS id");
    }
    bool opened = false;
    std::string console = Console([&] { opened = OpenDatabase(false); });
    ASSERT_TRUE(opened);
    EXPECT_EQ(console, "Modifying events table...\nModifying events table...\n"
                       "Reindex events table...\nCleaning database...\n");
    // The added host and position columns stay beside device, filled for events 10 and 11. The
    // index is built, so start-up continues.
    EXPECT_TRUE(DebugSaid("Events table kept its device column"));
    EXPECT_EQ(Config.AddFu, 1);
    {
        TRawDb db(DbPath());
        EXPECT_THAT(db.Columns("events"),
                    ElementsAre("id", "device", "code", "edate", "data", "host", "position", "fu"));
        EXPECT_THAT(db.Rows("SELECT id, host, position FROM events ORDER BY id"),
                    ElementsAre("10|5|10203", "11|5|20101", "13|NULL|NULL"));
        EXPECT_THAT(db.Rows("SELECT name FROM sqlite_master WHERE type='index'"),
                    ElementsAre("events_hostpos"));
    }

    CloseDatabase();
    // The next open tries the copy again: one modification pass, a reindex and a vacuum.
    console = Console([&] { opened = OpenDatabase(false); });
    EXPECT_TRUE(opened);
    EXPECT_EQ(console,
              "Modifying events table...\nReindex events table...\nCleaning database...\n");
}

struct TCreateFailure {
    // Message is the exact stderr line expected from the step that fails.
    const char* Blocker; // an object that takes the name the step needs
    const char* Message;
};

class CreateFailureTest : public SQLiteAccessTest,
                          public ::testing::WithParamInterface<TCreateFailure> {};

// Each Blocker takes the name a create step needs, so SQLite refuses that create. Purge and
// HostExport are requested, so an empty Deleted and a missing backup.db show that no later step
// ran.
TEST_P(CreateFailureTest, StepShowsItsTextAndStopsStartUp) {
    {
        TRawDb db(DbPath());
        db.Exec("CREATE TABLE blocker_base (a INTEGER)");
        db.Exec(GetParam().Blocker);
    }
    ::testing::internal::CaptureStderr();
    Config.HostExport = "backup";
    EXPECT_FALSE(OpenQuietly(true));
    std::string messages = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(messages, std::string(GetParam().Message) + "\n");
    EXPECT_EQ(DbHandle, nullptr);
    // Nothing after the failing step runs.
    EXPECT_TRUE(Deleted.empty());
    EXPECT_FALSE(fs::exists(DataPath("backup.db")));
}

// events_hostpos is blocked by a table because that step creates an index; the other names are
// blocked by indexes because their steps create tables.
INSTANTIATE_TEST_SUITE_P(
    EveryCreateStep, CreateFailureTest,
    ::testing::Values(
        TCreateFailure{"CREATE INDEX hgroup ON blocker_base(a)", "Cannot create hgroup table"},
        TCreateFailure{"CREATE INDEX host ON blocker_base(a)", "Cannot create host table"},
        TCreateFailure{"CREATE INDEX device ON blocker_base(a)", "Cannot create device table"},
        TCreateFailure{"CREATE INDEX devtype ON blocker_base(a)", "Cannot create devtype table"},
        TCreateFailure{"CREATE INDEX events ON blocker_base(a)", "Cannot create events table"},
        TCreateFailure{"CREATE TABLE events_hostpos (a INTEGER)",
                       "Cannot create events_hostpos index"},
        TCreateFailure{"CREATE INDEX settings ON blocker_base(a)",
                       "Cannot create settings table"}));

// The user interface shows the start-up failures in its own boxes.
TEST_F(SQLiteAccessTest, StartUpFailuresGoThroughTheMessageSink) {
    struct TSink : IMessageSink {
        void ShowError(std::string_view text) override { Boxes.emplace_back(text); }
        std::vector<std::string> Boxes;
    } sink;
    // With the sink installed, each start-up failure reaches ShowError as one message without a
    // trailing newline.
    SetMessageSink(&sink);
    {
        TRawDb db(DbPath());
        db.Exec("CREATE TABLE blocker_base (a INTEGER)");
        db.Exec("CREATE INDEX devtype ON blocker_base(a)");
    }
    EXPECT_FALSE(OpenQuietly());
    // A DataDir inside a missing folder makes the open itself fail, which gives the second message
    // with SQLite's text.
    Paths.DataDir = (Root / "missing" / "").string();
    EXPECT_FALSE(OpenQuietly());
    SetMessageSink(nullptr);
    EXPECT_THAT(sink.Boxes, ElementsAre("Cannot create devtype table",
                                        "Cannot open database file \"" + DbPath() +
                                            "\": unable to open database file"));
}

TEST_F(SQLiteAccessTest, UnopenableDatabaseShowsMessageAndFails) {
    // Without a sink, the same open failure goes to stderr with a newline.
    Paths.DataDir = (Root / "missing" / "").string();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(OpenQuietly());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Cannot open database file \"" + DbPath() + "\": unable to open database file\n");
    EXPECT_EQ(DbHandle, nullptr);
}

struct TUnusableCase {
    const char* Name;
    const char* UriParameters; // how the file is opened
    const char* Contents;      // nullptr: a database of the program's own
    const char* Error;         // SQLite's text
};

void PrintTo(const TUnusableCase& c, std::ostream* out) {
    *out << c.Name;
}

class UnusableDatabaseTest : public SQLiteAccessTest,
                             public ::testing::WithParamInterface<TUnusableCase> {
protected:
    // The URI parameters are cleared before the base TearDown so the next test opens the file
    // normally.
    void TearDown() override {
        SetDatabaseUriParameters({});
        SQLiteAccessTest::TearDown();
    }
};

// A database that would save nothing all run (it opens only for reading) or
// is no database at all ends the start: the message names the file with
// SQLite's text, and the file is left exactly as it was.
TEST_P(UnusableDatabaseTest, IsAFailedStartNamingTheFileAndLeavesItAlone) {
    // With Contents the file is written raw, and "" makes an empty file. Otherwise the module
    // builds a real database holding one host row.
    if (GetParam().Contents) {
        std::ofstream(DbPath(), std::ios::binary) << GetParam().Contents;
    } else {
        ASSERT_TRUE(OpenQuietly());
        std::string error;
        ASSERT_TRUE(SqlExec("INSERT INTO host(name, eventptr) VALUES('North', 7)", error));
        CloseDatabase();
    }
    // The file bytes are taken before the failed start. They must match afterwards, and no
    // -journal file may remain.
    const std::vector<uint8_t> before = ReadFileBytes(DbPath());
    SetDatabaseUriParameters(GetParam().UriParameters);
    struct TSink : IMessageSink {
        void ShowError(std::string_view text) override { Messages.emplace_back(text); }
        std::vector<std::string> Messages;
    } sink;
    SetMessageSink(&sink);
    Config.HostExport = "backup";
    EXPECT_FALSE(OpenQuietly(true));
    SetMessageSink(nullptr);
    EXPECT_THAT(sink.Messages,
                ElementsAre("Cannot use database file \"" + DbPath() + "\": " + GetParam().Error));
    EXPECT_EQ(DbHandle, nullptr);
    EXPECT_TRUE(Deleted.empty());
    EXPECT_FALSE(fs::exists(DataPath("backup.db")));
    EXPECT_EQ(ReadFileBytes(DbPath()), before);
    EXPECT_FALSE(fs::exists(DbPath() + "-journal"));
}

// "mode=ro" is an SQLite URI parameter that opens the file read-only, so the first write at
// start-up fails, even on an empty file. The text is long enough that SQLite reads a whole header.
INSTANTIATE_TEST_SUITE_P(
    Files, UnusableDatabaseTest,
    ::testing::Values(TUnusableCase{"OpenedReadOnly", "mode=ro", nullptr,
                                    "attempt to write a readonly database"},
                      TUnusableCase{"NewFileOpenedReadOnly", "mode=ro", "",
                                    "attempt to write a readonly database"},
                      TUnusableCase{"NotADatabase", "",
                                    "This is a text file, not a database; it goes on and on "
                                    "for a while so that SQLite reads a whole header.",
                                    "file is not a database"}),
    CaseName{});

TEST_F(SQLiteAccessTest, ModuleStartOpensAndPurgesAndStopCloses) {
    // With EventClearForce set, SQLiteAccessInitialize opens the database and purges with a
    // cut-off of 21 days before the clock. Finalize closes it, and a second Finalize runs with
    // nothing open.
    Config.EventClearForce = 1;
    bool started = false;
    Console([&] { started = SQLiteAccessInitialize(); });
    ASSERT_TRUE(started);
    EXPECT_NE(DbHandle, nullptr);
    EXPECT_THAT(Deleted, ElementsAre(March15 - 21 * Day));
    SQLiteAccessFinalize();
    EXPECT_EQ(DbHandle, nullptr);
    SQLiteAccessFinalize();
}

// ---------------------------------------------------------------------------
// Statement helpers

class StatementTest : public SQLiteAccessTest {
protected:
    void SetUp() override {
        SQLiteAccessTest::SetUp();
        // Every statement test starts with the database open.
        ASSERT_TRUE(OpenQuietly());
    }
};

// SqlPrepare clears error on success. At the end of the rows SqlStep returns false, leaves error
// empty and finalizes the statement. An empty error therefore separates "no more rows" from a
// failure.
TEST_F(StatementTest, StepAtEndReturnsFalseWithEmptyErrorAndClearedHandle) {
    sqlite3_stmt* stmt = nullptr;
    std::string error = "stale";
    ASSERT_TRUE(SqlPrepare(stmt, "SELECT id FROM hgroup", error));
    EXPECT_EQ(error, "");
    error = "stale";
    EXPECT_FALSE(SqlStep(stmt, error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(stmt, nullptr);
}

TEST_F(StatementTest, ErrorsCarrySQLiteTextAndClearTheHandle) {
    sqlite3_stmt* stmt = nullptr;
    std::string error;
    EXPECT_FALSE(SqlPrepare(stmt, "SELEC id FROM hgroup", error));
    EXPECT_THAT(error, HasSubstr("syntax error"));
    EXPECT_EQ(stmt, nullptr);

    // abs of the smallest 64-bit integer overflows, so SqlStep fails with SQLite's "integer
    // overflow" and clears the handle.
    ASSERT_TRUE(SqlPrepare(stmt, "SELECT abs(-9223372036854775807 - 1)", error));
    EXPECT_FALSE(SqlStep(stmt, error));
    EXPECT_EQ(error, "integer overflow");
    EXPECT_EQ(stmt, nullptr);

    // Binding two values to a statement with one parameter fails already in SqlPrepare.
    EXPECT_FALSE(SqlPrepare(stmt, "SELECT ?", {1, 2}, error));
    EXPECT_EQ(error, "column index out of range");
    EXPECT_EQ(stmt, nullptr);

    EXPECT_FALSE(SqlExec("INSERT INTO nowhere VALUES(1)", error));
    EXPECT_EQ(error, "no such table: nowhere");
    // SqlInsert returns 0 as its failure value and fills error the same way SqlExec does.
    EXPECT_EQ(SqlInsert("INSERT INTO nowhere VALUES(1)", error), 0);
    EXPECT_EQ(error, "no such table: nowhere");
    // stmt is null here, so this call runs on a null handle.
    SqlFinalize(stmt);
}

TEST_F(StatementTest, InsertReturnsNewRowIds) {
    std::string error;
    // SqlInsert returns the new row id: 1 for the first automatic id, 41 for an explicit one. A
    // second row with id 41 returns 0 with the constraint text.
    EXPECT_EQ(SqlInsert("INSERT INTO hgroup(name) VALUES(?)", {"a"}, error), 1);
    EXPECT_EQ(SqlInsert("INSERT INTO hgroup(id, name) VALUES(?, ?)", {41, "b"}, error), 41);
    EXPECT_EQ(error, "");
    EXPECT_EQ(SqlInsert("INSERT INTO hgroup(id) VALUES(41)", error), 0);
    EXPECT_THAT(error, HasSubstr("UNIQUE constraint failed"));
}

TEST_F(StatementTest, InsertWithoutConnectionSaysNomutex) {
    CloseDatabase();
    std::string error;
    // With the connection closed, SqlInsert returns 0 with "nomutex" and SqlExec fails with some
    // message.
    EXPECT_EQ(SqlInsert("INSERT INTO hgroup(name) VALUES('a')", error), 0);
    EXPECT_EQ(error, "nomutex");
    EXPECT_FALSE(SqlExec("DELETE FROM hgroup", error));
    EXPECT_FALSE(error.empty());
}

TEST_F(StatementTest, BoundValuesComeBackUnchanged) {
    // Values are bound instead of pasted into the SQL, so quotes, semicolons, backslashes and
    // format specifiers come back byte for byte, and blobs keep their zero bytes.
    const std::string tricky = "O'Brien's \"rack\"; DROP TABLE host; -- \\ %s %d";
    const std::vector<uint8_t> bytes{0x00, 0x27, 0xFF, 0x00, 0x5C};
    std::string error;
    // The bound values are a size_t, a negative int, 0xFFFFFFFF as unsigned and a byte vector. The
    // unsigned value is stored as 4294967295, which SqlColumnInt later reads back as −1.
    int64_t id = SqlInsert("INSERT INTO device(host, position, serno, config) VALUES(?, ?, ?, ?)",
                           {tricky.size(), -5, 0xFFFFFFFFu, bytes}, error);
    ASSERT_GT(id, 0) << error;
    ASSERT_GT(SqlInsert("INSERT INTO hgroup(name, parent, note) VALUES(?, ?, ?)",
                        {tricky, nullptr, std::string()}, error),
              0)
        << error;
    ASSERT_TRUE(SqlExec("INSERT INTO device(host, config) VALUES(?, ?)",
                        {7, std::vector<uint8_t>{}}, error))
        << error;

    sqlite3_stmt* stmt = nullptr;
    ASSERT_TRUE(SqlPrepare(stmt,
                           "SELECT name, parent IS NULL, note IS NULL, length(note) FROM "
                           "hgroup WHERE name = ?",
                           {tricky}, error));
    ASSERT_TRUE(SqlStep(stmt, error));
    std::string text;
    SqlColumnText(stmt, 0, text);
    EXPECT_EQ(text, tricky);
    EXPECT_EQ(SqlColumnInt(stmt, 1), 1);
    EXPECT_EQ(SqlColumnInt(stmt, 2), 0); // an empty text stays a text
    EXPECT_EQ(SqlColumnInt(stmt, 3), 0);
    SqlFinalize(stmt);
    EXPECT_EQ(stmt, nullptr);

    ASSERT_TRUE(
        SqlPrepare(stmt, "SELECT position, config, serno FROM device WHERE id = ?", {id}, error));
    ASSERT_TRUE(SqlStep(stmt, error));
    // blob starts as {9}, so the comparison shows SqlColumnBlob replaces the contents rather than
    // appending.
    std::vector<uint8_t> blob{9};
    SqlColumnBlob(stmt, 1, blob);
    EXPECT_EQ(blob, bytes);
    EXPECT_EQ(SqlColumnInt(stmt, 0), -5);
    EXPECT_EQ(SqlColumnInt(stmt, 2), -1); // a 32-bit view of the stored word
    EXPECT_FALSE(SqlStep(stmt, error));

    ASSERT_TRUE(
        SqlPrepare(stmt, "SELECT config, typeof(config), NULL FROM device WHERE host = 7", error));
    ASSERT_TRUE(SqlStep(stmt, error));
    // An empty byte vector is stored as a zero-length blob, not NULL (typeof says "blob"), and
    // reads back empty. A NULL column reads as both an empty text and an empty blob.
    SqlColumnBlob(stmt, 0, blob);
    EXPECT_TRUE(blob.empty());
    SqlColumnText(stmt, 1, text);
    EXPECT_EQ(text, "blob");
    SqlColumnText(stmt, 2, text);
    EXPECT_EQ(text, "");
    SqlColumnBlob(stmt, 2, blob);
    EXPECT_TRUE(blob.empty());
    SqlFinalize(stmt);
}

// Keeps a second connection to the same file so tests can hold locks against the module's
// connection.
class BusyTest : public StatementTest {
protected:
    void SetUp() override {
        StatementTest::SetUp();
        Other = std::make_unique<TRawDb>(DbPath());
    }
    void TearDown() override {
        Other.reset();
        StatementTest::TearDown();
    }
    std::unique_ptr<TRawDb> Other;
};

TEST_F(BusyTest, ConnectionsWaitThirtySecondsByDefault) {
    // A fresh raw connection reports busy_timeout 0, while the module's connection reports
    // SqlBusyTimeoutMs, which is 30000.
    EXPECT_THAT(TRawDb(DbPath()).Rows("PRAGMA busy_timeout"), ElementsAre("0"));
    sqlite3_stmt* stmt = nullptr;
    std::string error;
    ASSERT_TRUE(SqlPrepare(stmt, "PRAGMA busy_timeout", error));
    ASSERT_TRUE(SqlStep(stmt, error));
    EXPECT_EQ(SqlColumnInt(stmt, 0), SqlBusyTimeoutMs);
    SqlFinalize(stmt);
    EXPECT_EQ(SqlBusyTimeoutMs, 30000);
}

TEST_F(BusyTest, LockedDatabaseFailsWithSQLiteTextAfterTheTimeout) {
    // With a 50 ms timeout and the other connection holding an exclusive transaction, the write
    // waits at least 50 ms, fails with "database is locked" and logs SQL BUSY. Inserts and reads
    // fail the same way.
    SetSqlBusyTimeout(50);
    ASSERT_TRUE(Other->Exec("BEGIN EXCLUSIVE"));
    std::string error;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SqlExec("INSERT INTO hgroup(name) VALUES(?)", {"x"}, error));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, "database is locked");
    EXPECT_GE(waited, std::chrono::milliseconds(50));
    EXPECT_TRUE(DebugSaid("SQL BUSY"));

    EXPECT_EQ(SqlInsert("INSERT INTO hgroup(name) VALUES('x')", error), 0);
    EXPECT_EQ(error, "database is locked");

    sqlite3_stmt* stmt = nullptr;
    ASSERT_TRUE(SqlPrepare(stmt, "SELECT id FROM hgroup", error));
    EXPECT_FALSE(SqlStep(stmt, error));
    EXPECT_EQ(error, "database is locked");
    EXPECT_EQ(stmt, nullptr);

    // Once the lock is released, the same write succeeds.
    ASSERT_TRUE(Other->Exec("ROLLBACK"));
    EXPECT_TRUE(SqlExec("INSERT INTO hgroup(name) VALUES(?)", {"x"}, error)) << error;
}

TEST_F(BusyTest, StatementWaitsForALockThatIsReleased) {
    // The other connection commits after 100 ms on its own thread, well inside the 20 s timeout,
    // so the insert waits and succeeds. The join comes before TearDown destroys Other.
    SetSqlBusyTimeout(20000);
    ASSERT_TRUE(Other->Exec("BEGIN EXCLUSIVE"));
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Other->Exec("COMMIT");
    });
    std::string error;
    EXPECT_GT(SqlInsert("INSERT INTO hgroup(name) VALUES(?)", {"after"}, error), 0) << error;
    release.join();
}

// ---------------------------------------------------------------------------
// Host export

class ExportTest : public SQLiteAccessTest {
protected:
    void SetUp() override {
        SQLiteAccessTest::SetUp();
        ASSERT_TRUE(OpenQuietly());
        std::string error;
        // Seeds three groups and two hosts with quotes and NULLs, then closes, so each test's
        // reopen with HostExport set performs the export.
        ASSERT_TRUE(SqlExec("INSERT INTO hgroup(id, name, parent, expanded, note) VALUES"
                            "(1, 'Root''s', 0, 1, 'n''1'), (2, 'Sub', 1, 1, NULL), "
                            "(5, NULL, 2, 0, 'x')",
                            error))
            << error;
        ASSERT_TRUE(SqlExec("INSERT INTO host(id, eventptr, name, address, hgroup, expanded, "
                            "note, widerack, mdfid) VALUES"
                            "(7, 1234, 'O''Host', '10.0.0.1', 2, 1, 'it''s', 1, 'M''1'), "
                            "(9, -1, 'h9', 'a''b', 5, 0, NULL, 0, NULL)",
                            error))
            << error;
        CloseDatabase();
    }

    // Opens again with HOSTEXPORT set, as a start-up with that key does.
    bool ExportAs(const std::string& name) {
        // AddFu is reset to 0 so a test can see whether the export touched it.
        CloseDatabase();
        Config.HostExport = name;
        Config.AddFu = 0;
        return OpenQuietly();
    }

    // Every file in the data folder and the data root.
    std::vector<std::string> Files() {
        // Non-directory entries of DataDir and DataRoot, sorted, so a stray temporary or export
        // file shows up.
        std::vector<std::string> names;
        for (const fs::path& dir : {fs::path(Paths.DataDir), fs::path(DataRoot)})
            for (const auto& entry : fs::directory_iterator(dir))
                if (!entry.is_directory()) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(ExportTest, WritesGroupsWithTheirIdsAndHostsWithNewIds) {
    // An older backup.db is replaced. Groups keep their ids with expanded set to 0. Hosts 7 and 9
    // become 1 and 2, with eventptr and expanded reset to 0 and the other fields copied, quotes
    // included.
    std::ofstream(DataPath("backup.db")) << "an older export";
    ASSERT_TRUE(ExportAs("backup"));
    // The export's own schema run leaves the flag of the live database alone.
    EXPECT_EQ(Config.AddFu, 0);

    TRawDb db(DataPath("backup.db"));
    EXPECT_THAT(db.Rows("SELECT id, name, parent, expanded, note FROM hgroup ORDER BY id"),
                ElementsAre("1|Root's|0|0|n'1", "2|Sub|1|0|", "5||2|0|x"));
    EXPECT_THAT(db.Rows("SELECT id, eventptr, name, address, hgroup, expanded, note, widerack, "
                        "mdfid FROM host ORDER BY id"),
                ElementsAre("1|0|O'Host|10.0.0.1|2|0|it's|1|M'1", "2|0|h9|a'b|5|0||0|"));
    EXPECT_EQ(db.Columns("events").back(), "fu");
    EXPECT_THAT(Files(), ElementsAre("backup.db", "trelm.db"));
}

TEST_F(ExportTest, RefusesNamesThatAreNotPlainFileNames) {
    // Separators, dot names and absolute paths are refused, and so is "trelm", which names the
    // live file. Each is logged as HOSTEXPORT refused, the open still succeeds, and no file
    // appears.
    for (const std::string name :
         {"../escape", "sub/backup", "sub\\backup", ".", "..", "/tmp/x", "trelm"}) {
        SCOPED_TRACE(name);
        DebugLines.clear();
        ASSERT_TRUE(ExportAs(name));
        EXPECT_TRUE(DebugSaid("HOSTEXPORT refused"));
        EXPECT_THAT(Files(), ElementsAre("trelm.db"));
    }
    // "../escape" did not resolve to a file one level up, in the documents folder.
    EXPECT_FALSE(fs::exists(Root / "docs" / "escape.db"));
    EXPECT_THAT(TRawDb(DbPath()).Rows("SELECT count(*) FROM host"), ElementsAre("2"));
}

TEST_F(ExportTest, NeverWritesOverTheLiveDatabase) {
    // alias.db is a symlink to the live file. The export refuses it, and the link and the live
    // rows stay.
    fs::create_symlink(DbPath(), DataPath("alias.db"));
    ASSERT_TRUE(ExportAs("alias"));
    EXPECT_TRUE(DebugSaid("HOSTEXPORT refused"));
    EXPECT_TRUE(fs::is_symlink(DataPath("alias.db")));
    EXPECT_THAT(TRawDb(DbPath()).Rows("SELECT id FROM host ORDER BY id"), ElementsAre("7", "9"));
}

TEST_F(ExportTest, FailedExportLeavesNoTemporaryFile) {
    // A folder in the way: the finished export cannot be renamed into place.
    fs::create_directory(DataPath("busy.db"));
    ASSERT_TRUE(ExportAs("busy"));
    EXPECT_TRUE(DebugSaid("Hosts not exported"));
    // The blocking folder stays, and no file other than trelm.db is left in either folder.
    EXPECT_TRUE(fs::is_directory(DataPath("busy.db")));
    EXPECT_THAT(Files(), ElementsAre("trelm.db"));
}

TEST_F(ExportTest, ControlCharactersInTheNameBecomeUnderscores) {
    // The tab becomes an underscore, so "a\tb" is written as a_b.db.
    ASSERT_TRUE(ExportAs("a\tb"));
    EXPECT_TRUE(fs::exists(DataPath("a_b.db")));
}

// ---------------------------------------------------------------------------
// Purge of old events

class PurgeTest : public SQLiteAccessTest {
protected:
    // Telvoran.ini in the data root. DataRoot differs per profile, as the profile test shows.
    std::string BookPath() { return DataRoot + "Telvoran.ini"; }

    // Writes eventdeltime and LastEClear in section Telvoran. A missing delTime or an empty
    // lastClear leaves that key out.
    void WriteBook(std::optional<int64_t> delTime, const std::string& lastClear) {
        platform::ProfileFile book;
        if (delTime) book.WriteInt("Telvoran", "eventdeltime", *delTime);
        if (!lastClear.empty()) book.WriteString("Telvoran", "LastEClear", lastClear);
        ASSERT_TRUE(book.Save(BookPath()));
    }

    platform::ProfileFile Book() {
        platform::ProfileFile book;
        book.Load(BookPath());
        return book;
    }

    std::string Purge() { return Console(PurgeOldEvents); }
};

// KeepDays goes to EventKeepDays and Force to EventClearForce. Purges says whether a cut-off is
// expected.
struct TPurgeCase {
    const char* Name;
    int64_t Now;
    const char* LastClear; // empty: never purged
    int32_t KeepDays;
    bool Force;
    bool Purges;
};

class PurgeRuleTest : public PurgeTest, public ::testing::WithParamInterface<TPurgeCase> {};

TEST_P(PurgeRuleTest, FollowsTheWeeklyRule) {
    const TPurgeCase& c = GetParam();
    // The book is seeded with eventdeltime 777. Without a purge, EventDelTime stays 777 and
    // LastEClear is unchanged.
    WriteBook(777, c.LastClear);
    Clock.SetUnixSeconds(c.Now);
    Config.EventKeepDays = c.KeepDays;
    Config.EventClearForce = c.Force ? 1 : 0;
    std::string console = Purge();
    if (!c.Purges) {
        EXPECT_EQ(console, "");
        EXPECT_TRUE(Deleted.empty());
        EXPECT_EQ(EventDelTime, 777);
        EXPECT_EQ(Book().ReadString("Telvoran", "LastEClear", ""), c.LastClear);
        return;
    }
    // The cut-off is now minus KeepDays days in 64-bit arithmetic. From March15 with 21 days:
    // 1710506096 − 1814400 = 1708691696, which is 2024-02-23 12:34:56.
    int64_t cutOff = c.Now - int64_t{c.KeepDays} * Day;
    EXPECT_THAT(Deleted, ElementsAre(cutOff));
    EXPECT_EQ(EventDelTime, cutOff);
    EXPECT_EQ(Book().ReadInt("Telvoran", "eventdeltime", 0), cutOff);
    std::time_t now = static_cast<std::time_t>(c.Now);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", std::gmtime(&now));
    EXPECT_EQ(Book().ReadString("Telvoran", "LastEClear", ""), text);
    EXPECT_THAT(console, ::testing::StartsWith("Delete old events("));
}

// Weekly rule: 03-08 is seven days back and purges, while 03-09 23:59:59 does not. Force purges
// within the week, as does a missing or unreadable date. Across New Year, 12-30 to 01-02 purges,
// and a date a year and two days back does not. Negative keep-days never purges; 0 purges with a
// cut-off of now. A cut-off at zero or below skips the purge.
INSTANTIATE_TEST_SUITE_P(
    Cases, PurgeRuleTest,
    ::testing::Values(
        TPurgeCase{"ThreeDaysAgo", March15, "2024-03-12 09:00:00", 21, false, false},
        TPurgeCase{"ThreeDaysAgoForced", March15, "2024-03-12 09:00:00", 21, true, true},
        TPurgeCase{"SixDaysAgo", March15, "2024-03-09 23:59:59", 21, false, false},
        TPurgeCase{"SevenDaysAgo", March15, "2024-03-08 00:00:00", 21, false, true},
        TPurgeCase{"DayNumbersOnlyAcrossNewYear", UnixOf(2025, 1, 2, 8), "2024-12-30 10:00:00", 21,
                   false, true},
        TPurgeCase{"AYearAndTwoDaysAgo", March15, "2023-03-13 10:00:00", 21, false, false},
        TPurgeCase{"NeverPurged", March15, "", 21, false, true},
        TPurgeCase{"UnreadableDate", March15, "yesterday", 21, false, true},
        TPurgeCase{"NegativeKeepDays", March15, "", -1, true, false},
        TPurgeCase{"KeepNothing", March15, "", 0, true, true},
        TPurgeCase{"CutOffAtZero", 21 * Day, "", 21, true, false},
        TPurgeCase{"CutOffFarBeforeZero", March15, "", 2147483647, true, false}),
    CaseName{});

TEST_F(PurgeTest, ConsoleShowsTheCutOffAsLocalDateAndTime) {
    Config.EventClearForce = 1;
    // The cut-off is shown as a local mm/dd/yy date, with the time only when it is not midnight.
    // Under EST5, 05:00 UTC is local midnight, so only the date shows. TZ is set back to UTC
    // afterwards.
    EXPECT_EQ(Purge(), "Delete old events(02/23/24 12:34:56)...\n");
    Clock.SetUnixSeconds(UnixOf(2024, 3, 15));
    EXPECT_EQ(Purge(), "Delete old events(02/23/24)...\n");
    setenv("TZ", "EST5", 1);
    tzset();
    Clock.SetUnixSeconds(UnixOf(2024, 3, 15, 5));
    EXPECT_EQ(Purge(), "Delete old events(02/23/24)...\n");
    setenv("TZ", "UTC", 1);
    tzset();
}

TEST_F(PurgeTest, StoredCutOffIsReadEvenWithoutAPurge) {
    // With keep-days −1 nothing is purged, yet EventDelTime is reloaded from the book: 0 with no
    // key, the stored value once written.
    Config.EventKeepDays = -1;
    EventDelTime = 5;
    Purge();
    EXPECT_EQ(EventDelTime, 0);
    WriteBook(1700000000, "");
    Purge();
    EXPECT_EQ(EventDelTime, 1700000000);
}

TEST_F(PurgeTest, EachProfileKeepsItsOwnBookkeeping) {
    // The north profile gets its own book, and a second purge on the same day is skipped. The
    // south profile's book is a different file, so it purges again.
    StartConfig({"PROFILE=north"});
    Purge();
    ASSERT_EQ(Deleted.size(), 1u);
    std::string northBook = BookPath();
    EXPECT_TRUE(fs::exists(northBook));
    Purge();
    EXPECT_EQ(Deleted.size(), 1u);

    StartConfig({"PROFILE=south"});
    EXPECT_NE(BookPath(), northBook);
    Purge();
    EXPECT_EQ(Deleted.size(), 2u);
}

TEST_F(PurgeTest, UnwritableBookkeepingDoesNotStopThePurge) {
    // A directory at the book path makes saving fail. The purge still deletes, sets EventDelTime
    // and logs "Cannot write".
    fs::create_directory(BookPath());
    Config.EventClearForce = 1;
    Purge();
    EXPECT_THAT(Deleted, ElementsAre(March15 - 21 * Day));
    EXPECT_EQ(EventDelTime, March15 - 21 * Day);
    EXPECT_TRUE(DebugSaid("Cannot write"));

    // The start-up goes on as well.
    Config.EventClearForce = 0;
    // No LastEClear could be stored, so the module start counts as never purged, purges a second
    // time and still succeeds.
    bool started = false;
    Console([&] { started = SQLiteAccessInitialize(); });
    EXPECT_TRUE(started);
    EXPECT_EQ(Deleted.size(), 2u);
}

} // namespace

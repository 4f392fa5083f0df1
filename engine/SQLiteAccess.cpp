// The database "trelm.db": one connection (DbHandle) shared by every thread,
// the schema and its upgrades, statement helpers that bind every value, the
// host export and the purge of old events at start-up.
//
// Threads: the main thread opens, upgrades, purges and closes; the GUI,
// polling and event-worker threads run statements. The connection is opened
// in serialised mode, and each helper holds the connection's own mutex
// (TDbLock) across a statement and the read of its message or row id. The
// module's settings (busy time-out, purge clock, purge hook) are set before
// the threads start.

#include "SQLiteAccess.h"

#include "Clock.h"
#include "DebugOut.h"
#include "Format.h"
#include "MStruct.h"
#include "MessageSink.h"
#include "ProfileFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

using platform::DebugOut;
using platform::Format;

sqlite3* DbHandle = nullptr;
int64_t EventDelTime = 0;

namespace {

struct TModuleSettings {
    int BusyTimeoutMs = SqlBusyTimeoutMs;
    std::string UriParameters;
    const platform::Clock* PurgeClock = &platform::SystemClock();
    TDeleteOldEventFiles DeleteOldEventFiles;
};

TModuleSettings& Settings() {
    static TModuleSettings settings;
    return settings;
}

// Holds a connection's own mutex, so that a statement's result and the
// connection's message (or row id) belong together.
class TDbLock {
public:
    explicit TDbLock(sqlite3* db) : Mutex(db ? sqlite3_db_mutex(db) : nullptr) {
        sqlite3_mutex_enter(Mutex);
    }
    ~TDbLock() { sqlite3_mutex_leave(Mutex); }
    TDbLock(const TDbLock&) = delete;
    TDbLock& operator=(const TDbLock&) = delete;

private:
    sqlite3_mutex* Mutex;
};

// The console of the long start-up steps: lines show only while it is open.
class TConsole {
public:
    void Open() { IsOpen = true; }
    void Close() { IsOpen = false; }
    void Write(std::string_view line) const {
        if (!IsOpen) return;
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    bool IsOpen = false;
};

std::string ConnectionError(sqlite3* db) {
    return db ? sqlite3_errmsg(db) : sqlite3_errstr(SQLITE_MISUSE);
}

bool Prepare(sqlite3* db, sqlite3_stmt*& stmt, std::string_view sql, TSqlArgs args,
             std::string& error) {
    stmt = nullptr;
    if (!db) {
        error = ConnectionError(db);
        return false;
    }
    TDbLock lock(db);
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
        error = ConnectionError(db);
        SqlFinalize(stmt);
        return false;
    }
    int index = 1;
    for (const TSqlValue& value : args) {
        if (!stmt || value.Bind(stmt, index++) != SQLITE_OK) {
            error = stmt ? ConnectionError(db) : sqlite3_errstr(SQLITE_RANGE);
            SqlFinalize(stmt);
            return false;
        }
    }
    error.clear();
    return true;
}

// Steps once; a lock that outlasted the busy time-out is noted before the
// statement fails with SQLite's text.
int Step(sqlite3_stmt* stmt) {
    int rc = sqlite3_step(stmt);
    if ((rc & 0xFF) == SQLITE_BUSY) DebugOut("SQL BUSY");
    return rc;
}

bool Exec(sqlite3* db, std::string_view sql, TSqlArgs args, std::string& error) {
    sqlite3_stmt* stmt = nullptr;
    if (!Prepare(db, stmt, sql, args, error)) return false;
    if (!stmt) return true; // only blanks or comments
    TDbLock lock(db);
    bool done = Step(stmt) == SQLITE_DONE;
    if (!done) error = ConnectionError(db);
    SqlFinalize(stmt);
    return done;
}

void ExecIgnored(sqlite3* db, std::string_view sql) {
    std::string error;
    Exec(db, sql, {}, error);
}

// The stored definition of a table; empty when it cannot be read.
std::string TableSql(sqlite3* db, std::string_view query) {
    sqlite3_stmt* stmt = nullptr;
    std::string error;
    std::string sql;
    if (!Prepare(db, stmt, query, {}, error) || !stmt) return sql;
    TDbLock lock(db);
    if (Step(stmt) == SQLITE_ROW) SqlColumnText(stmt, 0, sql);
    SqlFinalize(stmt);
    return sql;
}

const char* const EventsSqlQuery =
    "SELECT sql FROM sqlite_master WHERE type='table' and name='events'";
const char* const SettingsSqlQuery =
    "SELECT sql FROM sqlite_master WHERE type='table' and name='settings'";

bool CreateStep(sqlite3* db, std::string_view sql, std::string_view failure) {
    std::string error;
    if (Exec(db, sql, {}, error)) return true;
    DebugOut(Format("%s: %s", {failure, error}));
    ShowErrorMessage(failure);
    return false;
}

// Copies the events into a table of the new layout that takes the old
// one's place; false (with the copy undone) when a step failed.
bool ReplaceEventsTable(sqlite3* db, std::string& error) {
    if (!Exec(db, "SAVEPOINT events_copy", {}, error)) return false;
    bool ok = Exec(db,
                   "CREATE TABLE IF NOT EXISTS [events_new] ([id] INTEGER NOT NULL PRIMARY KEY "
                   "AUTOINCREMENT,[host] INTEGER NULL,[position] INTEGER NULL,[code] INTEGER "
                   "NULL,[edate] INTEGER NULL,[data] BLOB NULL)",
                   {}, error) &&
              Exec(db,
                   "INSERT INTO events_new(id, host, position, code, edate, data) SELECT id, "
                   "host, position, code, edate, data FROM events",
                   {}, error) &&
              Exec(db, "DROP TABLE IF EXISTS events", {}, error) &&
              Exec(db, "ALTER TABLE events_new RENAME TO events", {}, error);
    if (!ok) ExecIgnored(db, "ROLLBACK TO events_copy");
    ExecIgnored(db, "RELEASE events_copy");
    return ok;
}

// Moves an events table of the old layout (a device id per event) to the
// host/position layout in one transaction. Events that would lose their
// host are never kept: a failure up to the host update undoes everything.
// Once every event has its host and position the table is usable as it is,
// so a failed copy keeps those columns and start-up goes on.
void ConvertOldEvents(sqlite3* db) {
    std::string error;
    if (!Exec(db, "BEGIN IMMEDIATE", {}, error)) {
        DebugOut(Format("Events table not converted: %s", {error}));
        return;
    }
    // These fail harmlessly when an earlier run got that far.
    ExecIgnored(db, "DROP INDEX IF EXISTS events_edate");
    bool ok = Exec(db, "DELETE FROM events WHERE device < 0", {}, error);
    ExecIgnored(db, "ALTER TABLE events ADD column [host] INTEGER NULL");
    ExecIgnored(db, "ALTER TABLE events ADD column [position] INTEGER NULL");
    ok =
        ok && Exec(db,
                   "UPDATE events SET host=(SELECT host FROM device d WHERE d.id = events.device), "
                   "position=(SELECT position FROM device d WHERE d.id = events.device) WHERE "
                   "events.device = (SELECT id FROM device dev WHERE dev.id=events.device)",
                   {}, error);
    if (ok && !ReplaceEventsTable(db, error))
        DebugOut(Format("Events table kept its device column: %s", {error}));
    if (ok && Exec(db, "COMMIT", {}, error)) return;
    DebugOut(Format("Events table not converted: %s", {error}));
    ExecIgnored(db, "ROLLBACK");
}

// True when the old events layout was found (and its conversion tried).
bool UpgradeEvents(sqlite3* db, TConsole& console) {
    if (TableSql(db, EventsSqlQuery).find("device") == std::string::npos) return false;
    console.Open();
    console.Write("Modifying events table...");
    ConvertOldEvents(db);
    return true;
}

void AddFuColumn(sqlite3* db, TConsole& console, bool setAddFu) {
    if (TableSql(db, EventsSqlQuery).find("fu") != std::string::npos) return;
    console.Open();
    console.Write("Modifying events table...");
    ExecIgnored(db, "ALTER TABLE events ADD column [fu] INTEGER NULL");
    if (setAddFu) Config.AddFu = 1;
}

void AddTrelmboxColumn(sqlite3* db) {
    if (TableSql(db, SettingsSqlQuery).find("trelmbox_visible") != std::string::npos) return;
    ExecIgnored(db, "ALTER TABLE settings ADD column [trelmbox_visible] INTEGER DEFAULT 1");
}

// Both fail harmlessly once the column exists.
bool AddHostColumns(sqlite3* db) {
    ExecIgnored(db, "ALTER TABLE host ADD column [widerack] INTEGER DEFAULT 0");
    ExecIgnored(db, "ALTER TABLE host ADD column [mdfid] VARCHAR(20) NULL");
    return true;
}

bool CreateTables(sqlite3* db) {
    return CreateStep(db,
                      "CREATE TABLE IF NOT EXISTS [hgroup] ([id] INTEGER NOT NULL PRIMARY KEY "
                      "AUTOINCREMENT,[name] VARCHAR(20) NULL,[parent] INTEGER NULL,[expanded] "
                      "INTEGER NULL,[note] TEXT NULL)",
                      "Cannot create hgroup table") &&
           CreateStep(db,
                      "CREATE TABLE IF NOT EXISTS [host] ([id] INTEGER NOT NULL PRIMARY KEY "
                      "AUTOINCREMENT,[eventptr] INTEGER NULL,[name] VARCHAR(20) NULL,[address] "
                      "VARCHAR(50) NULL,[hgroup] INTEGER NULL,[expanded] INTEGER NULL,[note] "
                      "TEXT NULL)",
                      "Cannot create host table") &&
           AddHostColumns(db) &&
           CreateStep(db,
                      "CREATE TABLE IF NOT EXISTS [device] ([id] INTEGER NOT NULL PRIMARY KEY "
                      "AUTOINCREMENT,[host] INTEGER NULL,[devtype] INTEGER NULL,[position] "
                      "INTEGER NULL,[status] INTEGER NULL,[serno] INTEGER NULL,[cfgtype] INTEGER "
                      "NULL,[cfgchanged] INTEGER NULL,[cfgchk] INTEGER NULL,[config] BLOB "
                      "NULL,[eventdate] INTEGER NULL,[eventcrc] INTEGER DEFAULT 0)",
                      "Cannot create device table") &&
           CreateStep(db,
                      "CREATE TABLE IF NOT EXISTS [devtype] ([id] INTEGER NOT NULL PRIMARY KEY "
                      "AUTOINCREMENT,[fwname] VARCHAR(12) NULL,[fwdate] INTEGER NULL,[fwchksum] "
                      "INTEGER NULL,[hwname] VARCHAR(24) NULL,[hwdate] INTEGER NULL,[confaddr] "
                      "INTEGER NULL,[confsize] INTEGER NULL)",
                      "Cannot create devtype table") &&
           CreateStep(db,
                      "CREATE TABLE IF NOT EXISTS [events] ([id] INTEGER NOT NULL PRIMARY KEY "
                      "AUTOINCREMENT,[host] INTEGER NULL,[position] INTEGER NULL,[code] INTEGER "
                      "NULL,[edate] INTEGER NULL,[data] BLOB NULL)",
                      "Cannot create events table");
}

bool CreateSettingsTable(sqlite3* db) {
    return CreateStep(db,
                      "CREATE TABLE IF NOT EXISTS [settings] ([id] INTEGER NOT NULL PRIMARY KEY "
                      "AUTOINCREMENT,[main_wnd_max] INTEGER NULL,[main_left] INTEGER "
                      "NULL,[main_top] INTEGER NULL,[main_width] INTEGER NULL,[main_height] "
                      "INTEGER NULL,[main_leftpanel_width] INTEGER NULL,[main_alarmpanel_height] "
                      "INTEGER DEFAULT 50)",
                      "Cannot create settings table");
}

void SetPragmas(sqlite3* db) {
    ExecIgnored(db, "PRAGMA legacy_file_format = OFF;");
    ExecIgnored(db, "PRAGMA journal_mode=DELETE;");
    ExecIgnored(db, "PRAGMA cache_size = 5000;");
    ExecIgnored(db, "PRAGMA encoding = \"UTF-8\";");
}

bool CreateSchemaOn(sqlite3* db, bool setAddFu) {
    TConsole console;
    SetPragmas(db);
    if (!CreateTables(db)) return false;
    bool converted = UpgradeEvents(db, console);
    AddFuColumn(db, console, setAddFu);
    console.Write("Reindex events table...");
    if (!CreateStep(db,
                    "CREATE INDEX IF NOT EXISTS events_hostpos ON events(host, position, edate "
                    "DESC, id DESC)",
                    "Cannot create events_hostpos index") ||
        !CreateSettingsTable(db))
        return false;
    AddTrelmboxColumn(db);
    if (converted) {
        console.Write("Cleaning database...");
        ExecIgnored(db, "VACUUM");
    }
    console.Close();
    return true;
}

// A file URI of the path with the parameters; the characters that a URI
// gives a meaning are escaped.
std::string FileUri(const std::string& path, const std::string& parameters) {
    std::string uri = "file:";
    for (char c : path) {
        if (c == '?' || c == '#' || c == '%') {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            uri += escaped;
        } else {
            uri += c;
        }
    }
    return uri + "?" + parameters;
}

// nullptr (with SQLite's text in error) when the file cannot be opened.
sqlite3* OpenConnection(const std::string& path, std::string& error,
                        const std::string& uriParameters = {}) {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    const std::string name = uriParameters.empty() ? path : FileUri(path, uriParameters);
    if (!uriParameters.empty()) flags |= SQLITE_OPEN_URI;
    if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        error = ConnectionError(db);
        DebugOut(Format("Cannot open %s: %s", {path, error}));
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, Settings().BusyTimeoutMs);
    return db;
}

sqlite3* OpenConnection(const std::string& path) {
    std::string error;
    return OpenConnection(path, error);
}

bool LastErrorWas(sqlite3* db, int code) {
    return (sqlite3_extended_errcode(db) & 0xFF) == code;
}

// Whether the file takes writes. A read-only open (file, folder, file
// system, owner) or a journal that cannot be made beside the file would
// save nothing all run; a file that is no database shows here too. The
// probe rewrites one header field inside a transaction that is rolled
// back: the file itself is never written. A lock held by another program
// is no reason to refuse the start.
bool TakesWrites(sqlite3* db, std::string& error) {
    if (sqlite3_db_readonly(db, "main") == 1) {
        error = sqlite3_errstr(SQLITE_READONLY);
        return false;
    }
    if (!Exec(db, "BEGIN IMMEDIATE", {}, error)) return LastErrorWas(db, SQLITE_BUSY);
    sqlite3_stmt* stmt = nullptr;
    bool ok = Prepare(db, stmt, "PRAGMA user_version", {}, error) && stmt &&
              sqlite3_step(stmt) == SQLITE_ROW;
    const int version = ok ? sqlite3_column_int(stmt, 0) : 0;
    if (!ok && error.empty()) error = ConnectionError(db);
    SqlFinalize(stmt);
    ok = ok && Exec(db, Format("PRAGMA user_version = %d", {version}), {}, error);
    const bool busy = !ok && LastErrorWas(db, SQLITE_BUSY);
    ExecIgnored(db, "ROLLBACK");
    return ok || busy;
}

// The close's one shared wait for locks held by another connection.
struct TCloseWait {
    std::atomic<bool> Armed{false};
    std::atomic<int64_t> DeadlineNs{0}; // steady clock
};

int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TCloseWait& CloseWait() {
    static TCloseWait wait;
    return wait;
}

int CloseBusyHandler(void*, int) {
    TCloseWait& wait = CloseWait();
    const int64_t left = wait.DeadlineNs.load() - SteadyNs();
    if (left <= 0) return 0;
    constexpr int64_t StepNs = 10'000'000;
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(left, StepNs)));
    return 1;
}

void DisarmCloseWait() {
    CloseWait().Armed = false;
}

// Per kind of save: failing since its last success.
std::array<std::atomic<bool>, 3> SaveFailing{};

const char* SaveKindText(TSaveKind kind) {
    switch (kind) {
    case TSaveKind::EventPointers:
        return "event pointers";
    case TSaveKind::NodeStates:
        return "node states";
    case TSaveKind::DeviceRows:
        return "device rows";
    }
    return "";
}

std::string DatabaseName() {
    const char* name = DbHandle ? sqlite3_db_filename(DbHandle, "main") : nullptr;
    return name && *name ? name : DataPath("trelm.db");
}

} // namespace

int TSqlValue::Bind(sqlite3_stmt* stmt, int index) const {
    switch (Kind_) {
    case Kind::Null:
        return sqlite3_bind_null(stmt, index);
    case Kind::Int:
        return sqlite3_bind_int64(stmt, index, Int_);
    case Kind::Text:
        // An empty text stays an empty text, not NULL.
        return sqlite3_bind_text64(stmt, index, Text_.data() ? Text_.data() : "", Text_.size(),
                                   SQLITE_TRANSIENT, SQLITE_UTF8);
    case Kind::Blob:
        if (Blob_.empty()) return sqlite3_bind_zeroblob(stmt, index, 0);
        return sqlite3_bind_blob64(stmt, index, Blob_.data(), Blob_.size(), SQLITE_TRANSIENT);
    }
    return SQLITE_MISUSE;
}

bool SqlPrepare(sqlite3_stmt*& stmt, std::string_view sql, std::string& error) {
    return Prepare(DbHandle, stmt, sql, {}, error);
}

bool SqlPrepare(sqlite3_stmt*& stmt, std::string_view sql, TSqlArgs args, std::string& error) {
    return Prepare(DbHandle, stmt, sql, args, error);
}

bool SqlStep(sqlite3_stmt*& stmt, std::string& error) {
    if (!stmt) {
        error.clear();
        return false;
    }
    sqlite3* db = sqlite3_db_handle(stmt);
    TDbLock lock(db);
    int rc = Step(stmt);
    if (rc == SQLITE_ROW) {
        error.clear();
        return true;
    }
    if (rc == SQLITE_DONE)
        error.clear();
    else
        error = ConnectionError(db);
    SqlFinalize(stmt);
    return false;
}

int32_t SqlColumnInt(sqlite3_stmt* stmt, int column) {
    return sqlite3_column_int(stmt, column);
}

void SqlColumnText(sqlite3_stmt* stmt, int column, std::string& text) {
    const unsigned char* chars = sqlite3_column_text(stmt, column);
    int length = sqlite3_column_bytes(stmt, column);
    if (!chars || length <= 0) {
        text.clear();
        return;
    }
    text.assign(reinterpret_cast<const char*>(chars), static_cast<size_t>(length));
}

void SqlColumnBlob(sqlite3_stmt* stmt, int column, std::vector<uint8_t>& data) {
    const void* bytes = sqlite3_column_blob(stmt, column);
    int length = sqlite3_column_bytes(stmt, column);
    if (!bytes || length <= 0) {
        data.clear();
        return;
    }
    const auto* first = static_cast<const uint8_t*>(bytes);
    data.assign(first, first + length);
}

void SqlFinalize(sqlite3_stmt*& stmt) {
    if (!stmt) return;
    sqlite3_finalize(stmt);
    stmt = nullptr;
}

bool SqlExec(std::string_view sql, std::string& error) {
    return Exec(DbHandle, sql, {}, error);
}

bool SqlExec(std::string_view sql, TSqlArgs args, std::string& error) {
    return Exec(DbHandle, sql, args, error);
}

void SqlExecIgnoringResult(std::string_view sql, TSqlArgs args) {
    std::string error;
    Exec(DbHandle, sql, args, error);
}

int64_t SqlInsert(std::string_view sql, std::string& error) {
    return SqlInsert(sql, {}, error);
}

int64_t SqlInsert(std::string_view sql, TSqlArgs args, std::string& error) {
    sqlite3_mutex* mutex = DbHandle ? sqlite3_db_mutex(DbHandle) : nullptr;
    if (!mutex) {
        error = "nomutex";
        return 0;
    }
    sqlite3_mutex_enter(mutex);
    int64_t id = Exec(DbHandle, sql, args, error) ? sqlite3_last_insert_rowid(DbHandle) : 0;
    sqlite3_mutex_leave(mutex);
    return id;
}

bool SqlInTransaction(const std::function<void()>& body, std::string& error) {
    sqlite3* db = DbHandle;
    TDbLock lock(db);
    const bool begun = Exec(db, "BEGIN", {}, error);
    try {
        body();
    } catch (...) {
        if (begun) ExecIgnored(db, "ROLLBACK");
        throw;
    }
    if (!begun || Exec(db, "COMMIT", {}, error)) return true;
    std::string ignored;
    Exec(db, "ROLLBACK", {}, ignored);
    return false;
}

bool CreateSchema(sqlite3* db) {
    return CreateSchemaOn(db, true);
}

bool OpenDatabase(bool purge) {
    DisarmCloseWait();
    for (std::atomic<bool>& failing : SaveFailing)
        failing = false;
    const std::string path = DataPath("trelm.db");
    std::string error;
    DbHandle = OpenConnection(path, error, Settings().UriParameters);
    if (!DbHandle) {
        ShowErrorMessage(Format("Cannot open database file \"%s\": %s", {path, error}));
        return false;
    }
    if (!TakesWrites(DbHandle, error)) {
        ShowErrorMessage(Format("Cannot use database file \"%s\": %s", {path, error}));
        CloseDatabase();
        return false;
    }
    if (!CreateSchema(DbHandle)) {
        CloseDatabase();
        return false;
    }
    if (!Config.HostExport.empty()) ExportHosts();
    if (purge) PurgeOldEvents();
    return true;
}

void CloseDatabase() {
    if (!DbHandle) return;
    // A statement still open somewhere keeps the connection until it is
    // finalised; the handle is gone for everyone else at once.
    sqlite3_close_v2(DbHandle);
    DbHandle = nullptr;
    DisarmCloseWait();
}

void SqlLimitCloseWait() {
    TCloseWait& wait = CloseWait();
    if (!DbHandle || wait.Armed.exchange(true)) return;
    wait.DeadlineNs = SteadyNs() + static_cast<int64_t>(Settings().BusyTimeoutMs) * 1'000'000;
    sqlite3_busy_handler(DbHandle, CloseBusyHandler, nullptr);
}

void NoteSave(TSaveKind kind, bool saved, std::string_view error) {
    // Without a database nothing is saved, and nothing fails.
    if (!DbHandle) return;
    std::atomic<bool>& failing = SaveFailing[static_cast<size_t>(kind)];
    if (saved) {
        if (failing.exchange(false))
            DebugOut(Format("The database \"%s\" takes the %s again",
                            {DatabaseName(), SaveKindText(kind)}));
        return;
    }
    if (failing.exchange(true)) return;
    const std::string text =
        Format("Cannot save the %s in the database \"%s\": %s; tried again at the next save",
               {SaveKindText(kind), DatabaseName(), error});
    // The close names what it could not save on stderr; no box holds it.
    if (CloseWait().Armed)
        DebugOut(text);
    else
        ShowErrorMessage(text);
}

bool SQLiteAccessInitialize() {
    return OpenDatabase(true);
}

void SQLiteAccessFinalize() {
    CloseDatabase();
}

void SetSqlBusyTimeout(int ms) {
    Settings().BusyTimeoutMs = ms;
    if (DbHandle) sqlite3_busy_timeout(DbHandle, ms);
}

void SetDatabaseUriParameters(std::string parameters) {
    Settings().UriParameters = std::move(parameters);
}

void SetPurgeClock(const platform::Clock& clock) {
    Settings().PurgeClock = &clock;
}

void SetDeleteOldEventFiles(TDeleteOldEventFiles deleteOld) {
    Settings().DeleteOldEventFiles = std::move(deleteOld);
}

namespace {

// The export's file name: a plain name in the data folder, never a path.
bool ExportFileName(std::string_view name, std::string& fileName) {
    if (name.find_first_of("/\\") != std::string_view::npos) return false;
    std::string safe;
    if (name.empty() || !SafePathName(name, safe)) return false;
    fileName = safe + ".db";
    return true;
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool CopyGroups(sqlite3* target) {
    sqlite3_stmt* stmt = nullptr;
    std::string error;
    if (!SqlPrepare(stmt, "SELECT id, name, parent, note FROM hgroup ORDER BY id", error))
        return false;
    std::string name;
    std::string note;
    while (SqlStep(stmt, error)) {
        SqlColumnText(stmt, 1, name);
        SqlColumnText(stmt, 3, note);
        if (!Exec(target,
                  "INSERT INTO hgroup(id, name, parent, expanded, note) VALUES(?, ?, ?, 0, ?)",
                  {SqlColumnInt(stmt, 0), name, SqlColumnInt(stmt, 2), note}, error)) {
            SqlFinalize(stmt);
            return false;
        }
    }
    return error.empty();
}

bool CopyHosts(sqlite3* target) {
    sqlite3_stmt* stmt = nullptr;
    std::string error;
    if (!SqlPrepare(stmt, "SELECT id, name, address, hgroup, note, widerack, mdfid FROM host",
                    error))
        return false;
    std::string name;
    std::string address;
    std::string note;
    std::string mdfid;
    while (SqlStep(stmt, error)) {
        SqlColumnText(stmt, 1, name);
        SqlColumnText(stmt, 2, address);
        SqlColumnText(stmt, 4, note);
        SqlColumnText(stmt, 6, mdfid);
        if (!Exec(target,
                  "INSERT INTO host(id, eventptr, name, address, hgroup, expanded, note, "
                  "widerack, mdfid) VALUES(NULL, 0, ?, ?, ?,  0, ?, ?, ?)",
                  {name, address, SqlColumnInt(stmt, 3), note, SqlColumnInt(stmt, 5), mdfid},
                  error)) {
            SqlFinalize(stmt);
            return false;
        }
    }
    return error.empty();
}

// Fills a new database file with the schema, the groups and the hosts.
bool WriteExport(const std::string& path) {
    sqlite3* target = OpenConnection(path);
    if (!target) return false;
    bool ok = CreateSchemaOn(target, false);
    if (ok) {
        ExecIgnored(target, "BEGIN");
        ok = CopyGroups(target) && CopyHosts(target);
        std::string error;
        ok = Exec(target, ok ? "COMMIT" : "ROLLBACK", {}, error) && ok;
    }
    sqlite3_close(target);
    return ok;
}

} // namespace

void ExportHosts() {
    std::string fileName;
    if (!ExportFileName(Config.HostExport, fileName) || fileName == "trelm.db") {
        DebugOut(Format("HOSTEXPORT refused: %s", {Config.HostExport}));
        return;
    }
    std::string target = DataPath(fileName);
    if (SameFile(target, DataPath("trelm.db"))) {
        DebugOut(Format("HOSTEXPORT refused: %s", {Config.HostExport}));
        return;
    }
    // Built beside the target and renamed into place, so that a reader never
    // sees half an export and a failed one leaves the older file alone.
    std::string temp = target + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        DebugOut(Format("Cannot create %s", {temp}));
        return;
    }
    close(fd);
    if (!WriteExport(temp) || std::rename(temp.c_str(), target.c_str()) != 0) {
        DebugOut(Format("Hosts not exported to %s", {target}));
        std::remove(temp.c_str());
    }
}

namespace {

constexpr int64_t SecondsPerDay = 86400;
constexpr int PurgeIntervalDays = 7;
const char* const PurgeBookFile = "Telvoran.ini";
const char* const PurgeBookSection = "Telvoran";

struct TDate {
    int Year = 1899;
    int Month = 12;
    int Day = 30;
};

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

int DayOfYear(const TDate& date) {
    int day = date.Day;
    for (int month = 1; month < date.Month; ++month)
        day += DaysInMonth(date.Year, month);
    return day;
}

int64_t UnixNow() {
    return Settings().PurgeClock->UnixSeconds();
}

std::tm LocalTime(int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

std::string DateTimeText(const std::tm& t, const char* format) {
    char text[64];
    size_t length = std::strftime(text, sizeof text, format, &t);
    return std::string(text, length);
}

// Short date, then long time; the time is left out at exactly midnight.
std::string LocaleDateTime(int64_t unixSeconds) {
    std::tm t = LocalTime(unixSeconds);
    std::string text = DateTimeText(t, "%x");
    if (t.tm_hour != 0 || t.tm_min != 0 || t.tm_sec != 0) text += " " + DateTimeText(t, "%X");
    return text;
}

// "LastEClear" as stored; the zero date when missing or unreadable.
TDate ReadLastPurge(const platform::ProfileFile& book) {
    std::string text = book.ReadString(PurgeBookSection, "LastEClear", "");
    TDate date;
    int year = 0;
    int month = 0;
    int day = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%d", &year, &month, &day) != 3) return date;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
        return date;
    return TDate{year, month, day};
}

bool PurgedThisWeek(const platform::ProfileFile& book, int64_t now) {
    std::tm local = LocalTime(now);
    TDate today{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
    // Only the days of the year count: the purge runs about once a week.
    return std::abs(DayOfYear(today) - DayOfYear(ReadLastPurge(book))) < PurgeIntervalDays;
}

void SaveBook(const platform::ProfileFile& book, const std::string& path) {
    if (!book.Save(path)) DebugOut(Format("Cannot write %s", {path}));
}

} // namespace

void PurgeOldEvents() {
    EventDelTime = 0;
    std::string bookPath = DataRoot + PurgeBookFile;
    platform::ProfileFile book;
    book.Load(bookPath);
    EventDelTime = book.ReadInt(PurgeBookSection, "eventdeltime", 0);
    if (Config.EventKeepDays < 0) return;
    int64_t now = UnixNow();
    if (!Config.EventClearForce && PurgedThisWeek(book, now)) return;
    int64_t cutOff = now - static_cast<int64_t>(Config.EventKeepDays) * SecondsPerDay;
    if (cutOff <= 0) return;

    TConsole console;
    console.Open();
    EventDelTime = cutOff;
    book.WriteInt(PurgeBookSection, "eventdeltime", cutOff);
    SaveBook(book, bookPath);
    console.Write(Format("Delete old events(%s)...", {LocaleDateTime(cutOff)}));
    if (Settings().DeleteOldEventFiles) Settings().DeleteOldEventFiles(cutOff);
    book.WriteString(PurgeBookSection, "LastEClear",
                     DateTimeText(LocalTime(UnixNow()), "%Y-%m-%d %H:%M:%S"));
    SaveBook(book, bookPath);
    console.Close();
}

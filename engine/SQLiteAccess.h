#pragma once

// The database "trelm.db": the shared connection, statement helpers that
// bind every value, the schema, the host export and the purge. Any thread
// runs statements; each helper holds the connection's mutex for its
// statement.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform {
class Clock;
}

// The connection of "trelm.db", shared by every thread; nullptr when closed.
extern sqlite3* DbHandle;
// The cut-off (unix seconds) of the last purge of old events; 0 when unknown.
extern int64_t EventDelTime;

// One value bound to a "?" placeholder of a statement: NULL, an integer, a
// text or a blob. Texts and blobs are copied by SQLite when bound, so the
// value only has to live for the call that takes it.
class TSqlValue {
public:
    enum class Kind { Null, Int, Text, Blob };

    TSqlValue(std::nullptr_t) : Kind_(Kind::Null) {}
    template <typename T>
    requires std::is_integral_v<T> TSqlValue(T v)
        : Kind_(Kind::Int), Int_(static_cast<int64_t>(v)) {}
    TSqlValue(const char* v) : Kind_(Kind::Text), Text_(v ? v : "") {}
    TSqlValue(std::string_view v) : Kind_(Kind::Text), Text_(v) {}
    TSqlValue(const std::string& v) : Kind_(Kind::Text), Text_(v) {}
    TSqlValue(std::span<const uint8_t> v) : Kind_(Kind::Blob), Blob_(v) {}
    TSqlValue(const std::vector<uint8_t>& v) : Kind_(Kind::Blob), Blob_(v) {}

    // Binds the value to the 1-based parameter index; an SQLite result code.
    int Bind(sqlite3_stmt* stmt, int index) const;

private:
    Kind Kind_;
    int64_t Int_ = 0;
    std::string_view Text_;
    std::span<const uint8_t> Blob_;
};

using TSqlArgs = std::initializer_list<TSqlValue>;

// Statement helpers on DbHandle. Each fills error with SQLite's message of
// the connection on failure and empties it on success. Values travel as
// bound parameters: the SQL text holds a "?" for each of args, in order.

// Prepares the whole text; true when prepared (and every value bound).
bool SqlPrepare(sqlite3_stmt*& stmt, std::string_view sql, std::string& error);
bool SqlPrepare(sqlite3_stmt*& stmt, std::string_view sql, TSqlArgs args, std::string& error);
// True when a row is ready. At the end or on an error the statement is
// finalised and stmt cleared; error is empty at the normal end.
bool SqlStep(sqlite3_stmt*& stmt, std::string& error);
int32_t SqlColumnInt(sqlite3_stmt* stmt, int column);
// The column's text; empty for NULL.
void SqlColumnText(sqlite3_stmt* stmt, int column, std::string& text);
// The column's bytes; empty for NULL or no bytes.
void SqlColumnBlob(sqlite3_stmt* stmt, int column, std::vector<uint8_t>& data);
// Finalises a statement that is not null and clears the handle.
void SqlFinalize(sqlite3_stmt*& stmt);
// True when the statement ran to its end.
bool SqlExec(std::string_view sql, std::string& error);
bool SqlExec(std::string_view sql, TSqlArgs args, std::string& error);
// For a statement whose outcome nobody looks at.
void SqlExecIgnoringResult(std::string_view sql, TSqlArgs args);
// The new row id when the statement ran to its end, else 0. Holds the
// connection's mutex across the statement and the read of the row id.
int64_t SqlInsert(std::string_view sql, std::string& error);
int64_t SqlInsert(std::string_view sql, TSqlArgs args, std::string& error);

// Runs body inside one transaction on DbHandle and commits it, rolling it
// back when the commit fails. The connection's mutex is held from BEGIN to
// the end, so no statement of another thread joins the transaction (to be
// undone with it after its caller was told it succeeded); body's statements
// through the helpers take the same mutex again. When BEGIN fails, body
// still runs, each statement on its own. False, with SQLite's message, when
// a begun transaction did not commit.
bool SqlInTransaction(const std::function<void()>& body, std::string& error);

// Creates or upgrades the tables on a connection; sets Config.AddFu when it
// adds the events column [fu]. False (after its message) when a required
// step failed.
bool CreateSchema(sqlite3* db);
// Opens DataPath("trelm.db") into DbHandle, gives it its schema, exports the
// hosts when Config.HostExport is set and, with purge, purges old events.
// False (after its message, DbHandle closed) when the database is unusable.
bool OpenDatabase(bool purge);
// Writes groups and hosts into DataPath(Config.HostExport + ".db").
void ExportHosts();
// Deletes events older than Config.EventKeepDays, at most once a week unless
// Config.EventClearForce is set.
void PurgeOldEvents();
void CloseDatabase();

// The database module of the engine's start/stop sequence.
bool SQLiteAccessInitialize();
void SQLiteAccessFinalize();

// The close's saves: from the first call on, every statement that meets a
// lock waits only until one busy time-out after that call, all statements
// together, instead of a full time-out each. Ends when the database closes.
void SqlLimitCloseWait();

// The kinds of saves a running program makes; a failing kind is reported
// once when it starts to fail and once when it works again.
enum class TSaveKind { EventPointers, NodeStates, DeviceRows };
// Notes the outcome of one save of that kind (error: SQLite's text).
void NoteSave(TSaveKind kind, bool saved, std::string_view error);

// Settings that the rest of the program and tests replace.

// How long a statement waits for a lock held by another connection before
// it fails ("database is locked"); applied to every connection this module
// opens from then on, and to DbHandle when it is open.
inline constexpr int SqlBusyTimeoutMs = 30000;
void SetSqlBusyTimeout(int ms);
// URI parameters (such as "mode=ro") for the opening of "trelm.db"; empty:
// the plain file.
void SetDatabaseUriParameters(std::string parameters);
// The clock whose wall time the purge takes; the clock must outlive its
// use (tests put platform::SystemClock() back).
void SetPurgeClock(const platform::Clock& clock);
// Deletes every stored event older than the cut-off (unix seconds); set by
// the event store. The default deletes nothing.
using TDeleteOldEventFiles = std::function<void(int64_t cutOff)>;
void SetDeleteOldEventFiles(TDeleteOldEventFiles deleteOld);

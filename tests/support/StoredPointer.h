#pragma once

// A host's event pointer as trelm.db holds it, read beside a running engine
// on a connection of the test's own.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

// Nothing when the file or the host's row cannot be read.
inline std::optional<uint32_t> StoredEventPointer(const std::string& dbPath, int hostId) {
    sqlite3* db = nullptr;
    std::optional<uint32_t> pointer;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT eventptr FROM host WHERE id=?", -1, &stmt, nullptr);
        sqlite3_bind_int(stmt, 1, hostId);
        if (stmt && sqlite3_step(stmt) == SQLITE_ROW)
            pointer = static_cast<uint32_t>(sqlite3_column_int64(stmt, 0));
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return pointer;
}

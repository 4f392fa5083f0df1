// The events still held in the database at start-up: the old events table
// moved into the unit files (rows deleted only once every frame is on disk,
// files put back as they were when an append fails), and the back-fill of
// its unit column after the schema upgrade.
//
// Threads: the main thread, at the module's start, before the worker
// writes; the merge holds WriteLock so its appends are the only ones.

#include "DeviceEvent.h"

#include "DebugOut.h"
#include "DeviceEventParts.h"
#include "Format.h"
#include "MStruct.h"
#include "SQLiteAccess.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

using platform::DebugOut;
using platform::Format;

namespace {

// The console of the long start-up steps.
void ConsoleWrite(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// One row of the old events table as a queued frame; nullptr for a row
// whose data cannot fit a frame.
std::unique_ptr<TEventCacheItem> ItemFromRow(sqlite3_stmt* stmt) {
    const void* blob = sqlite3_column_blob(stmt, 6);
    int size = sqlite3_column_bytes(stmt, 6);
    if (size < 0 || static_cast<uint32_t>(size) > EventFrameMaxLen - EventFrameMinLen)
        return nullptr;
    auto item = std::make_unique<TEventCacheItem>();
    item->HostId = sqlite3_column_int(stmt, 0);
    const unsigned char* name = sqlite3_column_text(stmt, 1);
    item->HostName = name ? reinterpret_cast<const char*>(name) : "";
    item->WideRack = sqlite3_column_int(stmt, 2) > 0 ? 1 : 0;
    int shelf = 0, row = 0, slot = 0;
    DecodePosition(static_cast<uint32_t>(sqlite3_column_int64(stmt, 3)), item->WideRack != 0, shelf,
                   row, slot);
    uint16_t position =
        static_cast<uint16_t>((shelf & 0xFF) << 8 | ((row - 1) & 0x0F) << 4 | (slot & 0x0F));
    uint8_t* frame = item->Frame.data();
    frame[EventFrameField::Length] = static_cast<uint8_t>(EventFrameMinLen + size);
    platform::PutLE32(frame + EventFrameField::Time,
                      static_cast<uint32_t>(sqlite3_column_int64(stmt, 5)));
    platform::PutLE16(frame + EventFrameField::Position, position);
    platform::PutLE16(frame + EventFrameField::Code,
                      static_cast<uint16_t>(sqlite3_column_int64(stmt, 4) & 0xFFFF));
    if (size > 0) std::memcpy(frame + EventFrameField::Data, blob, static_cast<size_t>(size));
    SealEventFrame(frame);
    return item;
}

} // namespace

bool deviceevent::ExecOn(sqlite3* db, const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) DebugOut(Format("%s: %s", {sql, message ? message : ""}));
    sqlite3_free(message);
    return rc == SQLITE_OK;
}

using deviceevent::ExecOn;

bool TDeviceEvent::MergeDbToFiles() {
    return MergeDbToFiles(DbHandle);
}

bool TDeviceEvent::MergeDbToFiles(sqlite3* db) {
    if (!db) return false;
    sqlite3_stmt* raw = nullptr;
    const char* select = "SELECT e.host, h.name, h.widerack, e.position, e.code, e.edate, e.data "
                         "FROM events as e, host as h WHERE e.host=h.id";
    int rc = sqlite3_prepare_v2(db, select, -1, &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    if (rc != SQLITE_OK) return false;
    rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE;
    ConsoleWrite("Merging events from db to files. This may takes long time...\n");

    // The merge writes through the same path as the worker, holding it so
    // that the outcome of every append is known before any row goes.
    {
        std::lock_guard<std::mutex> guard(WriteLock);
        TFileSizes touched;
        bool written = false;
        try {
            written = MergeRows(stmt.get(), rc, touched);
        } catch (const std::exception& e) {
            DebugOut(Format("Merging events failed: %s", {e.what()}));
        }
        stmt.reset();
        ConsoleWrite("\n");
        if (!written) {
            UndoAppends(touched);
            DebugOut("Events kept in the database: not every frame reached its file");
            return false;
        }
    }
    ConsoleWrite("Deleting events from database...\n");
    bool deleted = ExecOn(db, "DELETE FROM events");
    ConsoleWrite("Cleaning database...\n");
    ExecOn(db, "VACUUM");
    return deleted;
}

bool TDeviceEvent::MergeRows(sqlite3_stmt* stmt, int rc, TFileSizes& touched) {
    TStoreSet batch;
    TStoreSet failed;
    uint32_t inBatch = 0;
    for (; rc == SQLITE_ROW; rc = sqlite3_step(stmt)) {
        std::unique_ptr<TEventCacheItem> item = ItemFromRow(stmt);
        if (!item) {
            DebugOut("Event row too long for a frame: skipped");
            continue;
        }
        batch.Add(*item);
        if (++inBatch < MergeBatchSize) continue;
        if (!WriteStores(batch, &touched, failed)) return false;
        batch.Clear();
        inBatch = 0;
        ConsoleWrite(".");
    }
    if (rc != SQLITE_DONE) return false;
    return inBatch == 0 || WriteStores(batch, &touched, failed);
}

void TDeviceEvent::UndoAppends(const TFileSizes& touched) {
    for (const auto& [path, size] : touched) {
        if (size < 0) {
            ::unlink(path.c_str());
        } else if (::truncate(path.c_str(), size) != 0) {
            DebugOut(Format("Event file not restored: %s", {path}));
        }
    }
}

void TDeviceEvent::AddFUInfo() {
    AddFUInfo(DbHandle);
}

void TDeviceEvent::AddFUInfo(sqlite3* db) {
    if (!db) return;
    ConsoleWrite("Adding FU info to events. This may takes long time...");
    ExecOn(db, "BEGIN TRANSACTION");
    sqlite3_stmt* select = nullptr;
    sqlite3_stmt* update = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, code, data FROM events", -1, &select, nullptr) ==
            SQLITE_OK &&
        sqlite3_prepare_v2(db, "UPDATE events SET fu=? WHERE id=?", -1, &update, nullptr) ==
            SQLITE_OK) {
        uint32_t counter = 1;
        while (sqlite3_step(select) == SQLITE_ROW) {
            auto code = static_cast<uint16_t>(sqlite3_column_int64(select, 1));
            const void* data = sqlite3_column_blob(select, 2);
            int size = sqlite3_column_bytes(select, 2);
            TFormattedEvent event =
                Texts.FormatEvent(code, -1, static_cast<const uint8_t*>(data), size);
            sqlite3_bind_int64(update, 1, event.Fu);
            sqlite3_bind_int64(update, 2, sqlite3_column_int64(select, 0));
            sqlite3_step(update);
            sqlite3_reset(update);
            if (++counter % 100000 == 0) {
                ExecOn(db, "COMMIT TRANSACTION");
                ExecOn(db, "BEGIN TRANSACTION");
                ConsoleWrite(".");
            }
        }
    }
    ExecOn(db, "COMMIT TRANSACTION");
    sqlite3_finalize(update);
    sqlite3_finalize(select);
    ConsoleWrite("Cleaning database...\n");
    ExecOn(db, "VACUUM");
}

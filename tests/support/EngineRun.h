#pragma once

// The program's modules started in a fresh temporary home, for tests of the
// windows that need the database (and, when asked, the whole engine). The
// home and every environment variable it sets are restored at the end.

#include "EnvGuard.h"
#include "Modules.h"
#include "SQLiteAccess.h"
#include "TempHome.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class EngineRun {
public:
    // Starts the modules through last with the given command-line keys.
    explicit EngineRun(std::vector<std::string> keys = {}, TModule last = TModule::Database)
        : Keys(std::move(keys)) {
        Temp.emplace("telvoran-ui-");
        Argv.push_back("telvoran");
        for (const std::string& key : Keys)
            Argv.push_back(key.c_str());
        Modules = EngineModules(static_cast<int>(Argv.size()), Argv.data());
        if (!Modules.StartThrough(last)) throw std::runtime_error("modules did not start");
    }
    ~EngineRun() { Modules.Stop(); }
    EngineRun(const EngineRun&) = delete;
    EngineRun& operator=(const EngineRun&) = delete;

    // Runs a statement; throws with SQLite's text when it fails.
    static void Exec(const std::string& sql) {
        std::string error;
        if (!SqlExec(sql, error)) throw std::runtime_error(sql + ": " + error);
    }
    // The first column of every row, as text.
    static std::vector<std::string> Column(const std::string& sql) {
        std::vector<std::string> rows;
        std::string error;
        sqlite3_stmt* stmt = nullptr;
        if (!SqlPrepare(stmt, sql, error)) throw std::runtime_error(sql + ": " + error);
        std::string text;
        while (SqlStep(stmt, error)) {
            SqlColumnText(stmt, 0, text);
            rows.push_back(text);
        }
        return rows;
    }

    TModuleSequence Modules;

private:
    std::optional<TempHome> Temp;
    std::vector<std::string> Keys;
    std::vector<const char*> Argv;
};

#pragma once

// The whole engine started in a fresh home with a given reply time-out: one
// served site whose host logs in and can be silenced, more hosts at leased
// addresses nobody answers on, and host polling over all of them. The rig
// of tests of the polling stop; what it started is stopped when it goes.

#include "LoopbackLease.h"
#include "MStruct.h"
#include "Modules.h"
#include "SQLiteAccess.h"
#include "SiteRig.h"
#include "TempHome.h"
#include "TreeViewPort.h"
#include "hoster.h"

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class THostStopRig : public TSiteRig {
public:
    THostStopRig(int n, uint32_t udpTimeoutMs, int silentHosts)
        : TSiteRig(n), Temp("host_stop_" + std::to_string(n) + "_"),
          Udp("UDP=" + std::to_string(udpTimeoutMs)) {
        for (int i = 0; i < silentHosts; ++i)
            Quiet.push_back(std::make_unique<LoopbackLease>(n + 1 + i));
        const char* argv[] = {"telvoran", "LOGIN=admin:secret", Udp.c_str()};
        Modules = EngineModules(3, argv);
        if (!Modules.Start()) return;
        DbPath = DataPath("trelm.db");
        std::string error;
        Ready = SqlExec(HostRow(1, "Site"), error);
        for (size_t i = 0; i < Quiet.size(); ++i)
            Ready = Ready && SqlExec("INSERT INTO host(name, address, hgroup) VALUES('Quiet " +
                                         std::to_string(i) + "', '" + Quiet[i]->Get() + "', 0)",
                                     error);
    }
    ~THostStopRig() override {
        StopHostPolling();
        Modules.Stop();
    }

    bool StartPolling() {
        return Ready &&
               StartHostPolling(MakeHeadlessTreeView(), Config.LoginUser, Config.LoginPassword);
    }
    // The served host's session reached its running phase (its element
    // manager is in the tree with its status).
    bool SiteRunning() {
        return WaitUntil([this] {
            std::shared_ptr<THostNode> host = SiteHost();
            return host && host->HosterData() && host->HosterData()->State == SessionRunning;
        });
    }
    // The status column of every device row, read from the file.
    std::string StoredStatuses() const {
        std::string statuses;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(DbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 5000);
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT status FROM device ORDER BY id", -1, &stmt,
                                   nullptr) == SQLITE_OK)
                while (sqlite3_step(stmt) == SQLITE_ROW)
                    statuses += std::to_string(sqlite3_column_int(stmt, 0)) + ";";
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return statuses;
    }

    TModuleSequence Modules;
    std::string DbPath;

private:
    std::shared_ptr<THostNode> SiteHost() {
        if (!DataTree || !DataTree->Root()) return nullptr;
        for (const auto& child : DataTree->Root()->Children())
            if (child->Name() == "Site") return std::dynamic_pointer_cast<THostNode>(child);
        return nullptr;
    }
    static bool WaitUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    TempHome Temp;
    std::string Udp;
    std::vector<std::unique_ptr<LoopbackLease>> Quiet;
    bool Ready = false;
};

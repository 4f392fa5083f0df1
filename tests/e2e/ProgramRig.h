#pragma once

// The real program under a real X server: a run of telvoran from the
// build's bin folder with its own environment and output, and the fixture
// of the end-to-end tests (an Xvfb of its own, a served site in the
// database, a home whose runtime folder holds the instance lock).
// Include it last: it brings Xlib, whose macros clash with other headers.

#include "EngineRun.h"
#include "SiteRig.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "XWindows.h"

namespace fs = std::filesystem;

inline constexpr const char* MainCaption = "Corvane v";

inline bool WaitFor(const std::function<bool()>& done, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The program beside this test's build: TELVORAN_BIN_DIR, else ../bin.
inline std::string ProgramPath() {
    if (const char* dir = std::getenv("TELVORAN_BIN_DIR")) return std::string(dir) + "/telvoran";
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "telvoran")
        .string();
}

// One run of telvoran with its own environment and its stderr in a file.
class Program {
public:
    // bin: the program file, by default the build's.
    Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const fs::path& log, const std::string& bin = ProgramPath())
        : Log(log) {
        // Everything the child needs is made before the fork: the child only
        // sets its environment and replaces itself.
        std::vector<char*> argv{const_cast<char*>(bin.c_str())};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const size_t eq = entry.find('=');
            if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [name, value] : env) {
            if (value.empty())
                merged.erase(name);
            else
                merged[name] = value;
        }
        std::vector<std::string> entries;
        for (const auto& [name, value] : merged)
            entries.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (std::string& entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        Pid = ::fork();
        if (Pid != 0) return;
        // The program ends with the test, however the test ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::dup2(fd, 1);
        ::execve(bin.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ~Program() {
        if (Pid > 0 && !Exited) {
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, nullptr, 0);
        }
    }

    // The exit code, or -1 when it did not end in time (or by a signal).
    int Wait(int seconds = 60) {
        int status = 0;
        const bool ended =
            WaitFor([&] { return Exited || ::waitpid(Pid, &status, WNOHANG) == Pid; }, seconds);
        if (!ended) return -1;
        if (!Exited) Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        Exited = true;
        return Code;
    }
    bool Running() {
        if (Exited) return false;
        int status = 0;
        if (::waitpid(Pid, &status, WNOHANG) != Pid) return true;
        Exited = true;
        Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    void Signal(int signal) { ::kill(Pid, signal); }
    pid_t Id() const { return Pid; }
    std::string Output() const { return ReadText(Log); }

private:
    pid_t Pid = -1;
    bool Exited = false;
    int Code = -1;
    fs::path Log;
};

class WindowTest : public testing::Test, protected TSiteRig {
protected:
    WindowTest() : TSiteRig(85) {
        EngineRun::Exec(HostRow(1, "Site"));
        DbPath = fs::path(std::getenv("XDG_DOCUMENTS_DIR")) / "Telvoran.v3" / "Data" / "trelm.db";
        // The program opens the database itself.
        Engine.Modules.Stop();
        Runtime = fs::path(std::getenv("HOME")) / "run";
        fs::create_directories(Runtime);
        fs::permissions(Runtime, fs::perms::owner_all);
        const fs::path suppressions = fs::path(std::getenv("HOME")) / "lsan.supp";
        // Leaks of the desktop libraries that Qt loads are not the program's.
        std::ofstream(suppressions) << "leak:libdbus\nleak:libfontconfig\nleak:libX11\n";
        Env = {{"XDG_RUNTIME_DIR", Runtime.string()},
               {"LSAN_OPTIONS", "suppressions=" + suppressions.string()},
               {"QT_QPA_PLATFORM", ""},
               {"WAYLAND_DISPLAY", ""},
               {"DISPLAY", X.DisplayName()}};
    }
    ~WindowTest() override { Server.Stop(); }

    fs::path LogPath(const std::string& name) const { return fs::path(std::getenv("HOME")) / name; }
    std::vector<std::string> Args() const { return {"LOGIN=admin:secret", "UDP=500", "LOST=3000"}; }

    std::vector<std::string> SettingsRows() {
        return DbColumn("SELECT main_width || '|' || main_leftpanel_width || '|' || "
                        "main_alarmpanel_height FROM settings");
    }
    // Runs a statement on the database file while no program runs.
    bool DbExec(const std::string& sql) {
        sqlite3* db = nullptr;
        bool done =
            sqlite3_open_v2(DbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
        done = done && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        return done;
    }
    // The first column of each row, read beside the running program.
    std::vector<std::string> DbColumn(const std::string& sql) {
        std::vector<std::string> rows;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(DbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 1000);
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK)
                while (sqlite3_step(stmt) == SQLITE_ROW)
                    rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return rows;
    }

    TestXServer X;
    EngineRun Engine;
    fs::path DbPath;
    fs::path Runtime;
    std::map<std::string, std::string> Env;
};

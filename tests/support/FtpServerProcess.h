#pragma once

// pyftpdlib on 127.0.0.1 and a port of the system's choice, started and
// stopped by a test: user "ned", password "pw" (another user name is refused
// at USER, a wrong password at PASS), serving a folder. A mode
// makes it misbehave ("torn": SIZE claims 5000 bytes; "stall": RETR opens the
// transfer and sends nothing); a home folder (relative to the served one)
// is where the user stands after login, so a path relative to the login
// folder and one from the server's root reach different files. A path asked
// for names the served file of exactly those bytes (UTF-8 or not).

#include <QElapsedTimer>
#include <QProcess>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

inline constexpr char FtpServerScript[] = R"PY(
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.CRITICAL)
root, mode, home = sys.argv[1], sys.argv[2], sys.argv[3]
class Handler(FTPHandler):
    # A path names the file of exactly the bytes asked for, as a server
    # that keeps 8-bit names does.
    def decode(self, data):
        return data.decode('utf8', 'surrogateescape')
    # An unknown user name is refused at once, as RFC 959 allows, so a
    # refused name and a refused password come at different steps.
    def ftp_USER(self, line):
        if not self.authenticated and not self.authorizer.has_user(line):
            self.respond('530 User not known.')
            return
        return FTPHandler.ftp_USER(self, line)
    def on_login(self, username):
        if home:
            self.fs.cwd = '/' + home
    def ftp_SIZE(self, path):
        if mode == 'torn':
            self.respond('213 5000')
            return
        return FTPHandler.ftp_SIZE(self, path)
    def ftp_RETR(self, file):
        if mode == 'stall':
            self.respond('150 Here it comes.')
            return
        return FTPHandler.ftp_RETR(self, file)
auth = DummyAuthorizer()
auth.add_user('ned', 'pw', root, perm='elr')
Handler.authorizer = auth
Handler.auth_failed_timeout = 0
server = FTPServer(('127.0.0.1', 0), Handler)
print(server.address[1], flush=True)
server.serve_forever()
)PY";

class TFtpServerProcess {
public:
    static constexpr int StartLimitMs = 20000;

    // The script is written to script; Port stays 0 when the server did not
    // start.
    TFtpServerProcess(const std::filesystem::path& script, const std::filesystem::path& root,
                      const char* mode, const std::string& home = {}) {
        std::ofstream(script) << FtpServerScript;
        Process.setProgram("/usr/bin/python3");
        Process.setArguments({QString::fromStdString(script.string()),
                              QString::fromStdString(root.string()), mode,
                              QString::fromStdString(home)});
        Process.start();
        if (!Process.waitForStarted(StartLimitMs)) return;
        QElapsedTimer clock;
        clock.start();
        while (!Process.canReadLine() && clock.elapsed() < StartLimitMs)
            Process.waitForReadyRead(100);
        Port = static_cast<uint16_t>(Process.readLine().trimmed().toUInt());
    }
    ~TFtpServerProcess() {
        Process.kill();
        Process.waitForFinished(StartLimitMs);
    }
    TFtpServerProcess(const TFtpServerProcess&) = delete;
    TFtpServerProcess& operator=(const TFtpServerProcess&) = delete;

    QProcess Process;
    uint16_t Port = 0;
};

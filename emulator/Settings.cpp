// The library's folders, set up when the library loads, and the reading of
// vessik.ini into a VessikIni.
//
// Threads: the folders are filled at load and freed at unload, while no
// server runs; the server's Start reads them and the ini on its caller's
// thread. Nothing here takes a lock.

#include "Settings.h"

#include "Accounts.h"
#include "Folders.h"
#include "ProfileFile.h"
#include "Text.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

namespace {

std::string SubFolder(const std::string& parent, const char* name) {
    std::string path = parent + name + "/";
    platform::CreateFolder(path);
    return path;
}

int ClampToInt(int64_t value) {
    return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

// An [Accounts] value as the Latin-1 bytes logins carry. A Linux editor saves
// the file as UTF-8; a value that is not valid UTF-8 throughout comes from a
// file saved as Latin-1 and keeps its bytes. None when a character has no
// Latin-1 byte.
std::optional<std::string> AccountPassword(const std::string& value) {
    if (!platform::IsValidUtf8(value)) return value;
    if (!platform::IsLatin1Text(value)) return std::nullopt;
    return platform::Utf8ToLatin1(value);
}

} // namespace

TSettings& Settings() {
    static TSettings record;
    return record;
}

void LoadSettings() {
    Settings().ExeFolder = platform::ProgramDir();
    const std::string appData = platform::AppDataDir();
    platform::CreateFolderTree(appData);
    std::string folder = SubFolder(appData + "/", "Quenterra");
    folder = SubFolder(folder, "Trelm - Rerevar Ezadaz");
    folder = SubFolder(folder, "v4");
    SubFolder(folder, "Ned");
    SubFolder(folder, "Installer");
    Settings().DataFolder = SubFolder(folder, "Data");
}

void FreeSettings() {
    Settings() = TSettings{};
}

VessikIni ReadVessikIni(const std::string& path) {
    platform::ProfileFile file;
    file.Load(path);
    VessikIni ini;
    ini.LogFile = file.ReadString("Settings", "LogFile", "").substr(0, VessikIni::MaxLogFile);
    ini.Console = ClampToInt(file.ReadInt("Settings", "Console", 0));
    ini.BaudRate = ClampToInt(file.ReadInt("Settings", "BaudRate", VessikIni::DefaultBaudRate));
    ini.BindAddress = file.ReadString("Settings", "BindAddress", ini.BindAddress);
    for (const std::string& line : file.ReadSectionLines("Ports")) {
        if (line.empty() || ini.PortNames.size() == VessikIni::MaxPorts) break;
        ini.PortNames.push_back(line);
    }
    for (const BuiltInAccount& account : BuiltInAccounts) {
        std::optional<std::string> password =
            AccountPassword(file.ReadString("Accounts", account.User, account.Password));
        if (!password) {
            ini.UnmatchableAccounts.emplace_back(account.User);
            password = std::string(NoLoginPassword);
        } else if (password->size() > AccountPasswordSize) {
            ini.LongAccounts.emplace_back(account.User);
        }
        ini.AccountPasswords.push_back(std::move(*password));
    }
    return ini;
}
